// The settings: every one the service reads is in the README's table and the table names no
// other; values are read once into the configuration, bad ones fall back to their defaults.
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/cpus.h"
#include "support/testutil.h"

namespace {

using testutil::ScopedEnv;

// The names in the first column of the README's configuration table.
std::set<std::string> readmeSettings() {
  std::ifstream f(std::string(VELMAR_SOURCE_DIR) + "/README.md");
  std::string line;
  bool inTable = false;
  std::set<std::string> names;
  while (std::getline(f, line)) {
    if (line.starts_with("## Configuration"))
      inTable = true;
    else if (inTable && line.starts_with("## "))
      break;
    if (!inTable || !line.starts_with("| `")) continue;
    // "| `A`, `B` | meaning |": every backticked name of the first cell.
    std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
      size_t end = cell.find('`', at + 1);
      names.insert(cell.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  return names;
}

TEST(Config, ReadmeTableListsExactlyTheSettings) {
  std::set<std::string> read;
  for (auto name : config::SettingNames()) read.insert(std::string(name));
  // Read by the tests and benchmarks only.
  read.insert("VELMAR_CORPUS_DIR");
  EXPECT_EQ(readmeSettings(), read);
}

TEST(Config, ValuesAndFallbacks) {
  {
    ScopedEnv env({{"PORT", "9000"},
                   {"VELMAR_IO_THREADS", "3"},
                   {"VELMAR_LLM_PAGES", "1"},
                   {"VELMAR_ACCESS_LOG", "0"},
                   {"VELMAR_CACHE_BYTES", "0"},
                   {"VELMAR_LOGIN_FREE_FAILURES", "5000"},
                   {"VELMAR_MAX_STREAM_BYTES", "2097152"},
                   {"VELMAR_MAX_STREAMS_BYTES", "1000"},
                   {"VELMAR_DATABASE_URL", "postgresql://db/velmar"}});
    auto c = config::Read();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Port, 9000);
    EXPECT_EQ(c->Server.port, 9000);
    EXPECT_EQ(c->Service.Intake.OwnPort, 9000);
    EXPECT_EQ(c->Server.ioThreads, 3);
    EXPECT_TRUE(c->Service.Formatting.Pages);
    EXPECT_FALSE(c->Server.accessLog);
    EXPECT_EQ(c->Service.CacheBytes, 0u);
    EXPECT_EQ(c->Throttle.FreeFailures, 1000);
    EXPECT_EQ(c->Streams.MaxStreamBytes, 2 << 20);
    // Below a mebibyte: the default stays.
    EXPECT_EQ(c->Streams.MaxDocumentBytes, pdfstream::StreamLimits{}.MaxDocumentBytes);
    EXPECT_EQ(c->DatabaseTarget("data/x.db"), "postgresql://db/velmar");
  }
  {
    // Bad values keep the defaults; pools follow the processors the process may use.
    ScopedEnv env({{"VELMAR_IO_THREADS", "many"}, {"VELMAR_LLM_PAGES", "yes"}, {"VELMAR_DATABASE_URL", std::nullopt}});
    auto c = config::Read();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Server.ioThreads, base::UsableCPUs());
    EXPECT_EQ(c->Server.heavy.threads, base::UsableCPUs());
    EXPECT_EQ(c->Service.Intake.ProcessingWorkers, base::UsableCPUs());
    EXPECT_FALSE(c->Service.Formatting.Pages);
    EXPECT_EQ(c->DatabaseTarget("data/x.db"), "data/x.db");
  }
  for (const char* port : {"0", "65536", "80x"}) {
    ScopedEnv env("PORT", port);
    auto c = config::Read();
    ASSERT_FALSE(c) << port;
    EXPECT_EQ(c.error().Message(), std::string("Invalid PORT: ") + port);
  }
}

TEST(CPUs, QuotaOfACgroup) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Case>{{"max 100000\n", std::nullopt},
                                         {"200000 100000\n", 2},
                                         {"150000 100000", 2},
                                         {"50000 100000\n", 1},
                                         {"", std::nullopt},
                                         {"abc 100000", std::nullopt},
                                         {"0 100000", std::nullopt}}) {
    EXPECT_EQ(base::CPUQuotaOf(c.text), c.want) << c.text;
  }
  EXPECT_GE(base::UsableCPUs(), 1);
}

}  // namespace
