// The server's HTTP/1.1 request parser: a head and a body (by length or
// chunked) arriving in pieces, under small limits. The parser must never keep
// more body than its limit or its budget allows, nor more header fields than
// allowed, and must give every byte of the budget back.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/request_parser.h"
#include "web/web.h"

namespace {
constexpr int64_t kMaxHeaders = 16;
constexpr uint32_t kMaxHeadBytes = 4096;
constexpr int64_t kBudget = 6 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: the size of the pieces the bytes arrive in; the second: the body limit in KiB.
  const size_t piece = data[0] % 64 + 1;
  const int64_t maxBody = (data[1] % 8 + 1) * 1024;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  web::BodyBudget budget(kBudget);
  {
    web::Request req;
    web::BodyCharge charge(budget);
    web::RequestParser parser(req, charge, kMaxHeaders, maxBody);
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(static_cast<uint64_t>(maxBody));
    parser.eager(true);
    std::string pending;
    size_t at = 0;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (at < input.size()) {
        size_t n = std::min(piece, input.size() - at);
        pending.append(input.substr(at, n));
        at += n;
      }
      ec = {};
      // A read never hands the parser nothing: the end of the input is the
      // peer's end, told to the parser only once it has a message begun, as
      // Beast's own reads do.
      if (pending.empty()) {
        if (parser.got_some()) parser.put_eof(ec);
        break;
      }
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      check(static_cast<int64_t>(req.body.size()) <= maxBody);
      check(budget.held() <= kBudget);
      check(static_cast<int64_t>(req.headers.size()) <= kMaxHeaders);
      if (ec == boost::beast::http::error::need_more) {
        if (at < input.size()) continue;
        ec = {};
        if (parser.got_some()) parser.put_eof(ec);
        break;
      }
      if (ec) break;
      if (used == 0 && at >= input.size()) break;
    }
    if (parser.is_done() && !ec) {
      if (auto length = parser.content_length()) check(req.body.size() == *length);
      check(!req.version.empty());
      // A clean path stays as it is when cleaned again.
      std::string clean = web::CleanPath(req.path);
      check(web::CleanPath(clean) == clean);
    }
  }
  check(budget.held() == 0);
  return 0;
}
