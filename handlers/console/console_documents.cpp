// The console's document list: one page at a time with a search, failed
// documents with their error and a retry, and adding a document by URL. A
// visitor's failed add is listed apart from the organisation's own failures.
#include "base/log.h"
#include "handlers/handlers.h"
#include "service/document_search.h"

namespace handlers {

namespace {

constexpr std::string_view kNotFailed = "only a failed document can be retried";
constexpr std::string_view kOtherDomain = "the address is not on a domain of this organisation";
constexpr std::string_view kBadStatus = "invalid status";

constexpr int64_t kPageSize = 50;
constexpr int64_t kMaxPageSize = 200;
constexpr std::string_view kStatuses[] = {"completed", "failed", "processing", db::kVisitorsView, "all"};
constexpr const char* kAddedByVisitor = "added_by_visitor";

// An optional non-negative integer parameter; nullopt after answering 400.
std::optional<int64_t> optionalCount(const Request& r, Response& w, const std::string& name, int64_t fallback) {
  auto p = web::ReadIntParam(r, name);
  if (p.State == web::ParamState::Missing) return fallback;
  if (p.State == web::ParamState::Invalid || p.Value < 0) {
    web::WriteJSONError(w, 400, "invalid " + name);
    return std::nullopt;
  }
  return p.Value;
}

// One document of a list: its record, and why it failed when it did.
base::JSON documentJSON(const db::PDFPageItem& item) {
  base::JSON d = models::ToJSON(item.PDF);
  if (!item.Error.empty()) d["error"] = item.Error;
  if (item.AddedByVisitor) d[kAddedByVisitor] = true;
  return d;
}

// A page of a list: its documents, how many match over all pages, and where the page is.
base::JSON pageJSON(base::JSON docs, int64_t total, const db::PDFPageQuery& q) {
  base::JSON out = base::JSON::object();
  out["documents"] = std::move(docs);
  out["total"] = total;
  out["offset"] = q.Offset;
  out["limit"] = q.Limit;
  return out;
}

}  // namespace

void ConsoleDocuments::ListDocuments(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"GET"});
  if (!user) return;
  auto orgID = web::ReadIntParam(r, "org_id");
  if (orgID.State != web::ParamState::Ok) {
    web::WriteJSONError(w, 400, orgID.State == web::ParamState::Missing ? "missing org_id" : "invalid org_id");
    return;
  }
  if (!sessions_->IsMember(user->ID, orgID.Value)) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return;
  }
  db::PDFPageQuery q;
  q.OrgID = orgID.Value;
  q.Search = web::QueryParam(r, "q");
  if (std::string status = web::QueryParam(r, "status"); !status.empty()) {
    if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses)) {
      web::WriteJSONError(w, 400, kBadStatus);
      return;
    }
    q.Status = status;
  }
  auto offset = optionalCount(r, w, "offset", 0);
  if (!offset) return;
  auto limit = optionalCount(r, w, "limit", kPageSize);
  if (!limit) return;
  q.Offset = *offset;
  q.Limit = std::clamp<int64_t>(*limit, 1, kMaxPageSize);
  if (!service::SearchWords(q.Search).empty()) {
    searchDocuments(q, w);
    return;
  }
  auto page = db::ListOrgPDFsPage(*db_, q);
  if (!page) {
    base::Logf("Error listing PDFs: {}", page.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  base::JSON docs = base::JSON::array();
  for (const auto& item : page->Items) docs.push_back(documentJSON(item));
  web::WriteJSON(w, 200, pageJSON(std::move(docs), page->Total, q));
}

// A search reads titles and headings, which the database does not hold: every
// document of the state is matched here, then the page is cut.
void ConsoleDocuments::searchDocuments(const db::PDFPageQuery& q, Response& w) {
  auto page = search_->Search(q);
  if (!page) {
    base::Logf("Error listing PDFs: {}", page.error());
    web::WriteJSONErrorOf(w, page.error());
    return;
  }
  base::JSON docs = base::JSON::array();
  for (const auto& found : page->Documents) {
    base::JSON d = documentJSON(found.Item);
    if (!found.Title.empty()) d["title"] = found.Title;
    if (!found.Heading.empty()) d["heading"] = found.Heading;
    docs.push_back(std::move(d));
  }
  web::WriteJSON(w, 200, pageJSON(std::move(docs), page->Total, q));
}

void ConsoleDocuments::GetDocument(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"GET"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  models::AdminPDF item;
  item.ID = pdf.ID;
  item.URL = pdf.URL;
  item.Status = pdf.Status;
  item.LLMStatus = pdf.LLMStatus;
  item.CreatedAt = pdf.CreatedAt;
  item.OrgID = *pdf.OrgID;
  base::JSON out = models::ToJSON(item);
  if (!pdf.Error.empty()) out["error"] = pdf.Error;
  auto by = db::GetPDFAddedBy(*db_, pdf.ID);
  if (!by) {
    base::Logf("Error reading who added PDF {}: {}", pdf.ID, by.error());
    web::WriteJSONErrorOf(w, by.error());
    return;
  }
  if (by->Visitor) out[kAddedByVisitor] = true;
  web::WriteJSON(w, 200, out);
}

void ConsoleDocuments::RetryDocument(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"POST"});
  if (!access) return;
  const models::User& user = access->first;
  const models::PDF& pdf = access->second;
  StoredDocument file(*files_, pdf);
  if (!file.Exists()) {
    web::WriteJSONError(w, 404, kStoredFileNotFound);
    return;
  }
  // Only from "failed", in one statement: two retries never run two extractions. Whoever added
  // it, the document is the retrying user's from now on.
  auto reset = db::RetryFailedPDF(*db_, pdf.ID, user.ID);
  if (!reset) {
    base::Logf("Error retrying PDF {}: {}", pdf.ID, reset.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  if (!*reset) {
    web::WriteJSONError(w, 409, kNotFailed);
    return;
  }
  base::Logf("PDF {}: processing retried from the console", pdf.ID);
  intake_->Retry(pdf.ID, file);
  web::WriteJSON(w, 200, base::JSON{{"id", pdf.ID}, {"status", "processing"}});
}

void ConsoleDocuments::AddDocument(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"POST"});
  if (!user) return;
  auto body = readJSONBody(r, w);
  if (!body) return;
  if (!body->is_object()) {
    web::WriteJSONError(w, 400, kInvalidJSON);
    return;
  }
  int64_t orgID = 0;
  std::string url;
  for (const auto& [k, v] : body->items()) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "org_id" && v.is_number_integer()) orgID = v.get<int64_t>();
    if (key == "url" && v.is_string()) url = v.get<std::string>();
  }
  if (orgID == 0 || url.empty()) {
    web::WriteJSONError(w, 400, "missing org_id or url");
    return;
  }
  if (!sessions_->IsMember(user->ID, orgID)) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return;
  }
  // The public intake takes any registered host; from the console the
  // document must land in the organisation it is added to.
  if (auto parsed = base::ParseURL(url)) {
    auto owner = db::ResolveOrgByDomain(*db_, parsed->Host);
    if (owner && *owner && **owner != orgID) {
      web::WriteJSONError(w, 400, kOtherDomain);
      return;
    }
  }
  public_->AddByURL(r, w, url, db::AddedBy::Staff(user->ID));
}

}  // namespace handlers
