// The document cache: answers equal to a fresh extraction, files replaced under
// their name, the byte budget, and concurrent first requests.
#include "service/doc_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/doc_cache.h"
#include "htmlform/htmlform.h"
#include "pdfcontent/pdfcontent.h"
#include "support/testutil.h"

namespace service {
namespace {

bool sameFields(const FieldList& a, const FieldList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.Name != y.Name || x.Type != y.Type || x.Ident != y.Ident || x.Page != y.Page || x.PosX != y.PosX ||
        x.PosY != y.PosY || x.Width != y.Width || x.Height != y.Height)
      return false;
  }
  return true;
}

// Answers compared with the pipeline run step by step: fields, then the tool.
TEST(DocCache, AnswersEqualFreshExtractionOverTheCorpus) {
  auto pdfs = testutil::CorpusPDFs();
  if (pdfs.empty()) GTEST_SKIP() << "no corpus of real forms (set VELMAR_CORPUS_DIR)";
  DocCache cache(size_t{64} << 20);
  int index = 0;
  for (const auto& p : pdfs) {
    const std::string path = p.string();
    const std::string key = p.stem().string();
    SCOPED_TRACE(key);
    auto freshFields = pdfprocessor::ExtractFormFields(path);
    auto freshMarkdown =
        freshFields ? pdfcontent::ExtractPDFContentWithFields(path, *freshFields) : pdfcontent::ExtractPDFContent(path);
    // Half the files are asked for their fields first, so that the Markdown is made from kept fields.
    if (index++ % 2 == 1) (void)cache.Fields(key, path);
    for (int round = 0; round < 2; ++round) {
      auto md = cache.Markdown(key, path);
      ASSERT_EQ(md.has_value(), freshMarkdown.has_value());
      if (!md) {
        EXPECT_EQ(md.error().Message(), freshMarkdown.error().Message());
        continue;
      }
      EXPECT_EQ(**md, *freshMarkdown);
      auto fields = cache.Fields(key, path);
      ASSERT_TRUE(fields.has_value());
      EXPECT_TRUE(sameFields(**fields, *freshFields));
      auto types = fieldTypeTable(*freshFields);
      EXPECT_EQ(*cache.Form(key, path, *md), htmlform::Render(*freshMarkdown, &types));
    }
    auto freshDetails = pdfprocessor::ExtractFieldDetails(path);
    for (int round = 0; round < 2; ++round) {
      auto details = cache.Details(key, path);
      ASSERT_EQ(details.has_value(), freshDetails.has_value());
      if (!details) continue;
      ASSERT_EQ((*details)->size(), freshDetails->size());
      for (size_t i = 0; i < freshDetails->size(); ++i) {
        const auto &got = (**details)[i], &want = (*freshDetails)[i];
        EXPECT_EQ(got.Info.Ident, want.Info.Ident);
        EXPECT_EQ(got.FullyQualifiedName, want.FullyQualifiedName);
        EXPECT_EQ(got.Kind, want.Kind);
        EXPECT_EQ(got.CurrentValue, want.CurrentValue);
        EXPECT_EQ(got.Options.size(), want.Options.size());
        EXPECT_EQ(got.Extracted, want.Extracted);
      }
    }
  }
  auto s = cache.stats();
  EXPECT_GT(s.Hits, 0u);
  EXPECT_LE(s.Bytes, s.Budget);
}

// Fake extraction: the Markdown is the file's text; counts what it computes.
struct Counting {
  std::atomic<int> content{0}, fields{0}, withFields{0};
  DocExtractors extractors() {
    DocExtractors ex;
    ex.Fields = [this](const std::string& path) -> base::Result<FieldList> {
      ++fields;
      return FieldList{{"f", "text", 1, 2, 3, 4, 1, "1 0 R"}};
    };
    ex.Content = [this](const std::string& path) {
      ++content;
      pdfcontent::DocumentContent c;
      c.Fields = FieldList{{"f", "text", 1, 2, 3, 4, 1, "1 0 R"}};
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        c.Fields = base::Fail("opening PDF: gone");
        c.Markdown = base::Fail("extracting form fields: opening PDF: gone");
      } else if (std::string text = testutil::ReadFile(path); text.starts_with("bad")) {
        c.Markdown = base::Fail("extracting text: " + text);
      } else {
        c.Markdown = text;
      }
      return c;
    };
    ex.MarkdownWithFields = [this](const std::string& path, const FieldList&) -> base::Result<std::string> {
      ++withFields;
      std::string text = testutil::ReadFile(path);
      if (text.starts_with("bad")) return base::Fail("extracting text: " + text);
      return text;
    };
    return ex;
  }
};

