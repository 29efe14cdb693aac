#include "web/server.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "base/task_pool.h"
#include "web/request_parser.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TCP = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string ClientShareKey(const std::string& address) {
  beast::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  if (ec || !a.is_v6()) return address;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace {

constexpr std::string_view kHeadersTooLarge = "request header fields too large";
constexpr std::string_view kTooManyHeaders = "too many header fields";
constexpr std::string_view kURITooLong = "request URI too long";
constexpr std::string_view kBadRequest = "bad request";
constexpr std::string_view kBadFraming = "bad request: the body must be framed by chunked alone or Content-Length";
constexpr std::string_view kCodingNotImplemented = "transfer coding not implemented";
constexpr std::string_view kBusy = "server busy, try again later";
constexpr std::string_view kInternalError = "internal server error";
constexpr std::string_view kRetryAfterSeconds = "1";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After refusing a request whose body was not read, the rest of it is read
// and dropped for a while, so the client sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(5);
// Accept fails while the process is out of descriptors: retry after a pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 16 * 1024;
// Once the head is parsed the body is read in large pieces: small reads cost
// a system call per few hundred bytes.
constexpr size_t kBodyRead = 64 * 1024;

// The body of a request is framed by chunked alone (RFC 9112, section 6): a
// transfer coding list whose last entry is not chunked leaves its length
// unknown, whatever Content-Length says (400); chunked after another coding
// would need that coding decoded, which this server does not do (501).
std::optional<std::pair<int, std::string_view>> transferCodingRefusal(const Request& r) {
  auto [first, end] = r.headers.equal_range("Transfer-Encoding");
  if (first == end) return std::nullopt;
  std::vector<std::string> codings;
  for (auto it = first; it != end; ++it) {
    for (const auto& part : base::Split(it->second, ',')) {
      auto coding = base::TrimLeftChars(base::TrimRightChars(part, " \t"), " \t");
      if (!coding.empty()) codings.emplace_back(coding);
    }
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return std::pair{400, kBadFraming};
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return std::pair{400, kBadFraming};
  }
  if (codings.size() > 1) return std::pair{501, kCodingNotImplemented};
  return std::nullopt;
}

const char* lowerFirst(std::string& s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s.c_str();
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// The Date header's value, formatted once per second and thread.
const std::string& httpDateNow() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    struct tm g {};
    gmtime_r(&now, &g);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    text = buf;
  }
  return text;
}

// A lane's pool of threads with a bounded queue: a job that finds the queue
// full is refused at once instead of waiting without end. Jobs still queued at
// shutdown are dropped.
class WorkerPool {
 public:
  WorkerPool(std::string name, PoolOptions o)
      : name_(std::move(name)),
        limit_(static_cast<size_t>(o.queue)),
        pool_({.threads = o.threads, .queue = o.queue, .nice = o.nice, .drainOnStop = false}) {}

  bool trySubmit(const std::string& client, std::function<void()> job, std::function<void()> pushedOut) {
    return pool_.Submit(client, std::move(job), std::move(pushedOut));
  }

  const std::string& name() const { return name_; }
  size_t limit() const { return limit_; }

