// The generated Markdown and the HTML form of a stored document.
#include <gtest/gtest.h>

#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

using testutil::Service;

std::string formBytes() {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Name:");
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  pdf.AddText(p, 72, 650, "I agree");
  pdf.AddCheckBox(p, "agree", {150, 648, 162, 660}, "On");
  return pdf.Bytes();
}

class Content : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.start()); }
  httplib::Result get(const std::string& target) {
    auto c = svc_.client();
    return c.Get(target);
  }
  Service svc_;
};

TEST_F(Content, MarkdownRoutesAnswerTheSameText) {
  int64_t id = svc_.addStoredPDF(formBytes(), "processing");
  auto md = get("/api/pdf/markdown?id=" + std::to_string(id));
  auto ex = get("/api/pdf/extract?id=" + std::to_string(id));
  ASSERT_TRUE(md && ex);
  EXPECT_EQ(md->status, 200);
  EXPECT_EQ(md->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(md->body, ex->body);
  EXPECT_NE(md->body.find("Name:"), std::string::npos) << md->body;
  EXPECT_NE(md->body.find("[F0]"), std::string::npos) << md->body;
  EXPECT_NE(md->body.find("[F1]"), std::string::npos) << md->body;

  // The command line writes the same bytes.
  std::string cli;
  EXPECT_EQ(testutil::RunCommand({VELMAR_BIN, "markdown", svc_.storedPath(id).string()}, &cli), 0);
  EXPECT_EQ(cli, md->body);

  // A stored custom Markdown does not change the generated text.
  svc_.sql("UPDATE pdfs SET custom_markdown = 'Custom [F0]' WHERE id = " + std::to_string(id) + ";");
  EXPECT_EQ(get("/api/pdf/markdown?id=" + std::to_string(id))->body, md->body);
}

TEST_F(Content, ErrorsOfTheMarkdownRoutes) {
  testutil::PDFFixture plain;
  plain.options.acroForm = false;
  plain.AddText(plain.AddPage(), 72, 700, "No fields here");
  int64_t noFields = svc_.addStoredPDF(plain.Bytes(), "completed");
  auto res = get("/api/pdf/markdown?id=" + std::to_string(noFields));
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body,
            "extraction failed: extracting form fields: getting form fields array: no AcroForm in PDF catalog\n");
  EXPECT_NE(svc_.log().find("PDF " + std::to_string(noFields) + ": content extraction failed: "), std::string::npos);

  // A document that failed is answered alike on every route, reading nothing.
  plain.AddText(plain.AddPage(), 72, 700, "Another page");
  int64_t failed = svc_.addStoredPDF(plain.Bytes(), "failed");
  const std::string sid = std::to_string(failed);
  struct Route {
    std::string method, target, body;
  };
  const Route routes[] = {
      {"GET", "/api/pdf/markdown?id=" + sid, ""}, {"GET", "/api/pdf/extract?id=" + sid, ""},
      {"GET", "/api/pdf/form?id=" + sid, ""},     {"GET", "/api/pdf/fields?id=" + sid, ""},
      {"GET", "/api/pdf/info?id=" + sid, ""},     {"GET", "/api/pdf/page?id=" + sid + "&page=1&width=100", ""},
      {"POST", "/api/pdf/fill?id=" + sid, "[]"},  {"POST", "/api/pdf/fill-fields?id=" + sid, "[]"},
  };
  for (const auto& route : routes) {
    auto c = svc_.client();
    auto r = route.method == "GET" ? c.Get(route.target) : c.Post(route.target, route.body, "application/json");
    ASSERT_TRUE(r) << route.target;
    EXPECT_EQ(r->status, 409) << route.target;
    EXPECT_NE(r->body.find("PDF is not ready (status: failed)"), std::string::npos) << route.target << ": " << r->body;
  }

  int64_t removed = svc_.addStoredPDF(formBytes(), "completed");
  std::filesystem::remove(svc_.storedPath(removed));
  for (const std::string route : {"markdown", "extract", "form"}) {
    auto r = get("/api/pdf/" + route + "?id=" + std::to_string(removed));
    EXPECT_EQ(r->status, 404) << route;
    EXPECT_EQ(r->body, "PDF file not found\n") << route;
  }
  EXPECT_EQ(get("/api/pdf/markdown?id=999")->body, "pdf not found: 999\n");
}

TEST_F(Content, FormFromGeneratedAndCustomMarkdown) {
  int64_t id = svc_.addStoredPDF(formBytes(), "completed");
  std::string sid = std::to_string(id);
  auto form = get("/api/pdf/form?id=" + sid);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(form->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(form->body.find("name=\"field_0\""), std::string::npos) << form->body;
  // The check box of the PDF is a check box in the form.
  EXPECT_NE(form->body.find("type=\"checkbox\""), std::string::npos) << form->body;

  // An empty custom Markdown counts as none.
  svc_.sql("UPDATE pdfs SET custom_markdown = '' WHERE id = " + sid + ";");
  EXPECT_EQ(get("/api/pdf/form?id=" + sid)->body, form->body);

  // A custom Markdown is rendered even when the file is gone.
  svc_.sql("UPDATE pdfs SET custom_markdown = '# Custom\n\nEmail: [field idx=0 type=email]' WHERE id = " + sid + ";");
  std::filesystem::remove(svc_.storedPath(id));
  auto custom = get("/api/pdf/form?id=" + sid);
  EXPECT_EQ(custom->status, 200);
  EXPECT_NE(custom->body.find("<h1>Custom</h1>"), std::string::npos) << custom->body;
  EXPECT_NE(custom->body.find("type=\"email\""), std::string::npos) << custom->body;
  EXPECT_NE(custom->body.find("name=\"field_0\""), std::string::npos) << custom->body;
}

TEST_F(Content, RepeatedRequestsAreCountedAndFollowChanges) {
  int64_t id = svc_.addStoredPDF(formBytes(), "completed");
  std::string sid = std::to_string(id);
  auto md1 = get("/api/pdf/markdown?id=" + sid);
  auto form1 = get("/api/pdf/form?id=" + sid);
  EXPECT_EQ(get("/api/pdf/markdown?id=" + sid)->body, md1->body);
  EXPECT_EQ(get("/api/pdf/form?id=" + sid)->body, form1->body);
  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(metrics->body.find("velmar_doc_cache_misses "), std::string::npos) << metrics->body;
  EXPECT_EQ(metrics->body.find("velmar_doc_cache_hits 0\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("velmar_doc_cache_budget_bytes 67108864\n"), std::string::npos) << metrics->body;

  // Custom Markdown saved between two requests is the one rendered.
  for (const std::string label : {"First", "Second"}) {
    svc_.sql("UPDATE pdfs SET custom_markdown = '# " + label + "\n\n[F0]' WHERE id = " + sid + ";");
    auto form = get("/api/pdf/form?id=" + sid);
    EXPECT_NE(form->body.find("<h1>" + label + "</h1>"), std::string::npos) << form->body;
  }

  // A file replaced under its name is read again.
  testutil::PDFFixture other;
  int p = other.AddPage();
  other.AddText(p, 72, 700, "Surname:");
  other.AddTextField(p, "surname", {140, 695, 300, 715});
  testutil::WriteFile(svc_.storedPath(id), other.Bytes());
  auto md2 = get("/api/pdf/markdown?id=" + sid);
  EXPECT_NE(md2->body.find("Surname:"), std::string::npos) << md2->body;
}

}  // namespace
