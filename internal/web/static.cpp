/*
 * Turns a request path into a file, folder listing, redirect or error reply. ServeFileTree cleans
 * the path, checks that the resolved target lies under the root and settles the trailing slash by
 * redirect; ServeFile takes one path as given. Both read the whole file into memory and hand it to
 * serveContent, which first weighs the request's date, then its ranges, and so chooses between
 * 304, 416, 200 and 206. The helpers keep no mutable state between requests.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/fs.h"
#include "base/strings.h"
#include "web/web.h"

namespace web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// Matches the extension with its dot, in any letter case, so ".PNG" finds image/png. An unknown or
// missing extension gives an empty string, which makes serveContent look at the bytes instead.
std::string contentTypeForExtension(const std::string& ext) {
  static const std::map<std::string, std::string> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower = ext;
  // The parameter is unsigned char because tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(lower);
  return it == types.end() ? std::string() : it->second;
}

// Content type from the first bytes when the extension says nothing.
std::string sniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  if (base::StartsWith(head, "%PDF-")) return "application/pdf";
  if (base::StartsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  std::string_view t = base::TrimLeftSpace(head);
  if (t.size() >= 5 && (t.substr(0, 5) == "<html" || t.substr(0, 5) == "<!DOC" || t.substr(0, 5) == "<!doc"))
    return "text/html; charset=utf-8";
  // A control byte outside the usual text ones marks the data as binary. Bytes from 0x80 up pass,
  // so UTF-8 text stays text, and an empty file falls through to text/plain.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string httpDate(time_t t) {
  struct tm g {};
  gmtime_r(&t, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// Tries the three date forms HTTP allows, and writes out only on success.
bool parseHTTPDate(const std::string& s, time_t& out) {
  struct tm t {};
  const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    // A failed strptime may have filled some fields, so each attempt starts from zero.
    t = {};
    const char* end = strptime(s.c_str(), f, &t);
    // The format must consume the entire string; trailing text makes the attempt fail.
    if (end && *end == '\0') {
      out = timegm(&t);
      return true;
    }
  }
  return false;
}

constexpr size_t kMaxRanges = 16;

// The last byte sent is start + length - 1: start 800 with length 200 covers 800-999.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// None means no Range header was sent. Unsatisfiable covers malformed headers as well as ranges
// that all miss the body; Ok means at least one range was stored.
enum class RangeResult { None, Ok, Unsatisfiable };

// Parses "bytes=a-b,c-,-n" against a body of size bytes.
RangeResult parseRanges(const std::string& header, int64_t size, std::vector<ByteRange>& out) {
  if (header.empty()) return RangeResult::None;
  constexpr std::string_view prefix = "bytes=";
  if (!base::StartsWith(header, prefix)) return RangeResult::Unsatisfiable;
  for (const std::string& partRaw : base::Split(std::string_view(header).substr(prefix.size()), ',')) {
    std::string part(base::TrimSpace(partRaw));
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string::npos) return RangeResult::Unsatisfiable;
    std::string a(base::TrimSpace(std::string_view(part).substr(0, dash)));
    std::string b(base::TrimSpace(std::string_view(part).substr(dash + 1)));
    auto num = [](const std::string& s, int64_t& v) {
      // Eighteen digits always fit in int64_t, so stoll below cannot throw; longer numbers are
      // refused.
      if (s.empty() || s.size() > 18) return false;
      for (char c : s)
        if (c < '0' || c > '9') return false;
      v = std::stoll(s);
      return true;
    };
    ByteRange r;
    // A suffix range counts from the end: with size 1000, "-200" gives start 800 and length 200,
    // while "-5000" is cut to the whole body.
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return RangeResult::Unsatisfiable;
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      int64_t start;
      if (!num(a, start)) return RangeResult::Unsatisfiable;
      if (start >= size) continue;  // does not overlap the body
      r.start = start;
      if (b.empty()) {
        r.length = size - start;
      } else {
        int64_t end;
        if (!num(b, end) || end < start) return RangeResult::Unsatisfiable;
        // An end past the body is clamped: with size 1000, "900-2000" becomes 900-999, length 100.
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    // "-0" asks for no bytes of a non-empty body and is dropped; other ranges in the header still
    // count.
    if (r.length == 0 && size > 0) continue;
    out.push_back(r);
  }
  if (out.empty()) return RangeResult::Unsatisfiable;
  return RangeResult::Ok;
}

std::string boundaryText() {
  std::random_device rd;
  return fmt::format("{:016x}{:08x}", (static_cast<uint64_t>(rd()) << 32) | rd(), rd());
}

// Serves the bytes of one regular file, honouring conditional and range requests.
void serveContent(const Request& r, Response& w, const std::string& name, const std::string& data, time_t mtime) {
  std::string type = contentTypeForExtension(fs::path(name).extension().string());
  if (type.empty()) type = sniffContentType(data);
  w.SetHeader("Last-Modified", httpDate(mtime));
  if (r.method == "GET" || r.method == "HEAD") {
    std::string ims = r.HeaderValue("If-Modified-Since");
    time_t since;
    // The date is tested before Range, so an unchanged file gets 304 even when a part was asked
    // for. An unparsable date is ignored.
    if (!ims.empty() && parseHTTPDate(ims, since) && mtime <= since) {
      w.status = 304;
      return;
    }
  }
  w.SetHeader("Accept-Ranges", "bytes");
  auto size = static_cast<int64_t>(data.size());
  std::vector<ByteRange> ranges;
  RangeResult rr = parseRanges(r.HeaderValue("Range"), size, ranges);
  if (rr == RangeResult::Unsatisfiable) {
    w.status = 416;
    w.SetHeader("Content-Range", fmt::format("bytes */{}", size));
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetContent("invalid range\n", "text/plain; charset=utf-8");
    return;
  }
  // Overlapping ranges can add up to more than the file: "0-,0-" on 1000 bytes totals 2000, and
  // the whole file is sent instead.
  int64_t total = 0;
  for (const auto& br : ranges) total += br.length;
  // Many small ranges cost more in part headers than the file: past a few,
  // the whole file is the cheaper answer.
  if (rr == RangeResult::None || total > size || ranges.size() > kMaxRanges) {
    w.status = 200;
    w.SetContent(data, type);
    return;
  }
  w.status = 206;
  if (ranges.size() == 1) {
    const auto& br = ranges[0];
    w.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    w.SetContent(data.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length)), type);
    return;
  }
  std::string boundary = boundaryText();
  std::string body;
  // Each part opens with a line break that ends the previous part's data, then names its own
  // range; the final delimiter carries an extra "--".
  for (const auto& br : ranges) {
    body += fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary, type,
                        br.start, br.start + br.length - 1, size);
    body.append(data, static_cast<size_t>(br.start), static_cast<size_t>(br.length));
  }
  body += fmt::format("\r\n--{}--\r\n", boundary);
  w.SetContent(std::move(body), "multipart/byteranges; boundary=" + boundary);
}