 private:
  std::string name_;
  size_t limit_;
  base::TaskPool pool_;
};

}  // namespace

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r),
        options(std::move(o)),
        loops(makeLoops(options.ioThreads)),
        acceptor(*loops.front()),
        acceptPause(acceptor.get_executor()),
        bodies(options.maxBodiesBytes),
        workers("default", options.workers),
        heavy("heavy", options.heavy),
        downloads("downloads", options.downloads),
        logins("logins", options.logins) {}

  WorkerPool& pool(Lane lane) {
    switch (lane) {
      case Lane::Heavy:
        return heavy;
      case Lane::Downloads:
        return downloads;
      case Lane::Logins:
        return logins;
      case Lane::Default:
        break;
    }
    return workers;
  }

  // One event loop per I/O thread, each connection served by one of them: the
  // threads share no queue and no lock, as the workers of a server made of
  // several processes would not. A loop has one thread, so what runs on it
  // runs in order without a strand.
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int64_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int64_t i = 0; i < std::max<int64_t>(1, n); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  base::Status listen();
  void accept();
  void onAccept(beast::error_code ec, TCP::socket socket);
  // Counts a connection of the client; false when it holds its share already.
  bool admitClient(const std::string& key);
  void releaseClient(const std::string& key);
  // At most one line a second for a refusal that can come in floods.
  void logThrottled(std::atomic<int64_t>& last, const std::string& message);

  const Router& router;
  ServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Keeps each loop running while it has no connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::atomic<size_t> nextLoop{0};
  TCP::acceptor acceptor;
  asio::steady_timer acceptPause;
  BodyBudget bodies;
  std::atomic<int64_t> connections{0};
  std::mutex clientsMu;
  std::unordered_map<std::string, int64_t> clientConnections;  // clients with connections open
  std::atomic<int64_t> lastLimitLog{0};
  std::atomic<int64_t> lastClientLimitLog{0};
  std::atomic<int64_t> lastAcceptLog{0};
  std::atomic<int64_t> lastIOFailureLog{0};
  std::vector<std::thread> ioThreads;
  WorkerPool workers;
  WorkerPool heavy;
  WorkerPool downloads;
  WorkerPool logins;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The client's share is counted already (under shareKey, empty when not counted).
  Connection(Server::Impl& s, TCP::socket socket, std::string remote, std::string shareKey)
      : s_(s),
        stream_(std::move(socket)),
        remote_(std::move(remote)),
        shareKey_(std::move(shareKey)),
        charge_(s.bodies) {
    buffer_.max_size(static_cast<size_t>(s_.options.maxHeaderBytes) + kBodyRead * 2);
    ++s_.connections;
  }
  ~Connection() {
    --s_.connections;
    if (!shareKey_.empty()) s_.releaseClient(shareKey_);
  }

  // A new connection must send its first request head within the head deadline.
  void start() { readHead(); }

 private:
  // Waits for the first byte of the next request within the idle deadline.
  void waitForRequest() {
    if (buffer_.size() > 0) {
      readHead();
      return;
    }
    // An idle connection keeps no buffers.
    buffer_.shrink_to_fit();
    stream_.expires_after(std::chrono::seconds(s_.options.idleTimeoutSeconds));
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    req_ = std::make_unique<Request>();
    req_->remote_addr = remote_;
    charge_.release();
    parser_.emplace(*req_, charge_, s_.options.maxHeaders, s_.options.maxBodyBytes);
    parser_->header_limit(static_cast<uint32_t>(std::min<int64_t>(s_.options.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(static_cast<uint64_t>(s_.options.maxBodyBytes));
    started_ = Clock::now();
    bodyLimit_ = s_.options.maxBodyBytes;
    jsonErrors_ = false;
    stream_.expires_after(std::chrono::seconds(s_.options.headTimeoutSeconds));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec) return readFailed(ec, true);
    // HTTP/1.1 names its host exactly once (RFC 9112, section 3.2).
    if (req_->version == "HTTP/1.1" && req_->headers.count("Host") != 1) {
      return refuse(400, kBadRequest, fmt::format("{} Host header fields", req_->headers.count("Host")));
    }
    if (auto refusal = transferCodingRefusal(*req_)) {
      return refuse(refusal->first, refusal->second, "Transfer-Encoding");
    }
    bodyLimit_ = s_.options.maxBodyBytes;
    jsonErrors_ = false;
    if (auto limit = s_.router.BodyLimitFor(*req_)) {
      bodyLimit_ = std::min(bodyLimit_, limit->maxBytes);
      jsonErrors_ = limit->jsonErrors;
      parser_->limitBody(static_cast<size_t>(bodyLimit_));
      auto declared = parser_->content_length();
      if (declared && *declared > static_cast<uint64_t>(bodyLimit_)) {
        return refuse(413, kBodyTooLarge, fmt::format("declared {} bytes, limit {} bytes", *declared, bodyLimit_));
      }
    }
    if (!parser_->is_done() && req_->version == "HTTP/1.1" &&
        beast::iequals(req_->HeaderValue("Expect"), "100-continue")) {
      stream_.expires_after(std::chrono::seconds(s_.options.writeTimeoutSeconds));
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    stream_.expires_after(std::chrono::seconds(s_.options.bodyTimeoutSeconds));
    // Room for a large read: the stream reads at most what the buffer has free.
    buffer_.reserve(buffer_.size() + kBodyRead);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->readFailed(ec, false);
      self->dispatch();
    });
  }

  // A request that could not be read whole: refused with its status where the
  // client can still hear it, otherwise the connection is closed.
  void readFailed(beast::error_code ec, bool inHead) {
    bool started = buffer_.size() > 0 || !req_->method.empty();
    if (ec == beast::error::timeout) {
      if (started || !inHead) {
        base::Logf("Closing connection from {}: request {} not received within {} s", remote_, inHead ? "head" : "body",
                   inHead ? s_.options.headTimeoutSeconds : s_.options.bodyTimeoutSeconds);
      }
      return close();
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == asio::error::broken_pipe) {
      return close();
    }
    if (parser_->overBudget) {
      return refuse(503, kBusy, fmt::format("request bodies held at once reached {} bytes", s_.bodies.limit()));
    }
    if (parser_->outOfMemory || ec == http::error::bad_alloc) {
      return refuse(503, kBusy, "out of memory reading the body");
    }
    if (ec == http::error::body_limit) {
      // Refused while the head was read: the path's own rules apply still.
      if (auto limit = s_.router.BodyLimitFor(*req_)) {
        bodyLimit_ = std::min(bodyLimit_, limit->maxBytes);
        jsonErrors_ = limit->jsonErrors;
      }
      auto declared = parser_->content_length();
      std::string why = declared ? fmt::format("declared {} bytes", *declared) : std::string("chunked body");
      return refuse(413, kBodyTooLarge, fmt::format("{}, limit {} bytes", why, bodyLimit_));
    }
    if (ec == http::error::header_limit) {
      if (parser_->tooManyHeaders) {
        return refuse(431, kTooManyHeaders, fmt::format("more than {} header fields", s_.options.maxHeaders));
      }
      // The request line alone did not fit: the target is too long. A request
      // line that was read (its bytes are then gone from the buffer) leaves the
      // header fields too large.
      std::string_view head(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (req_->method.empty() && head.find("\r\n") == std::string_view::npos &&
          head.find('\n') == std::string_view::npos) {
        return refuse(414, kURITooLong, fmt::format("request line over {} bytes", s_.options.maxHeaderBytes));
      }
      return refuse(431, kHeadersTooLarge, fmt::format("head over {} bytes", s_.options.maxHeaderBytes));
    }
    if (&ec.category() == &http::make_error_code(http::error::bad_target).category() || !inHead) {
      return refuse(400, kBadRequest, ec.message());
    }
    close();
  }

  void refuse(int status, std::string_view message, const std::string& detail) {
    base::Logf("Refused {} {} from {}: {} ({})", logMethod(), logTarget(), remote_, message, detail);
    std::string().swap(req_->body);
    charge_.release();
    Response w;
    if (jsonErrors_) {
      WriteJSONError(w, status, message);
    } else {
      WriteError(w, status, message);
    }
    if (status == 503) w.SetHeader("Retry-After", kRetryAfterSeconds);
    lingerAfter_ = true;
    send(std::move(w), true);
  }

  void dispatch() {
    if (req_->path == kHealthPath) {
      Response w;
      if (RequireMethod(*req_, w, {"GET", "HEAD"})) {
        w.status = 200;
        w.SetContent("ok\n", "text/plain; charset=utf-8");
      }
      return send(std::move(w), false);
    }
    // Answers that take no time are given here, without a trip to a worker and back.
    if (const QuickFunc* now = s_.router.AtOnceFor(*req_)) {
      Response w;
      bool answered = false;
      try {
        answered = (*now)(*req_, w);
      } catch (const std::exception& e) {
        base::Logf("{} {}: the at-once answer failed, the handler takes over: {}", base::Printable{req_->method},
                   base::Printable{logPath()}, e.what());
      }
      if (answered) {
        std::string().swap(req_->body);
        charge_.release();
        return send(std::move(w), false);
      }
    }
    Lane lane = s_.router.LaneFor(*req_);
    // A slow lane's request that may be answered from kept results tries that
    // first on the default lane: such reads never queue behind slow work.
    const QuickFunc* quick = lane == Lane::Default ? nullptr : s_.router.QuickFor(*req_);
    WorkerPool& pool = s_.pool(quick ? Lane::Default : lane);
    client_ = ClientShareKey(s_.options.clientOf ? s_.options.clientOf(*req_) : remote_);
    bool queued = quick ? pool.trySubmit(
                              client_, [self = shared_from_this(), quick, lane] { self->runQuick(*quick, lane); },
                              pushedOut(pool))
                        : pool.trySubmit(
                              client_, [self = shared_from_this()] { self->run(); }, pushedOut(pool));
    if (!queued) send(busy(pool), false);
  }

  // A queued request pushed out by another client's: answered busy like one refused at once.
  std::function<void()> pushedOut(const WorkerPool& pool) {
    return [self = shared_from_this(), &pool] {
      auto w = std::make_shared<Response>(self->busy(pool));
      self->finish(w);
    };
  }

  Response busy(const WorkerPool& pool) {
    base::Logf("Refused {} {} from {}: {} pool busy ({} waiting)", base::Printable{req_->method},
               base::Printable{logPath()}, remote_, pool.name(), pool.limit());
    Response w;
    WriteError(w, 503, kBusy);
    w.SetHeader("Retry-After", kRetryAfterSeconds);
    return w;
  }

  // On a default worker: the quick answer, else on to the request's own lane.
  void runQuick(const QuickFunc& quick, Lane lane) {
    auto w = std::make_shared<Response>();
    bool answered = guarded(*w, [&] { return quick(*req_, *w); });
    if (answered) return finish(w);
    WorkerPool& pool = s_.pool(lane);
    if (pool.trySubmit(
            client_, [self = shared_from_this()] { self->run(); }, pushedOut(pool)))
      return;
    *w = busy(pool);
    finish(w);
  }

  // On a worker: the handler, then the reply goes back to the connection's loop.
  void run() {
    auto w = std::make_shared<Response>();
    guarded(*w, [&] {
      s_.router.Dispatch(*req_, *w);
      return true;
    });
    finish(w);
  }

  // Calls the handler; what it throws becomes the reply instead (and counts as answered).
  template <typename F>
  bool guarded(Response& w, F&& handler) {
    try {
      return handler();
    } catch (const std::bad_alloc&) {
      // Memory ran out for this request: it is refused, the others go on.
      base::Logf("Handler of {} {} ran out of memory", base::Printable{req_->method}, base::Printable{logPath()});
      w = Response();
      WriteError(w, 503, kBusy);
      w.SetHeader("Retry-After", kRetryAfterSeconds);
    } catch (const std::exception& e) {
      base::Logf("Handler of {} {} failed: {}", base::Printable{req_->method}, base::Printable{logPath()}, e.what());
      w = Response();
      WriteError(w, 500, kInternalError);
    } catch (...) {
      base::Logf("Handler of {} {} failed", base::Printable{req_->method}, base::Printable{logPath()});
      w = Response();
      WriteError(w, 500, kInternalError);
    }
    return true;
  }

  void finish(const std::shared_ptr<Response>& w) {
    // The body is done with: free it before the reply is written.
    std::string().swap(req_->body);
    charge_.release();
    asio::post(stream_.get_executor(), [self = shared_from_this(), w] { self->send(std::move(*w), false); });
  }

  void send(Response&& w, bool close) {
    int status = w.status < 0 ? 200 : w.status;
    bool headOnly = req_->method == "HEAD";
    bool bodiless = status / 100 == 1 || status == 204 || status == 304;
    keepAlive_ = !close && parser_ && parser_->is_done() && parser_->keep_alive();
    std::string& out = head_;
    out.clear();
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    out.append(w.reason.empty() ? statusText(status) : std::string_view(w.reason));
    out.append("\r\n");
    for (const auto& [k, v] : w.headers) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
          beast::iequals(k, "Transfer-Encoding")) {
        continue;
      }
      out.append(k).append(": ").append(v).append("\r\n");
    }
    if (!w.HasHeader("Date")) out.append("Date: ").append(httpDateNow()).append("\r\n");
    if (!bodiless) out.append("Content-Length: ").append(std::to_string(w.body.size())).append("\r\n");
    if (!keepAlive_) {
      out.append("Connection: close\r\n");
    } else if (req_->version == "HTTP/1.0") {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    body_ = headOnly || bodiless ? std::string() : std::move(w.body);
    status_ = status;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    stream_.expires_after(std::chrono::seconds(s_.options.writeTimeoutSeconds));
    asio::async_write(stream_, buffers,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    if (s_.options.accessLog) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
      // Written by the logger's own thread: a slow standard error never holds a reply.
      base::LogLaterf("{} {} {} {} {:.1f}ms", logMethod(), logTarget(), status_, body_.size(), ms);
    }
    if (ec) return close();
    body_.clear();
    body_.shrink_to_fit();
    if (!keepAlive_) return lingerAfter_ ? linger() : shutdown();
    req_.reset();
    parser_.reset();
    waitForRequest();
  }

  // Drops what the client still sends for a while after a refusal, then closes.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(TCP::socket::shutdown_send, ignored);
    lingerUntil_ = Clock::now() + kLingerTime;
    buffer_.clear();
    drop_ = std::make_unique<char[]>(kReadChunk);
    drain();
  }

  void drain() {
    stream_.expires_at(lingerUntil_);
    stream_.async_read_some(asio::buffer(drop_.get(), kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(TCP::socket::shutdown_send, ignored);
    close();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // The request's path without the query, as sent.
  std::string_view logPath() const { return std::string_view(req_->target).substr(0, req_->target.find('?')); }
  // Method and path for the lines of the access log and of refusals: "-" when not read.
  base::Printable logMethod() const { return {req_->method.empty() ? "-" : std::string_view(req_->method)}; }
  base::Printable logTarget() const { return {req_->target.empty() ? "-" : logPath()}; }

  Server::Impl& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_;
  std::string shareKey_;
  std::unique_ptr<Request> req_;
  BodyCharge charge_;
  std::optional<RequestParser> parser_;
  Clock::time_point started_;
  std::string head_;
  std::string body_;
  int status_ = 0;
  std::string client_;  // the share of the lanes the request is queued under
  int64_t bodyLimit_ = 0;
  bool jsonErrors_ = false;  // the request's path answers errors as JSON
  bool keepAlive_ = false;
  bool lingerAfter_ = false;
  Clock::time_point lingerUntil_;
  std::unique_ptr<char[]> drop_;  // only while lingering: idle connections stay small
};

}  // namespace

base::Status Server::Impl::listen() {
  auto bindTo = [this](const TCP::endpoint& ep, beast::error_code& ec) {
    acceptor.open(ep.protocol(), ec);
    if (ec) return;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == TCP::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor.close(ignored);
    }
  };
  auto port = static_cast<unsigned short>(options.port);
  beast::error_code ec;
  bindTo(TCP::endpoint(TCP::v6(), port), ec);
  if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
    ec = {};
    bindTo(TCP::endpoint(TCP::v4(), port), ec);
  }
  if (ec) {
    std::string m = ec.message();
    return base::Failf("listen tcp :{}: bind: {}", options.port, lowerFirst(m));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string m = ec.message();
    return base::Failf("listen tcp :{}: listen: {}", options.port, lowerFirst(m));
  }
  return base::Ok();
}

