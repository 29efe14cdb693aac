// The console's document endpoints: organisations, their finished documents,
// reading and saving a document's Markdown with its versions, and the preview
// of the form it produces.
#include "base/log.h"
#include "handlers/handlers.h"
#include "htmlform/htmlform.h"
#include "pdfcontent/pdfcontent.h"
#include "service/markdown_check.h"

namespace handlers {

namespace {

// Serves the console's reading, checking, saving and previewing of a document's Markdown, along
// with the lists that lead to it. Handlers that take a document id start with RequireConsolePDF,
// which yields the user and the document or has already answered. Reading and previewing share
// currentMarkdown, which picks custom text over text generated from the stored file. Saving checks
// the text against the file's fields first, then replaces the live text and records a version.
constexpr std::string_view kVersionNotFound = "version not found";
constexpr const char* kSaved = "saved";
constexpr const char* kResetToDefault = "reset to default";
constexpr std::string_view kMarkdownRefused = "the Markdown was not saved";

// Reads the integer parameter name; nullopt after answering 400 "missing NAME"
// or "invalid NAME".
std::optional<int64_t> requireIntParam(const Request& r, Response& w, const std::string& name) {
  auto p = web::ReadIntParam(r, name);
  if (p.State == web::ParamState::Missing) {
    web::WriteJSONError(w, 400, "missing " + name);
    return std::nullopt;
  }
  if (p.State == web::ParamState::Invalid) {
    web::WriteJSONError(w, 400, "invalid " + name);
    return std::nullopt;
  }
  return p.Value;
}

}  // namespace

// The search and the box editor are built on the same database, file store and cache as this
// class, so all of them work on the same cached documents. The pointers for sessions and the
// public API are taken over by move.
ConsoleDocuments::ConsoleDocuments(const service::Services& services, std::shared_ptr<ConsoleSessions> sessions,
                                   std::shared_ptr<Handler> publicAPI, size_t maxNotes)
    : maxNotes_(maxNotes),
      db_(services.Database),
      sessions_(std::move(sessions)),
      docCache_(services.Cache),
      files_(services.Files),
      intake_(services.Documents),
      search_(std::make_shared<service::DocumentSearch>(services.Database, services.Files, services.Cache)),
      boxes_(std::make_shared<service::BoxEditor>(services.Database, services.Files, services.Cache)),
      public_(std::move(publicAPI)) {}

// Returns null after writing the error itself, so callers only return.
SharedText ConsoleDocuments::currentMarkdown(const models::PDF& pdf, const StoredDocument& file, Response& w) {
  // Only generated text needs the stored file: a document with custom Markdown can still be read
  // after its file is gone.
  if (!HasCustomMarkdown(pdf) && !file.Exists()) {
    web::WriteJSONError(w, 404, kStoredFileNotFound);
    return nullptr;
  }
  auto md = file.CurrentMarkdown(pdf, *docCache_);
  if (!md) {
    base::Logf("PDF {}: extraction failed: {}", pdf.ID, md.error());
    // The console is told only that it failed; the cause is in the log.
    web::WriteJSONError(w, 500, kExtractionFailed);
    return nullptr;
  }
  return std::move(*md);
}

void ConsoleDocuments::ListOrgs(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"GET"});
  if (!user) return;
  auto orgs = db::GetUserOrgs(*db_, user->ID);
  if (!orgs) {
    base::Logf("Error listing orgs: {}", orgs.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  // Created as an array, so a user without organisations gets [] and not null.
  base::JSON out = base::JSON::array();
  // Two layers: the result says whether the query worked, and the value inside it may still be
  // unset, which counts as an empty list.
  if (*orgs) {
    for (const auto& o : **orgs) out.push_back(base::JSON{{"id", o.ID}, {"name", o.Name}});
  }
  web::WriteJSON(w, 200, out);
}

void ConsoleDocuments::ListPDFs(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"GET"});
  if (!user) return;
  auto orgID = requireIntParam(r, w, "org_id");
  if (!orgID) return;
  // There is no document to check here, so membership is tested on the organisation itself. A
  // failed membership lookup also ends in 403.
  if (!sessions_->IsMember(user->ID, *orgID)) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return;
  }
  auto pdfs = db::ListOrgPDFs(*db_, *orgID);
  if (!pdfs) {
    base::Logf("Error listing PDFs: {}", pdfs.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  web::WriteJSON(w, 200, models::ToJSON(*pdfs));
}

void ConsoleDocuments::GetMarkdown(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"GET"});
  if (!access) return;
  // Refers into access, which must therefore live as long as pdf is used.
  const models::PDF& pdf = access->second;
  auto md = currentMarkdown(pdf, StoredDocument(*files_, pdf), w);
  if (!md) return;
  models::MarkdownResponse resp;
  resp.Markdown = *md;
  base::JSON out = models::ToJSON(resp);
  // Which text is live, so the console can mark its version.
  bool custom = HasCustomMarkdown(pdf);
  out["source"] = custom ? "custom" : "generated";
  if (custom) {
    // The live version is found by its text, not by a stored link. When the lookup fails or
    // nothing matches, version_id is left out and the Markdown is still returned.
    auto v = db::FindMarkdownVersionID(*db_, pdf.ID, *pdf.CustomMarkdown);
    if (!v) base::Logf("PDF {}: finding the live Markdown's version failed: {}", pdf.ID, v.error());
    if (v && *v) out["version_id"] = **v;
  }
  web::WriteJSON(w, 200, out);
}

