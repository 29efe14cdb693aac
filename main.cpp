// pdf-velmar: serves the API on port 8080 (or $PORT); `pdf-velmar fields FILE`
// and `pdf-velmar markdown FILE` inspect one PDF from the command line;
// `pdf-velmar org ...` and `pdf-velmar user ...` provision the console.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/children.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/memory.h"
#include "cli/cli.h"
#include "config/config.h"
#include "db/db.h"
#include "handlers/handlers.h"
#include "pdfstream/pdfstream.h"
#include "service/service.h"
#include "web/client.h"
#include "web/server.h"
#include "web/web.h"

namespace {

constexpr const char* kDataDir = "data";
constexpr const char* kDBPath = "data/pdf_velmar.db";
constexpr int kDefaultPort = 8080;

[[noreturn]] void fatal(const std::string& message) {
  base::LogLine(message);
  _exit(1);
}

// Fixed allocator thresholds instead of glibc's sliding ones. Once a large block is freed glibc
// would serve blocks up to 32 MiB from its heaps, where a freed request body or PDF stays resident
// and a growing buffer's old and new copies pile up: a fill at the body limit then peaked at five
// times its body instead of under four. Blocks of 1 MiB and more get pages of their own, returned
// when freed; the heaps keep up to 16 MiB free at their top, so that the many short-lived buffers
// of a fill (zlib's state for each stream written) are reused rather than mapped anew each time.
// The heaps are few (base/memory.h), and what large work freed in them is given back.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

int serve() {
  // Signals are taken by sigwait on this thread only: block them before any
  // other thread starts so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  tuneAllocator();

  auto cfg = config::Read();
  if (!cfg) fatal(cfg.error().Message());
  const int port = cfg->Port;
  base::BoundHeaps(cfg->MallocArenas);
  // Each package takes its settings once, before anything runs.
  web::ConfigureClients(cfg->Clients);
  llm::Configure(cfg->LLM);
  pdfcontent::ConfigureTools(cfg->Tools);
  pdfprocessor::ConfigureDownloads(cfg->Downloads);
  pdfprocessor::ConfigureLimits(cfg->Limits);
  pdfstream::ConfigureStreamLimits(cfg->Streams);
  if (auto st = base::MakeDirs(kDataDir, 0755); !st) fatal("Creating data directory: " + st.error().Message());

  // A PostgreSQL connection string shares the store with other replicas; else the embedded file.
  auto database = db::Open(cfg->DatabaseTarget(kDBPath));
  if (!database) fatal("Initializing database: " + database.error().Message());

  service::Options options = cfg->Service;
  options.DataDir = kDataDir;
  options.Intake.MayFetchOwnPath = &handlers::Handler::MayFetchOwnPath;
  auto services = service::NewServices(*database, std::move(options));
  if (!services) fatal("Creating handler: " + services.error().Message());

  web::Router router;
  auto handler = std::make_shared<handlers::Handler>(*services);
  handlers::RegisterRoutes(router, handler);
  auto console = handlers::NewConsole(
      *services, handler,
      {.CookieSecure = cfg->CookieSecure, .Throttle = cfg->Throttle, .MarkdownMaxNotes = cfg->MarkdownMaxNotes});
  handlers::RegisterConsoleRoutes(router, console);
  router.HandleTree("/assets/", [](const web::Request& r, web::Response& w) {
    web::ServeFileTree(r, w, "frontend/dist/assets", std::string_view(r.path).substr(std::strlen("/assets/")));
  });
  router.HandleDefault([handler](const web::Request& r, web::Response& w) { handler->NotFound(r, w); });
  router.HandleTree("/static/", [](const web::Request& r, web::Response& w) {
    web::ServeFileTree(r, w, "static", std::string_view(r.path).substr(std::strlen("/static/")));
  });

  services->Resume();

  // Limits and pool sizes: defaults sized for the processors we may use, overridden by the settings.
  web::ServerOptions serverOptions = cfg->Server;
  // Shares of connections and lanes go by client, as the trusted proxies tell it.
  serverOptions.clientOf = [](const web::Request& r) { return web::ClientAddress(r); };
  serverOptions.carriesManyClients = [](const std::string& address) { return web::IsTrustedProxy(address); };
  web::Server server(router, std::move(serverOptions));

  base::Logf("PDF Velmar API starting on http://localhost:{}", port);

  if (auto st = server.Start(); !st) fatal("Server error: " + st.error().Message());
  base::StartHeapTrimmer(cfg->MallocKeepBytes);

  int sig = 0;
  sigwait(&signals, &sig);
  base::FlushLog();
  base::LogLine("Shutting down...");
  // Children would outlive us, re-parented and without their time limits.
  base::KillChildGroups();
  services->Stop();
  (*database)->Close();
  // The access log lines of the requests answered meanwhile.
  base::FlushLog();
  // Requests in flight and background tasks are not awaited: end the process
  // here, without running destructors under their feet.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return serve();
  std::string cmd = argv[1];
  if (argc == 3 && cmd == "fields") return handlers::RunFieldsCommand(argv[2]);
  if (argc == 3 && cmd == "markdown") return handlers::RunMarkdownCommand(argv[2]);
  if (argc == 3 && cmd == "detect") return handlers::RunDetectCommand(argv[2]);
  auto cfg = config::Read();
  if (!cfg) {
    std::cerr << cfg.error().Message() << "\n";
    return 2;
  }
  if (auto rc = cli::Run(std::vector<std::string>(argv + 1, argv + argc), cfg->DatabaseTarget(kDBPath))) return *rc;
  std::cerr << cli::Usage();
  return 2;
}