void Server::Impl::logThrottled(std::atomic<int64_t>& last, const std::string& message) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  if (prev != now && last.compare_exchange_strong(prev, now)) base::LogLine(message);
}

void Server::Impl::accept() {
  asio::io_context& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop, [this](beast::error_code ec, TCP::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(beast::error_code ec, TCP::socket socket) {
  if (ec) {
    logThrottled(lastAcceptLog, "Accepting a connection failed: " + ec.message());
    acceptPause.expires_after(kAcceptPause);
    acceptPause.async_wait([this](beast::error_code) { accept(); });
    return;
  }
  std::string remote;
  beast::error_code peerError;
  auto peer = socket.remote_endpoint(peerError);
  if (!peerError) {
    auto a = peer.address();
    // IPv4 clients of the dual-stack socket are shown as IPv4.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    remote = a.to_string();
  }
  std::string shareKey;
  if (!remote.empty() && !(options.carriesManyClients && options.carriesManyClients(remote))) {
    shareKey = ClientShareKey(remote);
  }
  beast::error_code ignored;
  if (connections.load() >= options.maxConnections) {
    logThrottled(lastLimitLog, fmt::format("Refused a connection: {} connections open, the limit", connections.load()));
    socket.close(ignored);
  } else if (!shareKey.empty() && !admitClient(shareKey)) {
    logThrottled(lastClientLimitLog, fmt::format("Refused a connection from {}: {} connections open, its share", remote,
                                                 options.maxClientConnections));
    socket.close(ignored);
  } else {
    socket.set_option(TCP::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket), std::move(remote), std::move(shareKey))->start();
  }
  accept();
}

bool Server::Impl::admitClient(const std::string& key) {
  std::lock_guard lock(clientsMu);
  int64_t& n = clientConnections[key];
  if (n >= options.maxClientConnections) return false;
  ++n;
  return true;
}

void Server::Impl::releaseClient(const std::string& key) {
  std::lock_guard lock(clientsMu);
  auto it = clientConnections.find(key);
  if (it != clientConnections.end() && --it->second <= 0) clientConnections.erase(it);
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->ioThreads) t.join();
}

base::Status Server::Start() {
  // Each connection holds a descriptor: allow as many as the limit needs.
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    auto want = static_cast<rlim_t>(impl_->options.maxConnections + 256);
    if (rl.rlim_cur < want) {
      rl.rlim_cur = std::min(want, rl.rlim_max);
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  if (auto st = impl_->listen(); !st) return st;
  impl_->accept();
  for (auto& loop : impl_->loops) {
    impl_->keepRunning.push_back(asio::make_work_guard(*loop));
    impl_->ioThreads.emplace_back([this, &loop = *loop] {
      // A handler that throws (memory running out on this thread) costs its
      // connection, not the thread or the process.
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          impl_->logThrottled(impl_->lastIOFailureLog, fmt::format("Connection dropped: {}", e.what()));
        }
      }
    });
  }
  return base::Ok();
}

}  // namespace web
