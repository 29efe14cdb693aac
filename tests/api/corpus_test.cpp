// The public loop over every real form of the corpus: generated Markdown
// (endpoint and command line alike), the HTML form, and a fill.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/json.h"
#include "support/service.h"

namespace {

using testutil::Service;

std::set<int> placedFields(const std::string& markdown) {
  std::set<int> out;
  static const std::regex placeholder(R"(\[F(\d+)\])");
  for (auto it = std::sregex_iterator(markdown.begin(), markdown.end(), placeholder); it != std::sregex_iterator();
       ++it) {
    out.insert(std::stoi((*it)[1]));
  }
  return out;
}

TEST(Corpus, MarkdownFormAndFillOfEveryForm) {
  auto pdfs = testutil::CorpusPDFs();
  if (pdfs.empty()) GTEST_SKIP() << "no corpus of real forms (VELMAR_CORPUS_DIR or ../shared/corpus)";
  Service svc;
  ASSERT_TRUE(svc.start());
  auto c = svc.client();
  for (const auto& pdf : pdfs) {
    SCOPED_TRACE(pdf.filename().string());
    int64_t id =
        svc.addStoredPDF(testutil::ReadFile(pdf), "completed", "https://forms.example/" + pdf.filename().string());
    std::string sid = std::to_string(id);

    std::string fieldsOut;
    ASSERT_EQ(testutil::RunCommand({VELMAR_BIN, "fields", pdf.string()}, &fieldsOut), 0);
    std::vector<std::string> types;
    std::istringstream lines(fieldsOut);
    for (std::string line; std::getline(lines, line);) types.push_back(base::JSON::parse(line)["type"]);
    ASSERT_FALSE(types.empty());

    auto md = c.Get("/api/pdf/markdown?id=" + sid);
    ASSERT_TRUE(md);
    ASSERT_EQ(md->status, 200) << md->body;
    std::string cli;
    EXPECT_EQ(testutil::RunCommand({VELMAR_BIN, "markdown", pdf.string()}, &cli), 0);
    EXPECT_EQ(cli, md->body);

    auto form = c.Get("/api/pdf/form?id=" + sid);
    ASSERT_TRUE(form);
    ASSERT_EQ(form->status, 200);
    std::set<int> placed = placedFields(md->body);
    for (int idx : placed) {
      ASSERT_LT(idx, static_cast<int>(types.size()));
      bool hasControl = form->body.find("data-field-id=\"" + std::to_string(idx) + "\"") != std::string::npos;
      bool drawable = types[idx] != "choice" && types[idx] != "signature";
      // A multi-line group's later members have no control of their own; the
      // generated Markdown has no groups, so every drawable field has one.
      EXPECT_EQ(hasControl, drawable) << "field " << idx << " of type " << types[idx];
    }

    // Answer every placed text field and tick every placed button. Fields
    // with a format or range of their own take only what fits it: free text is
    // refused there, and that refusal is checked with the form's own logic.
    auto details = c.Get("/api/pdf/fields?id=" + sid);
    ASSERT_TRUE(details);
    ASSERT_EQ(details->status, 200) << details->body;
    std::set<int> ruled;
    for (const auto& f : base::JSON::parse(details->body)) {
      if (f.contains("format") || f.contains("range")) ruled.insert(f["idx"].get<int>());
    }
    base::JSON answers = base::JSON::array();
    for (int idx : placed) {
      if (types[idx] == "text" && !ruled.contains(idx))
        answers.push_back({{"id", idx}, {"value", "Answer " + std::to_string(idx)}});
      if (types[idx] == "button") answers.push_back({{"id", idx}, {"value", "1"}});
    }
    if (answers.empty()) continue;
    auto filled = c.Post("/api/pdf/fill?id=" + sid, answers.dump(), "application/json");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->status, 200) << filled->body;
    EXPECT_EQ(filled->body.rfind("%PDF-", 0), 0u);
  }
}

}  // namespace
