// Adding a document by URL and its background processing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/fake_tool.h"
#include "support/origin.h"
#include "support/pdf_fixture.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using testutil::Service;

std::string formBytes(const std::string& label = "Name:") {
  testutil::PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, label);
  pdf.AddTextField(p, "name", {120, 695, 300, 715});
  pdf.AddCheckBox(p, "agree", {72, 650, 84, 662}, "On");
  return pdf.Bytes();
}

std::string noFieldsBytes() {
  testutil::PDFFixture pdf;
  pdf.options.acroForm = false;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Just text");
  return pdf.Bytes();
}

using testutil::Origin;

base::JSON getJSON(httplib::Client& c, const std::string& target, int* status = nullptr) {
  auto res = c.Get(target);
  if (!res) return nullptr;
  if (status) *status = res->status;
  return base::JSON::parse(res->body, nullptr, false);
}

std::string waitForFinalStatus(httplib::Client& c, int64_t id) {
  for (int i = 0; i < 600; ++i) {
    base::JSON v = getJSON(c, "/api/pdf?id=" + std::to_string(id));
    std::string status = v.is_object() ? v.value("status", "") : "";
    if (status == "completed" || status == "failed") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "timeout";
}

std::string add(httplib::Client& c, const std::string& url, int* status) {
  auto res = c.Post("/api/pdf?url=" + httplib::detail::encode_query_param(url), "", "text/plain");
  if (!res) return "";
  *status = res->status;
  return res->body;
}

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.files["form"] = formBytes();
    origin_.files["copy"] = origin_.files["form"];
    origin_.files["plain"] = noFieldsBytes();
    origin_.files["notpdf"] = "this is not a PDF";
    origin_.files["html"] = "<!doctype html><title>Form</title><p>%PDF-1.4";
    origin_.files["empty"] = "";
    origin_.files["headonly"] = "\r\n %PDF-1.7\n1 0 obj garbage";
    origin_.files["big"] = std::string(5000, 'x');
    ASSERT_TRUE(svc_.start({{"VELMAR_DOWNLOAD_MAX_BYTES", "4096"}, {"no_proxy", "*"}}));
    svc_.sql(
        "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'); "
        "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1');");
  }

  std::vector<std::string> storedFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(svc_.dir() / "data" / "pdfs")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  Origin origin_;
  Service svc_;
};

