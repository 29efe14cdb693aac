#include "handlers/handlers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "handlers/public/fill_internal.h"
#include "models/models.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "service/download_slots.h"
#include "service/stored_document.h"

namespace handlers {

namespace {

constexpr const char* kFrontendIndex = "frontend/dist/index.html";

constexpr const char* kJSONType = "application/json";
// A URL that leads back to the service may only name one of its static files:
// anything else could make it fetch itself without end.
constexpr std::string_view kStaticTree = "/static/";

// A double as JSON text the way Go writes it: the shortest digits that read back
// exactly, plain for magnitudes from 1e-6 below 1e21 (612, 0.00005, -0),
// otherwise with an exponent of at least one digit (1e-7, 1e+21).
std::string numberText(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no infinities
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t e = sci.find('e');
    if (sci.compare(e, 3, "e-0") == 0) sci.erase(e + 2, 1);
    return sci;
  }
  // sci is [-]d[.ddd]e±xx: take the digits and the power of ten of the first one.
  std::string out = std::signbit(v) ? "-" : "";
  size_t start = out.size();
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = start; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = std::stoi(sci.substr(e + 1));
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else if (point > 0) {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  } else {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  }
  return out;
}
}  // namespace

Handler::Handler(const service::Services& services)
    : db_(services.Database), files_(services.Files), docCache_(services.Cache), intake_(services.Documents) {}

bool Handler::MayFetchOwnPath(const std::string& urlPath) {
  std::string path = web::DecodeURL(urlPath, false);
  return path.starts_with(kStaticTree) && web::CleanPath(path) == path;
}

// ---- /api/pdf ----

void Handler::PDF(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET", "POST"})) return;
  std::string url = web::QueryParam(r, "url");
  std::string idText = web::QueryParam(r, "id");
  if (!idText.empty()) {
    auto id = web::ParseIntText(idText);
    if (id.State != web::ParamState::Ok) {
      web::WriteError(w, 400, kInvalidID);
      return;
    }
    viewPDF(w, id.Value);
    return;
  }
  if (!url.empty()) {
    // Anyone may add a document of a registered host: a visitor's add, not the organisation's.
    addPDF(r, w, url, db::AddedBy::PublicVisitor());
    return;
  }
  web::WriteError(w, 400, "missing url or id parameter");
}

namespace {

// The answer to an add that made no document.
void writeAddFailed(Response& w, int status, const std::string& message) {
  models::AddPDFResponse resp;
  resp.Status = StatusText(models::DocStatus::Failed);
  resp.Error = message;
  web::WriteJSON(w, status, models::ToJSON(resp));
}

// The answer to an add whose document is being extracted.
void writeAddStarted(Response& w, int64_t id) {
  models::AddPDFResponse resp;
  resp.ID = id;
  resp.Status = StatusText(models::DocStatus::Processing);
  web::WriteJSON(w, 200, models::ToJSON(resp));
}

}  // namespace

void Handler::addPDF(const Request&, Response& w, const std::string& url, const db::AddedBy& by) {
  auto added = intake_->Add(url, by);
  if (!added) {
    writeAddFailed(w, web::StatusOf(added.error()), added.error().Message());
    // A busy origin is free again soon.
    if (added.error().Is(base::ErrorKind::Unavailable)) w.SetHeader("Retry-After", "1");
    return;
  }
  if (added->Started) {
    writeAddStarted(w, added->ID);
    return;
  }
  viewPDF(w, added->ID);
}

bool Handler::KeptView(const Request& r, Response& w) {
  if (r.method != "GET" && r.method != "POST") return false;
  auto id = web::ParseIntText(web::QueryParam(r, "id"));
  if (id.State != web::ParamState::Ok) return false;
  auto kept = views_.Get(id.Value, db_->DocumentVersion(id.Value));
  if (!kept) return false;
  w.status = 200;
  w.SetContent(*kept, kJSONType);
  return true;
}