bool readWholeFile(const fs::path& p, std::string& out) {
  auto data = base::ReadFile(p.string());
  if (!data) return false;
  out = std::move(*data);
  return true;
}

void serveListing(Response& w, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // The slash makes the link lead straight to the folder's final address, without a redirect.
    if (e.is_directory(ec)) n += "/";
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // "./" keeps a name such as "javascript:x" a relative path, never a scheme.
    body += "<a href=\"./" + base::EscapeHTML(EscapePath(n)) + "\">" + base::EscapeHTML(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.status = 200;
  w.SetContent(std::move(body), "text/html; charset=utf-8");
}

// The target is relative to the requested URL and keeps the query: "/docs?x=1" sent to "docs/"
// yields "docs/?x=1".
void localRedirect(const Request& r, Response& w, const std::string& to) {
  std::string loc = to;
  auto q = r.target.find('?');
  if (q != std::string::npos) loc += r.target.substr(q);
  Redirect(w, 301, loc);
}

// True when p (which exists) resolves to root or a path below it.
bool insideRoot(const fs::path& rootReal, const fs::path& p) {
  std::error_code ec;
  // Resolves symbolic links, so a link inside the tree that points elsewhere is judged by its
  // destination.
  fs::path real = fs::canonical(p, ec);
  if (ec) return false;
  auto rs = rootReal.string();
  auto ps = real.string();
  // The separator test keeps root "/srv/www" from admitting "/srv/www2". A root of "/" already
  // ends in one.
  return ps == rs || (base::StartsWith(ps, rs) && (rs.back() == '/' || ps[rs.size()] == '/'));
}

}  // namespace

