// The server's request parser and the budget of request bodies, apart so that
// the parser can be driven without a socket (the fuzz target does).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "web/web.h"

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// The first allocation of a body buffer; it then doubles as bytes arrive.
inline constexpr size_t kFirstBodyBuffer = 16 * 1024;
// Body buffers from this size on are mapped in one go when they are made.
inline constexpr size_t kPrefaultBytes = 2 * 1024 * 1024;

// Maps the pages of a new large buffer at once, in huge pages where the
// system allows: faulting them in one by one as the body is copied in costs
// more than reading it from the socket. Best effort; a kernel without these
// hints leaves the buffer as it is.
inline void prefault(char* data, size_t size) {
  if (size < kPrefaultBytes) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  uintptr_t last = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (last <= first) return;
  void* start = reinterpret_cast<void*>(first);
  madvise(start, last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  madvise(start, last - first, MADV_POPULATE_WRITE);
#endif
}

// The memory of all request bodies held at once. A body takes its share as
// its buffer grows with the bytes received, and gives it back when freed.
class BodyBudget {
 public:
  explicit BodyBudget(int64_t limit) : limit_(limit) {}
  bool take(int64_t n) {
    int64_t held = held_.load();
    do {
      if (held + n > limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
  }
  void give(int64_t n) { held_ -= n; }
  int64_t limit() const { return limit_; }
  int64_t held() const { return held_.load(); }

 private:
  std::atomic<int64_t> held_{0};
  int64_t limit_;
};

// One request's share of the budget; returned when the body is freed.
class BodyCharge {
 public:
  explicit BodyCharge(BodyBudget& budget) : budget_(budget) {}
  ~BodyCharge() { release(); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Raises the share to n bytes; false when the budget has no room.
  bool growTo(size_t n) {
    if (n <= held_) return true;
    if (!budget_.take(static_cast<int64_t>(n - held_))) return false;
    held_ = n;
    return true;
  }
  void release() {
    budget_.give(static_cast<int64_t>(held_));
    held_ = 0;
  }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
};

// Reads one request straight into a Request, counting header fields and
// keeping the body in a string that grows with the bytes received: a declared
// length reserves nothing, and the buffer never grows past the declared length
// or the body limit (the parser refuses a length or a chunk that would pass it).
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& req, BodyCharge& charge, int64_t maxHeaders, int64_t maxBody)
      : req_(req), charge_(charge), maxHeaders_(maxHeaders), maxBody_(static_cast<size_t>(maxBody)) {}

  // A smaller limit for this request, set once its head is read.
  void limitBody(size_t maxBody) {
    maxBody_ = std::min(maxBody_, maxBody);
    bound_ = std::min(bound_, maxBody_);
  }

  bool tooManyHeaders = false;
  bool overBudget = false;
  bool outOfMemory = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::string_view t(req_.target);
    size_t q = t.find('?');
    req_.path = DecodeURL(t.substr(0, q), false);
    if (q != std::string_view::npos) ParseQuery(t.substr(q + 1), req_.params);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (static_cast<int64_t>(req_.headers.size()) >= maxHeaders_) {
      tooManyHeaders = true;
      ec = http::error::header_limit;
      return;
    }
    req_.headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) bound_ = static_cast<size_t>(std::min<std::uint64_t>(*length, maxBody_));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // Grows by doubling, never past the bound: a body at the limit holds one
  // buffer of the limit's size, not twice that.
  size_t append(beast::string_view body, beast::error_code& ec) {
    size_t need = req_.body.size() + body.size();
    if (need > maxBody_) {
      ec = http::error::body_limit;
      return 0;
    }
    if (need > req_.body.capacity()) {
      size_t want = std::max(need, std::min(std::max(2 * req_.body.capacity(), kFirstBodyBuffer), bound_));
      if (!charge_.growTo(want)) {
        overBudget = true;
        ec = http::error::body_limit;
        return 0;
      }
      try {
        req_.body.reserve(want);
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
        ec = http::error::bad_alloc;
        return 0;
      }
      prefault(req_.body.data() + req_.body.size(), req_.body.capacity() - req_.body.size());
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  Request& req_;
  BodyCharge& charge_;
  int64_t maxHeaders_;
  size_t maxBody_;
  size_t bound_ = maxBody_;
};

}  // namespace web