void Handler::viewPDF(Response& w, int64_t id) {
  // Read before the row: a write meanwhile leaves what is kept below stale.
  uint64_t version = db_->DocumentVersion(id);
  if (auto kept = views_.Get(id, version)) {
    w.status = 200;
    w.SetContent(*kept, kJSONType);
    return;
  }
  auto pdf = db::GetPDF(*db_, id);
  if (!pdf) {
    if (!pdf.error().Is(base::ErrorKind::NotFound)) base::Logf("Error reading PDF {}: {}", id, pdf.error());
    web::WriteErrorOf(w, pdf.error());
    return;
  }
  models::ViewPDFResponse view;
  view.ID = pdf->ID;
  view.URL = pdf->URL;
  view.Status = pdf->Status;
  if (auto fields = db::GetFormFields(*db_, id)) {
    view.FormFields = *fields;
  } else {
    base::Logf("PDF {}: reading stored form fields failed: {}", id, fields.error());
  }
  view.PageCount = 0;
  view.CreatedAt = pdf->CreatedAt;
  web::WriteJSON(w, 200, models::ToJSON(view));
  // Documents still in work change soon: only finished ones are kept.
  if (pdf->Status == StatusText(models::DocStatus::Completed) || pdf->Status == StatusText(models::DocStatus::Failed))
    views_.Put(id, version, w.body);
}

namespace {

// Whether the client asked for a page for people (a browser's navigation sends text/html).
bool wantsHTML(const Request& r) {
  for (size_t i = 0;; ++i) {
    std::string accept = r.HeaderValue("Accept", i);
    if (accept.empty()) return false;
    if (accept.find("text/html") != std::string::npos) return true;
  }
}

}  // namespace

void Handler::ViewPage(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  // The page also opens a known document by its id (/pdf?id=N), e.g. after a reload.
  if (web::QueryParam(r, "url").empty() && web::QueryParam(r, "id").empty()) {
    // A person gets the app's page, which says what to do; other clients the plain error.
    if (!wantsHTML(r)) {
      web::WriteError(w, 400, "missing url parameter");
      return;
    }
    web::ServeFile(r, w, kFrontendIndex);
    if (w.status == 200 || w.status == -1) w.status = 400;
    return;
  }
  web::ServeFile(r, w, kFrontendIndex);
}

void Handler::Home(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET", "HEAD"})) return;
  web::ServeFile(r, w, kFrontendIndex);
}

void Handler::NotFound(const Request& r, Response& w) {
  if (r.method != "GET" || !wantsHTML(r)) {
    web::WriteError(w, 404, web::kPageNotFound);
    return;
  }
  web::ServeFile(r, w, kFrontendIndex);
  if (w.status == 200 || w.status == -1) w.status = 404;
}

void Handler::AddByURL(const Request& r, Response& w, const std::string& url, const db::AddedBy& by) {
  addPDF(r, w, url, by);
}

// ---- content endpoints ----

void Handler::Markdown(const Request& r, Response& w) { serveMarkdown(r, w); }

void Handler::ExtractContent(const Request& r, Response& w) { serveMarkdown(r, w); }

std::optional<models::PDF> Handler::requireDocument(const Request& r, Response& w) {
  auto id = web::ReadIntParam(r, "id");
  if (id.State == web::ParamState::Missing) {
    web::WriteError(w, 400, "missing id parameter");
    return std::nullopt;
  }
  if (id.State == web::ParamState::Invalid) {
    web::WriteError(w, 400, kInvalidID);
    return std::nullopt;
  }
  auto pdf = db::GetPDF(*db_, id.Value);
  if (!pdf) {
    if (!pdf.error().Is(base::ErrorKind::NotFound)) base::Logf("Error reading PDF {}: {}", id.Value, pdf.error());
    web::WriteErrorOf(w, pdf.error());
    return std::nullopt;
  }
  return std::move(*pdf);
}

