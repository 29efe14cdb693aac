// A printed PDF without form fields is served like a fillable one: the places found on its
// pages become the fields of a fillable copy that stands in for it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/origin.h"
#include "support/pdf_fixture.h"
#include "support/service.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Service;

// A caption with a ruled line, a captioned box and a check square, drawn on the page only.
std::string printedFormBytes(const std::string& caption = "Name:") {
  testutil::PDFFixture pdf;
  pdf.options.acroForm = false;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 702, caption);
  pdf.AddDrawing(p, "0.5 w 120 700 m 300 700 l S");
  pdf.AddText(p, 72, 626, "Remarks");
  pdf.AddDrawing(p, "0.5 w 72 520 300 100 re S");
  pdf.AddDrawing(p, "0.5 w 72 480 10 10 re S");
  pdf.AddText(p, 86, 481, "I agree");
  return pdf.Bytes();
}

std::string fillableBytes() {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Name:");
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  return pdf.Bytes();
}

std::string textOnlyBytes() {
  testutil::PDFFixture pdf;
  pdf.options.acroForm = false;
  pdf.AddText(pdf.AddPage(), 72, 700, "Nothing to fill in here");
  return pdf.Bytes();
}

std::string waitForFinalStatus(httplib::Client& c, int64_t id) {
  for (int i = 0; i < 600; ++i) {
    auto res = c.Get("/api/pdf?id=" + std::to_string(id));
    base::JSON v = res ? base::JSON::parse(res->body, nullptr, false) : base::JSON();
    std::string status = v.is_object() ? v.value("status", "") : "";
    if (status == "completed" || status == "failed") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "timeout";
}

class PrintedForms : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.files["printed"] = printedFormBytes();
    origin_.files["fillable"] = fillableBytes();
    origin_.files["textonly"] = textOnlyBytes();
    origin_.files["nopages"] = testutil::PDFFixture().Bytes();
    ASSERT_TRUE(svc_.start({{"no_proxy", "*"}}));
    svc_.sql(
        "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'); "
        "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1');");
  }

  int64_t addByURL(const std::string& name) {
    auto c = svc_.client();
    auto res =
        c.Post("/api/pdf?url=" + httplib::detail::encode_query_param(origin_.url(name + ".pdf")), "", "text/plain");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return 0;
    return base::JSON::parse(res->body)["id"].get<int64_t>();
  }

  base::JSON fields(int64_t id) {
    auto res = svc_.client().Get("/api/pdf/fields?id=" + std::to_string(id));
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? base::JSON::parse(res->body, nullptr, false) : base::JSON();
  }

  fs::path derivedPath(int64_t id) {
    std::string md5 = svc_.sql("SELECT md5_hash FROM pdfs WHERE id = " + std::to_string(id) + ";");
    while (!md5.empty() && md5.back() == '\n') md5.pop_back();
    return svc_.dir() / "data" / "pdfs" / "derived" / (md5 + ".pdf");
  }

  // The found fields of the printed form, in reading order, as the fields list gives them.
  void expectFoundFields(int64_t id, const std::string& firstLabel = "Name") {
    base::JSON list = fields(id);
    ASSERT_TRUE(list.is_array()) << list;
    struct Want {
      std::string kind;
      bool multiline;
    };
    const std::vector<Want> want = {{"text", false}, {"text", true}, {"checkbox", false}};
    ASSERT_EQ(list.size(), want.size()) << list;
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(list[i]["kind"], want[i].kind);
      EXPECT_EQ(list[i]["multiline"], want[i].multiline);
      EXPECT_EQ(list[i]["detected"], true);
      EXPECT_EQ(list[i]["name"], fmt::format("detected_{}", i + 1));
      EXPECT_EQ(list[i]["placed"], true);
      EXPECT_EQ(list[i]["page"], 1);
    }
    // Named by the printed words beside them, as any field.
    EXPECT_EQ(list[0]["label"], firstLabel);
    EXPECT_EQ(list[2]["label"], "I agree");
  }

  testutil::Origin origin_;
  Service svc_;
};