TEST(DocCache, ReplacedFileIsReadAgain) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "doc.pdf").string();
  Counting n;
  DocCache cache(1 << 20, n.extractors());

  testutil::WriteFile(path, "first");
  EXPECT_EQ(**cache.Markdown("k", path), "first");
  EXPECT_EQ(**cache.Markdown("k", path), "first");
  EXPECT_EQ(n.content, 1);

  testutil::WriteFile(path, "second, longer");  // other size
  EXPECT_EQ(**cache.Markdown("k", path), "second, longer");
  EXPECT_EQ(n.content, 2);

  // Same size, other modification time.
  auto before = std::filesystem::last_write_time(path);
  testutil::WriteFile(path, "second, LONGER");
  std::filesystem::last_write_time(path, before + std::chrono::seconds(5));
  EXPECT_EQ(**cache.Markdown("k", path), "second, LONGER");
  EXPECT_EQ(n.content, 3);
  EXPECT_EQ(cache.stats().Entries, 1u);

  // A failure is kept and answered again without a second try; a missing file
  // is extracted as it is, never kept.
  testutil::WriteFile(path, "bad text layer");
  for (int i = 0; i < 2; ++i) {
    auto md = cache.Markdown("k", path);
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().Message(), "extracting text: bad text layer");
  }
  EXPECT_EQ(n.content + n.withFields, 4);
  EXPECT_EQ(cache.Markdown("gone", (dir.path() / "gone.pdf").string()).error().Message(),
            "extracting form fields: opening PDF: gone");
  EXPECT_EQ(cache.stats().Entries, 1u);  // the fields of the bad file, read fine, stay
}

TEST(DocCache, KeepsItsByteBudgetLeastRecentlyUsedOut) {
  testutil::TempDir dir;
  Counting n;
  const size_t budget = 8000;
  DocCache cache(budget, n.extractors());
  auto pathOf = [&](int i) { return (dir.path() / (std::to_string(i) + ".pdf")).string(); };
  for (int i = 0; i < 12; ++i) testutil::WriteFile(pathOf(i), std::string(1000, static_cast<char>('a' + i)));
  testutil::WriteFile(pathOf(99), std::string(2 * budget, 'z'));

  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(cache.Markdown(std::to_string(i), pathOf(i)).has_value());
    ASSERT_TRUE(cache.Markdown("0", pathOf(0)).has_value());  // kept in use
    EXPECT_LE(cache.stats().Bytes, budget);
  }
  auto s = cache.stats();
  EXPECT_GT(s.Evictions, 0u);
  EXPECT_LT(s.Entries, 12u);
  EXPECT_EQ(n.content, 12);  // "0" was never read again

  // A document larger than the whole budget is answered, not kept, and pushes nothing out.
  EXPECT_EQ((*cache.Markdown("99", pathOf(99)))->size(), 2 * budget);
  EXPECT_EQ(cache.stats().Entries, s.Entries);
  ASSERT_TRUE(cache.Markdown("0", pathOf(0)).has_value());
  EXPECT_EQ(n.content, 13);

  // Nothing at all is kept with a budget of 0.
  DocCache none(0, n.extractors());
  (void)none.Markdown("0", pathOf(0));
  (void)none.Markdown("0", pathOf(0));
  EXPECT_EQ(none.stats().Entries, 0u);
  EXPECT_EQ(none.stats().Misses, 2u);
}

