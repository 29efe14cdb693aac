// Reading back what a fill wrote, through qpdf's own JSON view of the form.
#include "base/json.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace testutil {

std::map<std::string, std::string> FieldValues(const std::string& pdfBytes) {
  TempDir dir;
  auto path = dir.path() / "out.pdf";
  WriteFile(path, pdfBytes);
  std::string json;
  RunCommand({"qpdf", "--json=2", "--json-key=acroform", path.string()}, &json);
  std::map<std::string, std::string> out;
  base::JSON doc = base::JSON::parse(json);
  for (const auto& f : doc["acroform"]["fields"]) {
    if (!f.contains("value") || !f["value"].is_string()) continue;
    std::string v = f["value"];
    out[f.value("fullname", "")] = v.rfind("u:", 0) == 0 ? v.substr(2) : v;
  }
  return out;
}

}  // namespace testutil