SharedText Handler::markdownOf(const models::PDF& pdf, const StoredDocument& file, MarkdownChoice choice, Response& w) {
  // A document that failed is answered alike on every route, the fill's included, without reading it again.
  if (models::ParseStatus(pdf.Status) == models::DocStatus::Failed) {
    web::WriteError(w, 409, fmt::format(fmt::runtime(kNotReadyFormat), pdf.Status));
    return nullptr;
  }
  bool current = choice == MarkdownChoice::Current;
  if ((!current || !HasCustomMarkdown(pdf)) && !file.Exists()) {
    web::WriteError(w, 404, kStoredFileNotFound);
    return nullptr;
  }
  auto md = current ? file.CurrentMarkdown(pdf, *docCache_) : file.GeneratedMarkdown(*docCache_);
  if (!md) {
    base::Logf("PDF {}: content extraction failed: {}", pdf.ID, md.error());
    web::WriteError(w, 500, ExtractionFailedText(md.error()));
    return nullptr;
  }
  return std::move(*md);
}

void Handler::serveMarkdown(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  auto md = markdownOf(*pdf, StoredDocument(*files_, *pdf), MarkdownChoice::Generated, w);
  if (!md) return;
  w.status = 200;
  w.SetContent(*md, "text/plain; charset=utf-8");
}

void Handler::RenderForm(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  StoredDocument file(*files_, *pdf);
  SharedText markdown = markdownOf(*pdf, file, MarkdownChoice::Current, w);
  if (!markdown) return;
  // Rendered with the file's field types (absent when the fields cannot be read).
  auto html = docCache_->Form(file.CacheKey(), file.Path(), markdown);
  w.status = 200;
  w.SetContent(*html, "text/html; charset=utf-8");
}

void Handler::Metrics(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  w.status = 200;
  w.SetContent(MetricsText(docCache_->stats()), "text/plain; charset=utf-8");
}

// ---- routes and command line ----

void RegisterRoutes(web::Router& router, const std::shared_ptr<Handler>& h) {
  // The same handler answering only from the document cache: a document whose
  // parts are kept is served on the default lane, never behind extraction.
  auto quick = [h](void (Handler::*fn)(const Request&, Response&)) {
    return [h, fn](const Request& r, Response& w) {
      DocCache::CachedOnly cachedOnly;
      try {
        ((*h).*fn)(r, w);
        return true;
      } catch (const DocCache::NotCached&) {
        return false;
      }
    };
  };
  // Adding by URL waits on the origin: it runs on the download lane, so a slow
  // site delays only other adds. Extraction and filling run on the heavy lane,
  // so views, files and kept results stay answered while they work.
  router.Handle("/api/pdf", route(h, &Handler::PDF), [](const Request& r) {
    bool adds = web::QueryParam(r, "id").empty() && !web::QueryParam(r, "url").empty();
    return adds ? web::Lane::Downloads : web::Lane::Default;
  });
  // A finished document's kept view is answered by the connection's thread itself.
  router.AnswerAtOnce("/api/pdf", [h](const Request& r, Response& w) { return h->KeptView(r, w); });
  router.Handle("/api/pdf/fill", route(h, &Handler::FillPDF), web::Lane::Heavy);
  for (const auto& [path, fn] :
       std::initializer_list<std::pair<const char*, void (Handler::*)(const Request&, Response&)>>{
           {"/api/pdf/markdown", &Handler::Markdown},
           {"/api/pdf/form", &Handler::RenderForm},
           {"/api/pdf/extract", &Handler::ExtractContent},
           {"/api/pdf/fields", &Handler::Fields},
           {"/api/pdf/page", &Handler::PageImage},
           {"/api/pdf/info", &Handler::Info}}) {
    router.Handle(path, route(h, fn), web::Lane::Heavy, quick(fn));
  }
  router.Handle("/pdf", route(h, &Handler::ViewPage));
  router.Handle("/", route(h, &Handler::Home));
  router.Handle("/api/pdf/fill-fields", route(h, &Handler::FillFields), web::Lane::Heavy);
  router.Handle("/metrics", route(h, &Handler::Metrics));
}

