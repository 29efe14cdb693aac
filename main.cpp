// pdf-velmar: serves the API on port 8080 (or $PORT); `pdf-velmar fields FILE`
// and `pdf-velmar markdown FILE` inspect one PDF from the command line.
#include <httplib.h>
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

#include "base/children.h"
#include "base/env.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/log.h"
#include "db/db.h"
#include "handlers/handlers.h"
#include "web/web.h"

namespace {

constexpr const char* kDataDir = "data";
constexpr const char* kDBPath = "data/pdf_velmar.db";
constexpr int kDefaultPort = 8080;
constexpr int kWorkerThreads = 32;

[[noreturn]] void fatal(const std::string& message) {
  base::LogLine(message);
  _exit(1);
}

int listenPort() {
  auto port = base::LookupEnvInt("PORT", 1, 65535);
  if (!port) fatal(std::string("Invalid PORT: ") + std::getenv("PORT"));
  return static_cast<int>(port->value_or(kDefaultPort));
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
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

  int port = listenPort();

  if (auto st = base::MakeDirs(kDataDir, 0755); !st) fatal("Creating data directory: " + st.error().Message());

  auto database = db::InitDB(kDBPath);
  if (!database) fatal("Initializing database: " + database.error().Message());

  auto handler = handlers::Handler::NewHandler(*database, kDataDir);
  if (!handler) fatal("Creating handler: " + handler.error().Message());

  web::Router router;
  handlers::RegisterRoutes(router, *handler);
  // The console's handler; its routes arrive with the console.
  auto admin = std::make_shared<handlers::AdminHandler>(*database, kDataDir, std::string(kDataDir) + "/pdfs");
  router.handleTree("/assets/", [](const web::Request& r, web::Response& w) {
    web::serveFileTree(r, w, "frontend/dist/assets", std::string_view(r.path).substr(std::strlen("/assets/")));
  });
  router.handleDefault([](const web::Request& r, web::Response& w) { web::writeError(w, 404, web::kPageNotFound); });
  router.handleTree("/static/", [](const web::Request& r, web::Response& w) {
    web::serveFileTree(r, w, "static", std::string_view(r.path).substr(std::strlen("/static/")));
  });

  (*handler)->ResumeInterrupted();

  base::Logf("PDF Velmar API starting on http://localhost:{}", port);

  static httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Replies are written in pieces (headers, then body): send each at once.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Ranges are answered by our file server only, never applied to other replies.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every method the server knows reaches our router, which does its own
  // matching and method checks (HEAD arrives through the GET table).
  auto dispatch = [&router](const httplib::Request& req, httplib::Response& res) { router.dispatch(req, res); };
  const char* anyPath = R"([\s\S]*)";
  server.Get(anyPath, dispatch);
  server.Post(anyPath, dispatch);
  server.Put(anyPath, dispatch);
  server.Patch(anyPath, dispatch);
  server.Delete(anyPath, dispatch);
  server.Options(anyPath, dispatch);

  std::thread listener([port] {
    // Bind every interface, IPv6 and IPv4, as ":port" does; fall back to IPv4 only.
    errno = 0;
    bool bound = server.bind_to_port("::", port);
    int err = errno;
    if (!bound && err != EADDRINUSE) {
      errno = 0;
      bound = server.bind_to_port("0.0.0.0", port);
      err = errno;
    }
    if (!bound) {
      fatal(fmt::format("Server error: listen tcp :{}: bind: {}", port,
                        lowerFirst(base::ErrnoText(err ? err : EADDRINUSE))));
    }
    if (!server.listen_after_bind()) fatal("Server error: serving stopped");
  });
  listener.detach();

  int sig = 0;
  sigwait(&signals, &sig);
  base::LogLine("Shutting down...");
  // Children would outlive us, re-parented and without their time limits.
  base::KillChildGroups();
  (*database)->Close();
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
  std::cerr << "usage: pdf-velmar                 serve the API\n"
               "       pdf-velmar fields FILE     print the form fields of a PDF as JSON lines\n"
               "       pdf-velmar markdown FILE   print the generated Markdown of a PDF\n";
  return 2;
}