void ServeFileTree(const Request& r, Response& w, const std::string& root, std::string_view relPath) {
  // The C calls below stop at a NUL and would look up a shorter name than the one requested.
  if (relPath.find('\0') != std::string_view::npos) {
    WriteError(w, 404, kPageNotFound);
    return;
  }
  std::string upath;
  if (!base::StartsWith(relPath, "/")) upath.push_back('/');
  upath.append(relPath);
  // A request for the index page by name goes to its folder.
  if (base::EndsWith(upath, kIndexPage)) {
    localRedirect(r, w, "./");
    return;
  }
  std::string clean = CleanPath(upath);
  std::error_code ec;
  fs::path rootReal = fs::canonical(root, ec);
  if (ec) {
    WriteError(w, 404, kPageNotFound);
    return;
  }
  // The leading slash must go: joining an absolute path would discard rootReal.
  fs::path target = rootReal / clean.substr(1);
  struct stat st {};
  // stat comes first because canonical fails on a missing path. A missing target and one outside
  // the root get the same 404.
  if (::stat(target.c_str(), &st) != 0 || !insideRoot(rootReal, target)) {
    WriteError(w, 404, kPageNotFound);
    return;
  }
  std::string base = fs::path(clean).filename().string();
  if (S_ISDIR(st.st_mode)) {
    // Without the final slash, relative links in the index page or listing would resolve against
    // the parent folder.
    if (!base::EndsWith(upath, "/")) {
      localRedirect(r, w, fs::path(upath).filename().string() + "/");
      return;
    }
    fs::path index = target / "index.html";
    struct stat ist {};
    // The index is checked separately, since it may itself be a link leading out of the root. If
    // it doesn't qualify, the folder is listed.
    if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode) && insideRoot(rootReal, index)) {
      std::string data;
      if (!readWholeFile(index, data)) {
        WriteError(w, 404, kPageNotFound);
        return;
      }
      serveContent(r, w, index.string(), data, ist.st_mtime);
      return;
    }
    serveListing(w, target);
    return;
  }
  // A file has no trailing slash: "/a.txt/" is sent to "../a.txt".
  if (base::EndsWith(upath, "/")) {
    localRedirect(r, w, "../" + fs::path(clean).filename().string());
    return;
  }
  // Devices, sockets and pipes are refused before any read, which could block or never end.
  if (!S_ISREG(st.st_mode)) {
    WriteError(w, 404, kPageNotFound);
    return;
  }
  std::string data;
  if (!readWholeFile(target, data)) {
    WriteError(w, 403, "403 Forbidden");
    return;
  }
  serveContent(r, w, target.string(), data, st.st_mtime);
}

// Applies no root check or redirect, so the caller answers for which path is served. Anything but
// a readable regular file gives 404.
void ServeFile(const Request& r, Response& w, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    WriteError(w, 404, kPageNotFound);
    return;
  }
  std::string data;
  if (!readWholeFile(path, data)) {
    WriteError(w, 404, kPageNotFound);
    return;
  }
  serveContent(r, w, path, data, st.st_mtime);
}

}  // namespace web