void ConsoleDocuments::SaveMarkdown(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"POST"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  // The body is read only now, once the caller may touch the document.
  auto req = readJSONBody<models::MarkdownRequest>(r, w);
  if (!req) return;
  // Empty text is the request to go back to the generated Markdown. It skips the field check and
  // records no version.
  if (req->Markdown.empty()) {
    if (auto st = db::ClearCustomMarkdown(*db_, pdf.ID); !st) {
      base::Logf("Error clearing markdown: {}", st.error());
      web::WriteJSONError(w, 500, kInternalError);
      return;
    }
    web::WriteJSON(w, 200, base::JSON{{"status", kResetToDefault}});
    return;
  }
  // Fields of the stored file; when they cannot be read, the indexes are not checked against them.
  std::optional<size_t> fieldCount;
  if (StoredDocument file(*files_, pdf); file.Exists()) {
    // Any failure leaves fieldCount unset, which is different from 0: a count of 0 would say that
    // the file was read and has no fields.
    if (auto fields = docCache_->Fields(file.CacheKey(), file.Path())) fieldCount = (*fields)->size();
  }
  auto check = CheckMarkdownFields(req->Markdown, fieldCount, maxNotes_);
  // Problems refuse the whole save before anything is written, while warnings let it through and
  // are reported with the answer.
  if (!check.Problems.empty()) {
    base::JSON out = base::JSON::object();
    out["error"] = fmt::format("{}: {}", kMarkdownRefused, NotesText(check.Problems, check.MoreProblems));
    out["problems"] = NotesJSON(check.Problems);
    out["warnings"] = NotesJSON(check.Warnings);
    // Counted, not listed: the answer stays small whatever the text holds.
    if (check.MoreProblems > 0) out["more_problems"] = check.MoreProblems;
    if (check.MoreWarnings > 0) out["more_warnings"] = check.MoreWarnings;
    web::WriteJSON(w, 400, out);
    return;
  }
  // The live text is written first and its version second. If only the version fails, the save
  // still stands and is answered as saved, with the failure in the log.
  if (auto st = db::UpdateCustomMarkdown(*db_, pdf.ID, req->Markdown); !st) {
    base::Logf("Error saving markdown: {}", st.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  if (auto v = db::CreateMarkdownVersion(*db_, pdf.ID, req->Markdown); !v) {
    base::Logf("Error saving markdown version: {}", v.error());
  }
  base::JSON out = base::JSON::object();
  out["status"] = kSaved;
  // Left out when empty, so the presence of the key alone tells the console that there is
  // something to show.
  if (!check.Warnings.empty()) out["warnings"] = NotesJSON(check.Warnings);
  if (check.MoreWarnings > 0) out["more_warnings"] = check.MoreWarnings;
  web::WriteJSON(w, 200, out);
}

void ConsoleDocuments::ListMarkdownVersions(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"GET"});
  if (!access) return;
  auto versions = db::ListMarkdownVersions(*db_, access->second.ID);
  if (!versions) {
    base::Logf("Error listing markdown versions: {}", versions.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  web::WriteJSON(w, 200, models::ToJSON(*versions));
}

// The request names only a version, so the document to check access against is known only after
// the version has been loaded. That is why this starts with RequireConsole and calls
// RequirePDFAccessByID later.
void ConsoleDocuments::GetMarkdownVersion(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"GET"});
  if (!user) return;
  auto versionID = requireIntParam(r, w, "version_id");
  if (!versionID) return;
  auto version = db::GetMarkdownVersion(*db_, *versionID);
  // Failure of the query is a 500; a query that worked but found nothing is handled separately
  // below.
  if (!version) {
    base::Logf("Error getting markdown version: {}", version.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  // Existence first: an unknown id is 404, another organisation's version 403.
  if (!*version) {
    web::WriteJSONError(w, 404, kVersionNotFound);
    return;
  }
  if (!sessions_->RequirePDFAccessByID(*user, (*version)->PDFID)) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return;
  }
  web::WriteJSON(w, 200, models::ToJSON(**version));
}

void ConsoleDocuments::PreviewForm(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"GET"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  // Kept in a variable because it is needed twice: for the Markdown and for the cache key and path
  // given to Form.
  StoredDocument file(*files_, pdf);
  auto md = currentMarkdown(pdf, file, w);
  if (!md) return;
  // Rendered with the file's field types, absent when its fields cannot be read.
  auto html = docCache_->Form(file.CacheKey(), file.Path(), md);
  web::WriteJSON(w, 200, base::JSON{{"html", *html}});
}

}  // namespace handlers
