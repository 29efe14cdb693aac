// The HTTP/1.1 server under the router: connections are multiplexed on a few
// I/O threads, handlers run on bounded worker pools (one per lane), and every
// limit below is enforced before the request reaches a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/web.h"

namespace web {

// The limits' defaults; the settings may change each.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{32} << 20;
// All request bodies held at once, counted by the bytes that have arrived.
inline constexpr int64_t kDefaultMaxBodiesBytes = int64_t{256} << 20;
inline constexpr int64_t kDefaultMaxHeaderBytes = int64_t{64} << 10;  // request line and headers
inline constexpr int64_t kDefaultMaxHeaders = 100;
inline constexpr int64_t kDefaultHeadTimeoutSeconds = 10;   // the whole head, from the first byte
inline constexpr int64_t kDefaultBodyTimeoutSeconds = 60;   // the whole body, from the end of the head
inline constexpr int64_t kDefaultWriteTimeoutSeconds = 60;  // the whole reply
inline constexpr int64_t kDefaultIdleTimeoutSeconds = 30;   // between requests on a kept-alive connection
inline constexpr int64_t kDefaultMaxConnections = 10000;
// Connections one client address (an IPv6 client by its /64) may hold open.
inline constexpr int64_t kDefaultMaxClientConnections = 256;
inline constexpr int64_t kDefaultWorkerQueue = 1024;
inline constexpr int64_t kDefaultHeavyQueue = 32;  // each may hold a body at the limit
inline constexpr int64_t kDefaultDownloadWorkers = 8;
inline constexpr int64_t kDefaultDownloadQueue = 64;
inline constexpr int64_t kDefaultLoginQueue = 16;

// Answered by the server itself, on the I/O thread, without the database.
inline constexpr std::string_view kHealthPath = "/healthz";

struct PoolOptions {
  int64_t threads = 1;
  int64_t queue = 1;  // waiting requests beyond the running ones; more are answered 503
  int nice = 0;       // added to the threads' scheduling niceness (and their children's)
};

// The heavy lane yields the processor to quick answers when both want it.
inline constexpr int kHeavyNice = 5;

struct ServerOptions {
  int port = 8080;
  int64_t maxBodyBytes = kDefaultMaxBodyBytes;
  int64_t maxBodiesBytes = kDefaultMaxBodiesBytes;
  int64_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  int64_t maxHeaders = kDefaultMaxHeaders;
  int64_t headTimeoutSeconds = kDefaultHeadTimeoutSeconds;
  int64_t bodyTimeoutSeconds = kDefaultBodyTimeoutSeconds;
  int64_t writeTimeoutSeconds = kDefaultWriteTimeoutSeconds;
  int64_t idleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
  int64_t maxConnections = kDefaultMaxConnections;
  int64_t maxClientConnections = kDefaultMaxClientConnections;
  int64_t ioThreads = 1;
  PoolOptions workers;    // Lane::Default
  PoolOptions heavy;      // Lane::Heavy
  PoolOptions downloads;  // Lane::Downloads
  PoolOptions logins;     // Lane::Logins
  bool accessLog = true;
  // The client a request is from, for its share of each lane (default: the
  // peer's address); a reverse proxy's clients are told apart by what it reports.
  std::function<std::string(const Request&)> clientOf;
  // Peers whose connections are not counted as one client's (trusted reverse
  // proxies, which carry many clients); only the total limit holds for them.
  std::function<bool(const std::string& address)> carriesManyClients;
};

// The key one client is counted under: an IPv4 address as written, an IPv6
// one by its first 64 bits (one subscriber's network); anything else as given.
std::string ClientShareKey(const std::string& address);

class Server {
 public:
  // The router must outlive the server.
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the port on every interface (IPv6 and IPv4, or IPv4 alone when the
  // machine has no IPv6) and serves on background threads. The error reads
  // "listen tcp :8080: bind: address already in use".
  base::Status Start();

  struct Impl;  // the server's state, shared with its connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