TEST_F(PrintedForms, ServedAndFilledLikeAFillableForm) {
  auto c = svc_.client();
  int64_t id = addByURL("printed");
  ASSERT_EQ(waitForFinalStatus(c, id), "completed");
  expectFoundFields(id);
  // The stored file stays as downloaded; its fillable copy stands beside it.
  EXPECT_EQ(testutil::ReadFile(svc_.storedPath(id)), origin_.files["printed"]);
  ASSERT_TRUE(fs::exists(derivedPath(id)));

  auto md = c.Get("/api/pdf/markdown?id=" + std::to_string(id));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, 200);
  for (const char* shortcode : {"[F0]", "[F1]", "[F2]"}) {
    EXPECT_NE(md->body.find(shortcode), std::string::npos) << shortcode << " in\n" << md->body;
  }
  auto form = c.Get("/api/pdf/form?id=" + std::to_string(id));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  auto page = c.Get("/api/pdf/page?id=" + std::to_string(id) + "&page=1&width=300");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  const std::string body = R"([{"id":0,"value":"Ada Lovelace"},{"id":1,"value":"Bring a pen"},{"id":2,"value":"1"}])";
  auto filled = c.Post("/api/pdf/fill?id=" + std::to_string(id), body, "application/json");
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->status, 200) << filled->body;
  // A real AcroForm holds the answers, each field named for assistive technology.
  QPDF pdf;
  pdf.processMemoryFile("filled.pdf", filled->body.data(), filled->body.size());
  auto list = pdf.getRoot().getKey("/AcroForm").getKey("/Fields");
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.getArrayNItems(), 3);
  EXPECT_EQ(list.getArrayItem(0).getKey("/V").getUTF8Value(), "Ada Lovelace");
  EXPECT_EQ(list.getArrayItem(0).getKey("/TU").getUTF8Value(), "Name");
  EXPECT_EQ(list.getArrayItem(1).getKey("/V").getUTF8Value(), "Bring a pen");
  EXPECT_EQ(list.getArrayItem(2).getKey("/V").getName(), "/Yes");

  // Flattened, the answers are drawn into the page.
  auto flat = c.Post("/api/pdf/fill?id=" + std::to_string(id) + "&flatten=1", body, "application/json");
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->status, 200) << flat->body;
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "flat.pdf", flat->body);
  std::string text;
  ASSERT_EQ(testutil::RunCommand({"pdftotext", (dir.path() / "flat.pdf").string(), "-"}, &text), 0);
  EXPECT_NE(text.find("Ada Lovelace"), std::string::npos) << text;
  EXPECT_NE(text.find("Bring a pen"), std::string::npos) << text;
}

TEST_F(PrintedForms, DocumentsStoredBeforeAreDerivedOnFirstNeed) {
  // Stored by a version that failed such files: the first request makes the copy.
  int64_t id = svc_.addStoredPDF(printedFormBytes("Full name:"), "completed");
  EXPECT_FALSE(fs::exists(derivedPath(id)));
  expectFoundFields(id, "Full name");
  std::string made = testutil::ReadFile(derivedPath(id));
  // The copy depends on the stored bytes alone: a service that makes it again writes the same.
  ASSERT_EQ(svc_.stop(), 0);
  fs::remove(derivedPath(id));
  // A copy a stopped process left half written is removed at start.
  fs::path unfinished = derivedPath(id).string() + ".tmp-1-0";
  testutil::WriteFile(unfinished, "%PDF-1.7\n");
  ASSERT_TRUE(svc_.start());
  EXPECT_FALSE(fs::exists(unfinished));
  expectFoundFields(id, "Full name");
  EXPECT_EQ(testutil::ReadFile(derivedPath(id)), made);
}

TEST_F(PrintedForms, RealFieldsAndEmptyPagesKeepTheirAnswers) {
  auto c = svc_.client();
  // A form with fields of its own is never given found ones.
  int64_t fillable = addByURL("fillable");
  ASSERT_EQ(waitForFinalStatus(c, fillable), "completed");
  base::JSON list = fields(fillable);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_FALSE(list[0].contains("detected"));
  EXPECT_FALSE(fs::exists(derivedPath(fillable)));

  // Nothing on the pages to fill in: failed, saying why.
  int64_t plain = addByURL("textonly");
  ASSERT_EQ(waitForFinalStatus(c, plain), "failed");
  EXPECT_EQ(svc_.sql("SELECT error FROM pdfs WHERE id = " + std::to_string(plain) + ";"),
            "extract fields failed: no form fields found on its pages\n");
  EXPECT_FALSE(fs::exists(derivedPath(plain)));
  // A document of no pages at all, whose text cannot be read, says the same.
  int64_t empty = addByURL("nopages");
  ASSERT_EQ(waitForFinalStatus(c, empty), "failed");
  EXPECT_EQ(svc_.sql("SELECT error FROM pdfs WHERE id = " + std::to_string(empty) + ";"),
            "extract fields failed: no form fields found on its pages\n");
}

}  // namespace