int RunFieldsCommand(const std::string& pdfPath) {
  pdfprocessor::MapInputFiles(true);
  auto fields = pdfprocessor::ExtractFormFields(pdfPath);
  if (!fields) {
    std::cerr << fields.error().Message() << "\n";
    return 1;
  }
  auto details = pdfprocessor::ExtractFieldDetails(pdfPath, *fields);
  if (!details) {
    std::cerr << details.error().Message() << "\n";
    return 1;
  }
  std::string out;
  for (size_t i = 0; i < fields->size(); ++i) {
    const auto& f = (*fields)[i];
    // Written by hand so that the numbers keep their exact text.
    out += fmt::format(R"({{"name":{},"type":{},"pos_x":{},"pos_y":{},"width":{},"height":{},"page":{},"ident":{})",
                       base::ToJSONText(f.Name), base::ToJSONText(f.Type), numberText(f.PosX), numberText(f.PosY),
                       numberText(f.Width), numberText(f.Height), f.Page, base::ToJSONText(f.Ident));
    base::JSON logic = base::JSON::object();
    addLogicJSON(logic, (*details)[i].Logic);
    for (auto& [key, value] : logic.items())
      out += fmt::format(",{}:{}", base::ToJSONText(key), base::ToJSONText(value));
    out += "}\n";
  }
  std::cout << out << std::flush;
  return 0;
}

int RunMarkdownCommand(const std::string& pdfPath) {
  pdfprocessor::MapInputFiles(true);
  auto md = pdfcontent::ExtractPDFContent(pdfPath);
  if (!md) {
    std::cerr << md.error().Message() << "\n";
    return 1;
  }
  std::cout << *md << std::flush;
  return 0;
}

int RunDetectCommand(const std::string& pdfPath) {
  auto found = pdfcontent::DetectPageFields(pdfPath);
  if (!found) {
    std::cerr << found.error().Message() << "\n";
    return 1;
  }
  auto media = pagefields::FileMediaBoxes(pdfPath);
  if (!media) {
    std::cerr << media.error().Message() << "\n";
    return 1;
  }
  // Told from the media box's corner, as a printed page is measured.
  int page = 0;
  auto rect = [&](const pagefields::Rect& r) {
    double x = 0, y = 0;
    if (page >= 1 && static_cast<size_t>(page) <= media->size()) {
      x = (*media)[page - 1].X0;
      y = (*media)[page - 1].Y0;
    }
    return fmt::format("[{},{},{},{}]", numberText(r.X0 - x), numberText(r.Y0 - y), numberText(r.X1 - x),
                       numberText(r.Y1 - y));
  };
  std::string out = "[";
  for (size_t i = 0; i < found->size(); ++i) {
    const auto& f = (*found)[i];
    page = f.Page;
    const char* kind = pagefields::KindName(f.FieldKind);
    const char* type = f.FieldKind == pagefields::Kind::Text        ? "text"
                       : f.FieldKind == pagefields::Kind::Signature ? "signature"
                                                                    : "button";
    out +=
        fmt::format(R"({}{{"idx":{},"type":"{}","kind":"{}","page":{},"rect":{},"max_len":{},"multiline":{},"comb":{})",
                    i ? ",\n" : "", i, type, kind, f.Page, rect(f.Box), f.MaxLen, f.Multiline, f.Comb);
    if (!f.Options.empty()) {
      out += ",\"widgets\":[";
      for (size_t k = 0; k < f.Options.size(); ++k)
        out += fmt::format(R"({}{{"page":{},"rect":{}}})", k ? "," : "", f.Page, rect(f.Options[k]));
      out += "]";
    }
    out += ",\"detected\":true}";
  }
  std::cout << out << "]\n" << std::flush;
  return 0;
}

}  // namespace handlers
