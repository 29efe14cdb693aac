// GET /api/pdf/page: a page of a stored document as a PNG image.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

using testutil::Service;

// Two pages: a letter page with a filled text field, and a landscape one.
std::string twoPages() {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Name:");
  pdf.AddTextField(p, "name", {120, 695, 300, 715}, "Olena");
  pdf.AddText(pdf.AddPage(792, 612), 72, 500, "Second page");
  return pdf.Bytes();
}

uint32_t bigEndian(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// Width and height of a PNG from its header chunk.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {bigEndian(png, 16), bigEndian(png, 20)};
}

uint64_t counter(const std::string& metrics, const std::string& name) {
  auto at = metrics.find(name + " ");
  return at == std::string::npos ? 0 : std::stoull(metrics.substr(at + name.size() + 1));
}

class PageImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start());
    id_ = svc_.addStoredPDF(twoPages(), "completed");
  }
  httplib::Result get(const std::string& query, const httplib::Headers& headers = {}) {
    return svc_.client().Get("/api/pdf/page?" + query, headers);
  }
  std::string doc() const { return "id=" + std::to_string(id_); }
  Service svc_;
  int64_t id_ = 0;
};

TEST_F(PageImage, DrawsThePageAtTheWidthAskedAndKeepsIt) {
  auto first = get(doc() + "&page=1&width=306");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->get_header_value("Content-Type"), "image/png");
  auto [w, h] = pngSize(first->body);
  EXPECT_EQ(w, 306u);
  EXPECT_NEAR(h, 396, 1);
  const std::string etag = first->get_header_value("ETag");
  EXPECT_FALSE(etag.empty());
  EXPECT_NE(first->get_header_value("Cache-Control").find("max-age=31536000"), std::string::npos);

  // The landscape page keeps its own shape; another width is another image.
  auto second = get(doc() + "&page=2&width=2000");
  ASSERT_EQ(second->status, 200) << second->body;
  auto [w2, h2] = pngSize(second->body);
  EXPECT_EQ(w2, 2000u);
  EXPECT_NEAR(h2, 1545, 1);
  EXPECT_NE(second->get_header_value("ETag"), etag);

  // Asked again: the same bytes from the cache, or nothing at all for the browser that has them.
  auto before = counter(svc_.client().Get("/metrics")->body, "velmar_doc_cache_hits");
  auto again = get(doc() + "&page=1&width=306");
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(again->get_header_value("ETag"), etag);
  EXPECT_GT(counter(svc_.client().Get("/metrics")->body, "velmar_doc_cache_hits"), before);
  auto kept = get(doc() + "&page=1&width=306", {{"If-None-Match", "\"other\", " + etag}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 304);
  EXPECT_TRUE(kept->body.empty());
  EXPECT_EQ(kept->get_header_value("ETag"), etag);
}

TEST_F(PageImage, RefusesWhatItCannotDraw) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"page=1&width=100", 400, "missing id parameter\n"},
      {"id=999&page=1&width=100", 404, "pdf not found: 999\n"},
      {doc() + "&width=100", 400, "missing page parameter\n"},
      {doc() + "&page=0&width=100", 400, "invalid page: must be a whole number from 1 to 2147483647\n"},
      {doc() + "&page=x&width=100", 400, "invalid page: must be a whole number from 1 to 2147483647\n"},
      {doc() + "&page=1", 400, "missing width parameter\n"},
      {doc() + "&page=1&width=0", 400, "invalid width: must be a whole number from 1 to 2000\n"},
      {doc() + "&page=1&width=2001", 400, "invalid width: must be a whole number from 1 to 2000\n"},
      {doc() + "&page=3&width=100", 404, "page not found: 3\n"},
  };
  for (const auto& c : cases) {
    auto res = get(c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    EXPECT_EQ(res->body, c.body) << c.query;
  }
  auto post = svc_.client().Post("/api/pdf/page?" + doc() + "&page=1&width=100", "", "text/plain");
  EXPECT_EQ(post->status, 405);

  // The stored file gone: said so, not drawn from what a cache might hold.
  std::filesystem::remove(svc_.storedPath(id_));
  auto gone = get(doc() + "&page=1&width=100");
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "PDF file not found\n");
}

// GET /api/pdf/info: the title the document gives itself, when people can read it as one.
TEST(DocumentInfo, TheDocumentsOwnTitleAndTheFormsMarkdown) {
  Service svc;
  ASSERT_TRUE(svc.start());
  struct Case {
    std::optional<std::string> title;  // /Title of the information dictionary; none without
    std::string want;
  };
  const Case cases[] = {
      {"Заява на отримання допомоги", "Заява на отримання допомоги"},  // written as UTF-16
      {"  Form W-9 (Rev. October 2018) ", "Form W-9 (Rev. October 2018)"},
      {"Microsoft Word - Membership application", "Membership application"},
      {"Microsoft Word - f1040.doc", ""},
      {"RNIAM-MODELE_DOUBLE_1", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    testutil::PDFFixture pdf;
    int p = pdf.AddPage();
    pdf.AddTextField(p, "name", {120, 695, 300, 715});
    if (tc.title) {
      auto info = QPDFObjectHandle::newDictionary();
      info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(*tc.title));
      pdf.Doc().getTrailer().replaceKey("/Info", pdf.Doc().makeIndirectObject(info));
    }
    int64_t id = svc.addStoredPDF(pdf.Bytes(), "completed");
    auto res = svc.client().Get("/api/pdf/info?id=" + std::to_string(id));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto info = base::JSON::parse(res->body);
    EXPECT_EQ(info["title"], tc.want) << tc.title.value_or("(none)");
    EXPECT_EQ(info["markdown"], svc.client().Get("/api/pdf/markdown?id=" + std::to_string(id))->body);
  }
  // The Markdown the form is made from: an edited one when there is one.
  int64_t edited = svc.addStoredPDF(twoPages(), "completed");
  svc.sql("UPDATE pdfs SET custom_markdown = 'Name: [F0]' WHERE id = " + std::to_string(edited) + ";");
  auto res = svc.client().Get("/api/pdf/info?id=" + std::to_string(edited));
  ASSERT_TRUE(res);
  EXPECT_EQ(base::JSON::parse(res->body)["markdown"], "Name: [F0]");
  // The language the catalog declares, when it is a language tag.
  struct LangCase {
    std::optional<std::string> lang;  // /Lang of the catalog; none without
    std::string want;
  };
  const LangCase langs[] = {
      {"uk", "uk"}, {" fr-FR ", "fr-FR"}, {"ja-JP", "ja-JP"}, {std::nullopt, ""}, {"", ""},
      {"x", ""},    {"english", ""},      {"en US", ""},      {"de-", ""},
  };
  for (const auto& tc : langs) {
    testutil::PDFFixture pdf;
    // A field name of its own per case keeps the files apart.
    pdf.AddTextField(pdf.AddPage(), "lang " + tc.lang.value_or("none") + std::to_string(&tc - langs),
                     {120, 695, 300, 715});
    if (tc.lang) pdf.Doc().getRoot().replaceKey("/Lang", QPDFObjectHandle::newUnicodeString(*tc.lang));
    int64_t id = svc.addStoredPDF(pdf.Bytes(), "completed");
    auto res = svc.client().Get("/api/pdf/info?id=" + std::to_string(id));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(base::JSON::parse(res->body)["lang"], tc.want) << tc.lang.value_or("(none)");
  }
  auto unknown = svc.client().Get("/api/pdf/info?id=99999");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

}  // namespace
