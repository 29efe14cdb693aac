// GET /api/pdf/page: one page of a stored document as a PNG image, for the form's page view and
// the console. The image of a file, page and width never changes, so it is kept in the document
// cache and the browser may keep it for good.
#include <fmt/format.h>

#include <string>

#include "base/foreign.h"
#include "base/log.h"
#include "handlers/handlers.h"
#include "pdfcontent/pdfcontent.h"

namespace handlers {

namespace {

constexpr const char* kImmutable = "private, max-age=31536000, immutable";

// The integer parameter name, or nothing after answering 400 when it is missing or outside 1..max.
std::optional<int> requireIntParam(const Request& r, Response& w, const std::string& name, int64_t max) {
  auto p = web::ReadIntParam(r, name);
  if (p.State == web::ParamState::Missing) {
    web::WriteError(w, 400, fmt::format("missing {} parameter", name));
    return std::nullopt;
  }
  if (p.State == web::ParamState::Invalid || p.Value < 1 || p.Value > max) {
    web::WriteError(w, 400, fmt::format("invalid {}: must be a whole number from 1 to {}", name, max));
    return std::nullopt;
  }
  return static_cast<int>(p.Value);
}

// True when the request's If-None-Match names etag (or is "*").
bool matches(const Request& r, const std::string& etag) {
  std::string header = r.HeaderValue("If-None-Match");
  if (header.empty()) return false;
  if (header == "*") return true;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t comma = header.find(',', pos);
    std::string item = header.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    if (a != std::string::npos) {
      item = item.substr(a, b - a + 1);
      if (item.starts_with("W/")) item = item.substr(2);
      if (item == etag) return true;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

void Handler::PageImage(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  // Pages are numbered by int, as the field list numbers them.
  auto page = requireIntParam(r, w, "page", INT32_MAX);
  if (!page) return;
  auto width = requireIntParam(r, w, "width", pdfcontent::kMaxPageImageWidth);
  if (!width) return;
  if (pdf->Status == "failed") {
    web::WriteError(w, 409, fmt::format(fmt::runtime(kNotReadyFormat), pdf->Status));
    return;
  }
  StoredDocument file(*files_, *pdf);
  if (!file.Exists()) {
    web::WriteError(w, 404, kStoredFileNotFound);
    return;
  }
  const std::string etag = fmt::format("\"{}-{}-{}\"", pdf->MD5Hash, *page, *width);
  if (matches(r, etag)) {
    w.status = 304;
    w.SetHeader("ETag", etag);
    w.SetHeader("Cache-Control", kImmutable);
    return;
  }
  auto png = docCache_->PageImage(file.CacheKey(), file.Path(), *page, *width);
  if (!png) {
    base::Logf("PDF {}: page image failed: {}", pdf->ID, png.error());
    web::WriteError(w, 500, PublicErrorText("rendering page failed: " + base::PublicText(png.error())));
    return;
  }
  if (!*png) {
    web::WriteError(w, 404, fmt::format("page not found: {}", *page));
    return;
  }
  w.status = 200;
  w.SetHeader("ETag", etag);
  w.SetHeader("Cache-Control", kImmutable);
  w.SetContent(**png, "image/png");
}

}  // namespace handlers