TEST_F(Intake, AddsProcessesAndDeduplicates) {
  auto c = svc_.client();
  int status = 0;
  std::string body = add(c, origin_.url("form.pdf"), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"id\":1,\"status\":\"processing\"}\n");
  EXPECT_EQ(waitForFinalStatus(c, 1), "completed");
  std::string path = svc_.storedPath(1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The same bytes from another URL answer the first document's view.
  base::JSON view = base::JSON::parse(add(c, origin_.url("copy.pdf"), &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(view["id"], 1);
  EXPECT_EQ(view["url"], origin_.url("form.pdf"));
  EXPECT_EQ(view["status"], "completed");
  EXPECT_EQ(view["page_count"], 0);
  EXPECT_TRUE(view["form_fields"].is_null());
  EXPECT_EQ(svc_.sql("SELECT count(*) FROM pdfs;"), "1\n");

  // id wins over url.
  base::JSON byID = getJSON(c, "/api/pdf?id=1&url=" + origin_.url("plain.pdf"));
  EXPECT_EQ(byID["url"], origin_.url("form.pdf"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : byID.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "status", "form_fields", "page_count", "created_at"}));

  std::string log = svc_.log();
  EXPECT_NE(log.find("Extracting form fields from PDF (id=1)"), std::string::npos);
  EXPECT_NE(log.find("Found 2 form fields"), std::string::npos);
}

TEST_F(Intake, RejectsWithoutTouchingTheNetwork) {
  auto c = svc_.client();
  int status = 0;
  // Host names are compared exactly as written.
  for (const std::string host : {"localhost", "127.0.0.01"}) {
    std::string body = add(c, origin_.url("form.pdf", host), &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(base::JSON::parse(body), base::JSON::parse("{\"id\":0,\"status\":\"failed\",\"error\":\"domain " + host +
                                                         " is not associated with any organization\"}"));
  }
  std::string bare = add(c, "form", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(base::JSON::parse(bare)["error"], "domain  is not associated with any organization");
  std::string bad = add(c, "http://127.0.0.1:80%zz/", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(base::JSON::parse(bad)["error"].get<std::string>().rfind("invalid URL: ", 0), 0u) << bad;
  EXPECT_EQ(origin_.hits, 0);
}

TEST_F(Intake, RedirectsStayWithTheOrganisation) {
  Origin other;  // the same loopback machine, reached under a host name no organisation owns
  other.files["form"] = origin_.files["form"];
  auto c = svc_.client();
  int status = 0;
  for (const std::string host : {"localhost", "127.0.0.2"}) {
    std::string target = origin_.url("redirect?to=" + httplib::detail::encode_query_param(other.url("form.pdf", host)));
    std::string body = add(c, target, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(base::JSON::parse(body)["error"], "download failed: redirect to unregistered host " + host);
  }
  EXPECT_EQ(other.hits, 0);
  EXPECT_TRUE(storedFiles().empty());

  // A hop to another port of a host of the same organisation is followed.
  other.files["other"] = formBytes("Other:");
  std::string same = origin_.url("redirect?to=" + httplib::detail::encode_query_param(other.url("other.pdf")));
  base::JSON added = base::JSON::parse(add(c, same, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(added["status"], "processing");
  EXPECT_EQ(other.hits, 1);

  // A closed port is a short cause for the caller; the address stays in the log.
  std::string closed = add(c, "http://127.0.0.1:1/form.pdf", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(base::JSON::parse(closed)["error"], "download failed: downloading PDF: Couldn't connect to server");
}

TEST_F(Intake, FailedDownloadsAndDocuments) {
  auto c = svc_.client();
  int status = 0;
  std::string missing = add(c, origin_.url("missing.pdf"), &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(missing,
            "{\"id\":0,\"status\":\"failed\",\"error\":\"download failed: download failed with status: 404\"}\n");

  std::string big = add(c, origin_.url("big.pdf"), &status);
  EXPECT_EQ(status, 400);
  EXPECT_NE(base::JSON::parse(big)["error"].get<std::string>().find("download failed: "), std::string::npos);
  EXPECT_TRUE(storedFiles().empty());

  // Only PDFs are kept: anything else is refused and leaves no file nor record.
  const std::pair<std::string, std::string> junk[] = {
      {"notpdf", "download failed: not a PDF (it does not start with %PDF-)"},
      {"html", "download failed: not a PDF (it does not start with %PDF-)"},
      {"empty", "download failed: not a PDF (it does not start with %PDF-)"},
      {"headonly", "download failed: not a PDF"},
  };
  for (const auto& [name, error] : junk) {
    base::JSON refused = base::JSON::parse(add(c, origin_.url(name + ".pdf"), &status));
    EXPECT_EQ(status, 400) << name;
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with(error)) << name << ": " << refused;
    EXPECT_EQ(refused["error"].get<std::string>().find("pdfs/"), std::string::npos) << refused;
  }
  EXPECT_TRUE(storedFiles().empty());
  EXPECT_EQ(svc_.sql("SELECT count(*) FROM pdfs;"), "0\n");
  // A PDF without fields is kept and fails in the background.
  base::JSON added = base::JSON::parse(add(c, origin_.url("plain.pdf"), &status));
  ASSERT_EQ(status, 200);
  int64_t id = added["id"];
  EXPECT_EQ(waitForFinalStatus(c, id), "failed");
  EXPECT_NE(svc_.log().find("PDF " + std::to_string(id) + ": extract fields failed: "), std::string::npos);
  EXPECT_EQ(storedFiles().size(), 1u);
  // Added again, a failed document is tried again rather than answered as failed.
  EXPECT_EQ(add(c, origin_.url("plain.pdf"), &status), fmt::format("{{\"id\":{},\"status\":\"processing\"}}\n", id));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(waitForFinalStatus(c, id), "failed");
  EXPECT_NE(svc_.log().find(fmt::format("PDF {}: retrying a failed document added again", id)), std::string::npos);
  EXPECT_EQ(svc_.sql("SELECT count(*) FROM pdfs;"), "1\n");
  // A document that failed for a reason since gone completes when added again, and keeps no
  // word of the old failure.
  int64_t form = base::JSON::parse(add(c, origin_.url("form.pdf"), &status))["id"];
  ASSERT_EQ(waitForFinalStatus(c, form), "completed");
  svc_.sql(fmt::format("UPDATE pdfs SET status = 'failed', error = 'an old failure' WHERE id = {};", form));
  add(c, origin_.url("form.pdf"), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(waitForFinalStatus(c, form), "completed");
  EXPECT_EQ(svc_.sql(fmt::format("SELECT status, coalesce(error, '-') FROM pdfs WHERE id = {};", form)),
            "completed|-\n");

  // Junk that an older version stored is swept at the next start; PDFs stay.
  testutil::WriteFile(svc_.dir() / "data" / "pdfs" / "0123456789abcdef0123456789abcdef.pdf", "<html>");
  svc_.stop();
  ASSERT_TRUE(svc_.start());
  EXPECT_EQ(storedFiles().size(), 2u);
  EXPECT_NE(svc_.log().find("Removed 1 stored files that are not PDFs"), std::string::npos) << svc_.log();
}

TEST(IntakeRestart, ResumesDocumentsLeftProcessing) {
  Service svc;
  ASSERT_TRUE(svc.start());
  int64_t good = svc.addStoredPDF(formBytes(), "processing");
  int64_t bad = svc.addStoredPDF(noFieldsBytes(), "processing");
  int64_t done = svc.addStoredPDF(formBytes("Other:"), "failed");
  EXPECT_EQ(svc.stop(SIGKILL), -1);
  ASSERT_TRUE(svc.start());
  auto c = svc.client();
  EXPECT_EQ(waitForFinalStatus(c, good), "completed");
  EXPECT_EQ(waitForFinalStatus(c, bad), "failed");
  EXPECT_EQ(waitForFinalStatus(c, done), "failed");
  EXPECT_NE(svc.log().find("PDF " + std::to_string(good) + ": resuming"), std::string::npos);
}

TEST_F(Intake, TheServiceNeverFetchesItsOwnPages) {
  svc_.sql("INSERT INTO org_domains (org_id, domain) VALUES (1, 'localhost');");
  fs::create_directories(svc_.dir() / "static");
  testutil::WriteFile(svc_.dir() / "static" / "self.pdf", formBytes("Self:"));
  auto c = svc_.client();
  int status = 0;
  std::string self = "http://127.0.0.1:" + std::to_string(svc_.port());
  std::string nested = origin_.url("form.pdf");
  for (int i = 0; i < 3; ++i) nested = self + "/api/pdf?url=" + httplib::detail::encode_query_param(nested);
  const std::string refused[] = {
      nested,
      "http://localhost:" + std::to_string(svc_.port()) + "/api/pdf?id=1",
      self + "/static/%2e%2e/api/pdf?id=1",
      self + "/admin/api/pdfs",
      // A redirect from an outside origin back to the service is judged the same way.
      origin_.url("redirect?to=" + httplib::detail::encode_query_param(self + "/api/pdf/form?id=1")),
  };
  for (const auto& url : refused) {
    auto started = std::chrono::steady_clock::now();
    std::string body = add(c, url, &status);
    EXPECT_EQ(status, 400) << url;
    EXPECT_EQ(base::JSON::parse(body)["error"], "download failed: the URL leads back to this service") << url;
    // Refused before any request is sent: far from the download time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << url;
  }
  EXPECT_EQ(origin_.hits, 1);  // only the redirect
  EXPECT_EQ(svc_.sql("SELECT count(*) FROM pdfs;"), "0\n");
  EXPECT_EQ(svc_.log().find("GET /api/pdf "), std::string::npos) << svc_.log();

  // Its static files, as the sample form is served, may be added.
  base::JSON added = base::JSON::parse(add(c, self + "/static/self.pdf", &status));
  EXPECT_EQ(status, 200) << added;
  EXPECT_EQ(added["status"], "processing");
}

TEST(IntakeLimits, OneOriginHoldsAtMostItsShareOfTheDownloads) {
  Origin slow, other;
  other.files["form"] = formBytes();
  Service svc;
  ASSERT_TRUE(svc.start({{"no_proxy", "*"}}));
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'); "
      "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1'), (1, 'localhost');");
  // Two downloads from one origin run (the default share) ...
  std::vector<std::thread> running;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    running.emplace_back([&svc, &slow, &answered] {
      auto c = svc.client();
      int status = 0;
      add(c, slow.url("slow"), &status);
      ++answered;
    });
  }
  // Whatever fails below, the slow downloads end and their threads are joined.
  struct Release {
    Origin& origin;
    std::vector<std::thread>& threads;
    ~Release() {
      origin.release = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } release{slow, running};
  testutil::Eventually([&] { return slow.hits >= 2; }, std::chrono::seconds(60));
  ASSERT_EQ(slow.hits, 2);
  // ... a third waits for nothing: it is told to come back.
  auto c = svc.client();
  auto res = c.Post("/api/pdf?url=" + httplib::detail::encode_query_param(slow.url("slow")), "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(base::JSON::parse(res->body)["error"],
            "too many downloads from " + slow.url("").substr(0, slow.url("").size() - 1) + " at once, try again later");
  EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  EXPECT_EQ(slow.hits, 2);
  // Another origin is served meanwhile.
  int status = 0;
  EXPECT_EQ(base::JSON::parse(add(c, other.url("form.pdf"), &status))["status"], "processing");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answered, 0);
  slow.release = true;
  for (auto& t : running) t.join();
  EXPECT_EQ(answered, 2);
  // The slots are given back.
  std::string again = add(c, slow.url("slow"), &status);
  EXPECT_EQ(status, 400) << again;
}

TEST_F(Intake, EachOrganisationHasItsOwnRecordOfTheSameBytes) {
  svc_.sql(
      "INSERT INTO orgs (id, name) VALUES (2, 'Other'); "
      "INSERT INTO org_domains (org_id, domain) VALUES (2, 'localhost');");
  auto c = svc_.client();
  int status = 0;
  EXPECT_EQ(add(c, origin_.url("form.pdf"), &status), "{\"id\":1,\"status\":\"processing\"}\n");
  EXPECT_EQ(waitForFinalStatus(c, 1), "completed");
  svc_.sql("UPDATE pdfs SET custom_markdown = 'Only for the first [F0] [F1]' WHERE id = 1;");

  // The same bytes from the other organisation's site: a record of its own.
  EXPECT_EQ(add(c, origin_.url("copy.pdf", "localhost"), &status), "{\"id\":2,\"status\":\"processing\"}\n");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(waitForFinalStatus(c, 2), "completed");
  base::JSON view = getJSON(c, "/api/pdf?id=2");
  EXPECT_EQ(view["url"], origin_.url("copy.pdf", "localhost"));
  EXPECT_EQ(svc_.sql("SELECT id, org_id FROM pdfs ORDER BY id;"), "1|1\n2|2\n");
  auto form = c.Get("/api/pdf/form?id=2");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(form->body.find("Only for the first"), std::string::npos);
  auto first = c.Get("/api/pdf/form?id=1");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("Only for the first"), std::string::npos);
  // One stored file for both; within one organisation the bytes still name one record.
  EXPECT_EQ(storedFiles().size(), 1u);
  EXPECT_EQ(getJSON(c, "/api/pdf?id=1")["id"], 1);
  base::JSON again = base::JSON::parse(add(c, origin_.url("copy.pdf"), &status));
  EXPECT_EQ(again["id"], 1);
  EXPECT_EQ(again["url"], origin_.url("form.pdf"));
}

}  // namespace

namespace {

// By default the service fetches nothing from its own machine but its own
// static files: every other port is refused alike, before any connection, so
// that a closed port, one answering 404 and one serving a PDF look the same.
TEST(LocalDownloads, OnlyTheServicesOwnStaticFilesByDefault) {
  Origin origin;
  origin.files["form"] = formBytes("Local:");
  origin.files["notpdf"] = "not a PDF";
  Service svc;
  fs::create_directories(svc.dir() / "static");
  testutil::WriteFile(svc.dir() / "static" / "sample.pdf", formBytes("Sample:"));
  ASSERT_TRUE(svc.start({{"VELMAR_LOCAL_DOWNLOADS", "0"}, {"no_proxy", "*"}}));
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Demo'); "
      "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1'), (1, 'localhost');");
  auto c = svc.client();
  int status = 0;
  const std::string refused[] = {
      origin.url("form.pdf"),
      origin.url("missing.pdf"),
      origin.url("notpdf.pdf"),
      origin.url("form.pdf", "localhost"),
      "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/form.pdf",
  };
  std::set<std::string> answers;
  for (const auto& url : refused) {
    std::string body = add(c, url, &status);
    EXPECT_EQ(status, 400) << url;
    answers.insert(base::JSON::parse(body)["error"].get<std::string>());
  }
  EXPECT_EQ(answers, (std::set<std::string>{"download failed: the URL leads to this machine"}));
  EXPECT_EQ(origin.hits, 0);
  std::string sample = add(c, "http://localhost:" + std::to_string(svc.port()) + "/static/sample.pdf", &status);
  EXPECT_EQ(status, 200) << sample;
  EXPECT_EQ(base::JSON::parse(sample)["status"], "processing");
}

}  // namespace

namespace {

// Files past the bounds are refused as too large: by their pages or objects
// before they are stored, by their fields once they are read.
TEST(DocumentLimits, FilesPastTheBoundsAreTooLarge) {
  // n pages, the first `fields` with a field each; `count`, when given, is the page tree's claim.
  auto pages = [](int n, int fields, long long count = 0) {
    testutil::PDFFixture pdf;
    for (int i = 0; i < n; ++i) {
      int p = pdf.AddPage();
      pdf.AddText(p, 72, 700, fmt::format("Page {}", i + 1));
      if (i < fields) pdf.AddTextField(p, fmt::format("f{}", i), {120, 695, 300, 715});
    }
    if (count > 0) pdf.Doc().getRoot().getKey("/Pages").replaceKey("/Count", QPDFObjectHandle::newInteger(count));
    return pdf.Bytes();
  };
  Origin origin;
  origin.files["pages"] = pages(4, 1);
  origin.files["fields"] = pages(3, 3);
  origin.files["fits"] = pages(3, 2);
  // A page tree that claims more pages than it has: the text tool would believe it.
  origin.files["count"] = pages(1, 1, int64_t{1} << 31);
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_MAX_PAGES", "3"}, {"VELMAR_MAX_FIELDS", "2"}, {"no_proxy", "*"}}));
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'); "
      "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1');");
  auto c = svc.client();
  int status = 0;
  const std::pair<std::string, std::string> refused[] = {
      {"pages", "download failed: the PDF is too large: 4 pages, at most 3"},
      {"count", "download failed: the PDF is too large: 2147483648 pages, at most 3"},
  };
  for (const auto& [name, error] : refused) {
    base::JSON body = base::JSON::parse(add(c, origin.url(name + ".pdf"), &status));
    EXPECT_EQ(status, 400) << name;
    EXPECT_EQ(body["error"], error) << name;
  }
  EXPECT_EQ(svc.sql("SELECT count(*) FROM pdfs;"), "0\n");

  for (const auto& [name, final] : {std::pair{"fields", "failed"}, {"fits", "completed"}}) {
    base::JSON added = base::JSON::parse(add(c, origin.url(std::string(name) + ".pdf"), &status));
    ASSERT_EQ(status, 200) << name << ": " << added;
    int64_t id = added["id"].get<int64_t>();
    EXPECT_EQ(waitForFinalStatus(c, id), final) << name;
    if (std::string(name) == "fields") {
      EXPECT_EQ(svc.sql("SELECT error FROM pdfs WHERE id = " + std::to_string(id) + ";"),
                "extract fields failed: the PDF is too large: more than 2 form fields\n");
    }
  }
}

}  // namespace

namespace {

// A full disk is an outage of ours, not a fault of the address: the add answers 503 with
// Retry-After and keeps nothing. The store is a tiny tmpfs; where one cannot be mounted
// (no privilege), the test skips, saying so.
TEST(IntakeDisk, AFullDiskAnswersUnavailable) {
  Service svc;
  fs::path pdfs = svc.dir() / "data" / "pdfs";
  fs::create_directories(pdfs);
  std::string out;
  if (testutil::RunCommand({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", pdfs.string()}, &out) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // Whatever fails below, the service lets go of the folder before it is unmounted.
  struct Unmount {
    Service& svc;
    std::string dir;
    ~Unmount() {
      svc.stop();
      testutil::RunCommand({"umount", dir});
    }
  } unmount{svc, pdfs.string()};
  Origin origin;
  origin.files["big"] = formBytes() + "\n%" + std::string(1 << 20, 'x') + "\n";
  ASSERT_TRUE(svc.start({{"no_proxy", "*"}, {"VELMAR_LOCAL_DOWNLOADS", "1"}})) << svc.log();
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'); "
      "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1');");
  auto c = svc.client();
  auto res = c.Post("/api/pdf?url=" + httplib::detail::encode_query_param(origin.url("big.pdf")), "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503) << res->body;
  EXPECT_EQ(base::JSON::parse(res->body)["error"], "storing the file failed");
  EXPECT_FALSE(res->get_header_value("Retry-After").empty());
  EXPECT_EQ(svc.sql("SELECT count(*) FROM pdfs;"), "0\n");
}

}  // namespace

namespace {

// A few kilobytes whose drawing inflates past the bound are refused at the add as too large and
// nothing is kept; a form whose streams stay under it is served. One stored before the bound
// (put in the store by hand) answers its fill 400 with the same words.
TEST(DocumentLimits, StreamsDecodingPastTheBoundAreTooLarge) {
  auto drawn = [](size_t bytes) {
    testutil::PDFFixture pdf;
    int p = pdf.AddPage();
    pdf.AddText(p, 72, 700, "Name:");
    pdf.AddTextField(p, "name", {120, 695, 300, 715});
    auto x = pdf.AddFormXObject(p, "Fx", "", {0, 0, 200, 20});
    pdf.AddDrawing(p, "/Fx Do");
    testutil::PDFFixture::MakeBomb(x, "0 0 m 100 0 l S\n", bytes);
    return pdf.Bytes();
  };
  Origin origin;
  origin.files["bomb"] = drawn(3 << 20);
  origin.files["fits"] = drawn(512 << 10);
  Service svc;
  ASSERT_TRUE(svc.start({{"VELMAR_MAX_STREAM_BYTES", "1048576"}, {"no_proxy", "*"}}));
  svc.sql(
      "INSERT INTO orgs (id, name) VALUES (1, 'Loopback'); "
      "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1');");
  auto c = svc.client();
  int status = 0;
  const std::string tooLarge = "the PDF is too large: a stream decodes to more than 1048576 bytes";
  base::JSON refused = base::JSON::parse(add(c, origin.url("bomb.pdf"), &status));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(refused["error"], "download failed: " + tooLarge);
  EXPECT_EQ(svc.sql("SELECT count(*) FROM pdfs;"), "0\n");

  base::JSON added = base::JSON::parse(add(c, origin.url("fits.pdf"), &status));
  ASSERT_EQ(status, 200) << added;
  int64_t id = added["id"].get<int64_t>();
  EXPECT_EQ(waitForFinalStatus(c, id), "completed");
  const std::string answers = R"([{"id":0,"value":"Ada"}])";
  auto filled = c.Post("/api/pdf/fill?id=" + std::to_string(id), answers, "application/json");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->status, 200);
  EXPECT_EQ(testutil::FieldValues(filled->body)["name"], "Ada");

  // The bomb as a file stored before the bound: its fill decodes the drawing again.
  int64_t stored = svc.addStoredPDF(origin.files["bomb"], "completed");
  auto refill = c.Post("/api/pdf/fill?id=" + std::to_string(stored), answers, "application/json");
  ASSERT_TRUE(refill);
  EXPECT_EQ(refill->status, 400);
  EXPECT_EQ(base::JSON::parse(refill->body)["error"], "filling PDF failed: " + tooLarge);
}

}  // namespace
