// Starts the real pdf-velmar binary in a temporary working folder on a free
// port, for tests that talk to it over HTTP.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace testutil {

// A free TCP port on the loopback interface (bound once, then released).
int FreePort();

class Service {
 public:
  // Prepares a working folder; `start()` launches the binary there.
  Service();
  ~Service();

  const std::filesystem::path& dir() const { return dir_.path(); }
  int port() const { return port_; }
  // The origin a browser on the service's own pages sends ("http://127.0.0.1:PORT").
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Launches the binary with extra environment entries; waits until it accepts
  // connections. Returns false when it exited instead.
  bool start(const std::map<std::string, std::string>& env = {});
  // Sends a signal and waits for the exit; returns the exit status (-1 when
  // killed by a signal or not running).
  int stop(int sig = 15);
  // Waits for an exit without signalling (up to timeoutSeconds).
  int wait(int timeoutSeconds);
  bool running() const { return pid_ > 0; }

  // Everything the process wrote to standard error so far.
  std::string log() const;

  httplib::Client client() const;

  // Runs SQL on the service's database with the sqlite3 command line tool.
  std::string sql(const std::string& statement) const;

  // Stores bytes as data/pdfs/<md5>.pdf and records a document of organisation
  // 1 in the given status; returns its id. The database must exist (start first).
  int64_t addStoredPDF(const std::string& bytes, const std::string& status, const std::string& url = "");
  // The stored file of a document.
  std::filesystem::path storedPath(int64_t id) const;

 private:
  bool startOnce(const std::map<std::string, std::string>& env);

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testutil