TEST(DocCache, ConcurrentFirstRequestsComputeOnce) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "doc.pdf").string();
  testutil::WriteFile(path, "shared");
  Counting n;
  auto ex = n.extractors();
  // The first computation holds until every other request is waiting for it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto inner = ex.Content;
  ex.Content = [&, inner](const std::string& p) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    return inner(p);
  };
  DocCache cache(1 << 20, ex);

  constexpr int kRequests = 8;
  std::vector<SharedText> got(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) threads.emplace_back([&, i] { got[i] = *cache.Markdown("k", path); });
  while (cache.stats().Hits + cache.stats().Misses < kRequests)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  EXPECT_EQ(n.content, 1);
  EXPECT_EQ(cache.stats().Misses, 1u);
  for (const auto& md : got) EXPECT_EQ(md, got[0]);  // one shared result
  // The fields were read in the same go.
  EXPECT_TRUE(cache.Fields("k", path).has_value());
  EXPECT_EQ(n.fields, 0);
  EXPECT_EQ(n.withFields, 0);
}

// Quick answers: what is kept (a failure included) is answered, anything that
// would be computed or awaited throws NotCached and leaves the cache as it was.
TEST(DocCache, CachedOnlyAnswersWhatIsKeptAndNeverComputesOrWaits) {
  testutil::TempDir dir;
  const std::string good = (dir.path() / "good.pdf").string(), bad = (dir.path() / "bad.pdf").string(),
                    slow = (dir.path() / "slow.pdf").string(), thrown = (dir.path() / "thrown.pdf").string();
  testutil::WriteFile(good, "good");
  testutil::WriteFile(bad, "bad text layer");
  testutil::WriteFile(slow, "slow");
  testutil::WriteFile(thrown, "thrown");
  Counting n;
  auto ex = n.extractors();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto inner = ex.Content;
  ex.Content = [&, inner](const std::string& p) {
    if (p == thrown) throw std::runtime_error("out of luck");
    if (p == slow) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    return inner(p);
  };
  DocCache cache(1 << 20, ex);
  auto cachedOnly = [&cache](const std::string& key, const std::string& path) -> std::optional<std::string> {
    DocCache::CachedOnly scope;
    try {
      auto md = cache.Markdown(key, path);
      return md ? **md : "error: " + md.error().Message();
    } catch (const DocCache::NotCached&) {
      return std::nullopt;
    }
  };

  EXPECT_EQ(cachedOnly("good", good), std::nullopt);
  EXPECT_EQ(cache.stats().Entries, 0u);
  (void)cache.Markdown("good", good);
  (void)cache.Markdown("bad", bad);
  EXPECT_THROW((void)cache.Markdown("thrown", thrown), std::runtime_error);
  std::thread computing([&] { (void)cache.Markdown("slow", slow); });
  while (cache.stats().Misses < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const int before = n.content + n.withFields;
  EXPECT_EQ(cachedOnly("good", good), "good");
  EXPECT_EQ(cachedOnly("bad", bad), "error: extracting text: bad text layer");
  EXPECT_EQ(cachedOnly("slow", slow), std::nullopt);      // in flight: not awaited
  EXPECT_EQ(cachedOnly("thrown", thrown), std::nullopt);  // an exception is not kept
  {
    DocCache::CachedOnly scope;
    EXPECT_THROW((void)cache.Fields("gone", (dir.path() / "gone.pdf").string()), DocCache::NotCached);
    // The form of kept Markdown is rendered work of its own.
    EXPECT_THROW((void)cache.Form("good", good, std::make_shared<const std::string>("good")), DocCache::NotCached);
  }
  EXPECT_EQ(n.content + n.withFields, before);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  computing.join();
  EXPECT_EQ(cachedOnly("slow", slow), "slow");
  (void)cache.Form("good", good, std::make_shared<const std::string>("good"));
  DocCache::CachedOnly scope;
  EXPECT_NO_THROW((void)cache.Form("good", good, std::make_shared<const std::string>("good")));
}

}  // namespace
}  // namespace service
