// The service's settings, read once from the environment at start into one typed configuration
// that start-up hands to each package. Nothing else reads the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/llm.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"
#include "service/login_throttle.h"
#include "service/service.h"
#include "web/client.h"
#include "web/server.h"

namespace config {

struct Config {
  int Port = 8080;
  // A PostgreSQL connection string, else empty: the embedded database.
  std::string DatabaseURL;
  web::ServerOptions Server;
  web::ClientSettings Clients;
  llm::Settings LLM;
  pdfcontent::ToolSettings Tools;
  pdfprocessor::DownloadSettings Downloads;
  service::Options Service;
  service::LoginThrottle::Options Throttle;
  pdfprocessor::DocumentLimits Limits;
  pdfstream::StreamLimits Streams;
  bool CookieSecure = false;
  // Problems and warnings a refused console Markdown save lists at most.
  size_t MarkdownMaxNotes = 20;
  // The allocator: heaps at most, and freed bytes kept before they are returned.
  int64_t MallocArenas = 2;
  int64_t MallocKeepBytes = int64_t{32} << 20;

  // The database the service and its commands open: DatabaseURL, else the file at sqlitePath.
  std::string DatabaseTarget(const std::string& sqlitePath) const {
    return DatabaseURL.empty() ? sqlitePath : DatabaseURL;
  }
};

// Reads every setting; a value that is not valid is logged and its default kept, except PORT,
// whose error is returned (the service must not listen elsewhere than asked).
base::Result<Config> Read();

// The names of every setting Read reads, in the README table's order.
const std::vector<std::string_view>& SettingNames();

}  // namespace config
