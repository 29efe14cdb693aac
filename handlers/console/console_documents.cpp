// The console's document list: one page at a time with a search, failed
// documents with their error and a retry, and adding a document by URL.
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "handlers/handlers.h"
#include "pdfcontent/pdfcontent.h"
#include "service/download_slots.h"

namespace handlers {

namespace {

constexpr std::string_view kNotFailed = "only a failed document can be retried";
constexpr std::string_view kOtherDomain = "the address is not on a domain of this organisation";
constexpr std::string_view kBadStatus = "invalid status";

constexpr int64_t kPageSize = 50;
constexpr int64_t kMaxPageSize = 200;
constexpr const char* kStatuses[] = {"completed", "failed", "processing", "all"};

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

// What a search reads of a stored file besides its address: its own title and
// the first heading of the Markdown generated from it. Both follow from the
// file's bytes alone, so they are kept by its hash for the life of the process.
struct FileNames {
  std::string Title;
  std::string Heading;
  bool HeadingRead = false;
};

class FileNamesCache {
 public:
  std::optional<FileNames> Get(const std::string& md5) {
    std::lock_guard lock(mu_);
    auto it = byHash_.find(md5);
    if (it == byHash_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& md5, FileNames names) {
    std::lock_guard lock(mu_);
    // A few strings per file; starting over beats tracking use at this size.
    if (byHash_.size() >= kMaxFiles) byHash_.clear();
    byHash_[md5] = std::move(names);
  }

 private:
  static constexpr size_t kMaxFiles = 100000;
  std::mutex mu_;
  std::unordered_map<std::string, FileNames> byHash_;
};

FileNamesCache& fileNames() {
  static FileNamesCache cache;
  return cache;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The search's words, case aside; each must appear in the address, the title
// or the first heading.
std::vector<std::string> searchWords(std::string_view q) {
  std::vector<std::string> words;
  std::string word;
  for (char c : q) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(asciiLower(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(asciiLower(word));
  return words;
}

}  // namespace

ConsoleDocuments::SearchNames ConsoleDocuments::searchNames(const db::PDFSearchRow& row) {
  SearchNames names;
  // Custom Markdown names the document as its form shows it; the generated one
  // is read only for a document whose fields were read.
  bool generated = row.MarkdownStart.empty() && row.Item.PDF.Status == "completed";
  if (!row.MarkdownStart.empty()) names.Heading = htmlform::FirstHeading(row.MarkdownStart);
  auto cached = fileNames().Get(row.MD5Hash);
  if (!cached || (generated && !cached->HeadingRead)) {
    StoredDocument file(*files_, row.MD5Hash);
    if (!file.Exists()) return names;
    FileNames read = cached.value_or(FileNames{});
    if (!cached) {
      auto title = pdfprocessor::ReadDocumentTitle(file.Path());
      if (title) read.Title = pdfcontent::ReadableTitle(*title);
    }
    if (generated) {
      // A file whose Markdown cannot be made is found by its address and title.
      if (auto md = file.GeneratedMarkdown(*docCache_)) read.Heading = htmlform::FirstHeading(**md);
      read.HeadingRead = true;
    }
    fileNames().Put(row.MD5Hash, read);
    cached = std::move(read);
  }
  names.Title = cached->Title;
  if (generated) names.Heading = cached->Heading;
  return names;
}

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
  if (!searchWords(q.Search).empty()) {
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
  for (const auto& item : page->Items) {
    base::JSON d = models::ToJSON(item.PDF);
    if (!item.Error.empty()) d["error"] = item.Error;
    docs.push_back(std::move(d));
  }
  base::JSON out = base::JSON::object();
  out["documents"] = std::move(docs);
  out["total"] = page->Total;
  out["offset"] = q.Offset;
  out["limit"] = q.Limit;
  web::WriteJSON(w, 200, out);
}

// A search reads titles and headings, which the database does not hold: every
// document of the state is matched here, then the page is cut.
void ConsoleDocuments::searchDocuments(const db::PDFPageQuery& q, Response& w) {
  auto rows = db::ListOrgPDFsForSearch(*db_, q.OrgID, q.Status, static_cast<int64_t>(htmlform::kHeadingSearchChars));
  if (!rows) {
    base::Logf("Error listing PDFs: {}", rows.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  const auto words = searchWords(q.Search);
  base::JSON docs = base::JSON::array();
  int64_t total = 0;
  for (const auto& row : *rows) {
    SearchNames names = searchNames(row);
    const std::string hay = asciiLower(row.Item.PDF.URL + "\n" + names.Title + "\n" + names.Heading);
    bool all = std::all_of(words.begin(), words.end(),
                           [&](const std::string& word) { return hay.find(word) != std::string::npos; });
    if (!all) continue;
    if (total++ < q.Offset || static_cast<int64_t>(docs.size()) >= q.Limit) continue;
    base::JSON d = models::ToJSON(row.Item.PDF);
    if (!row.Item.Error.empty()) d["error"] = row.Item.Error;
    if (!names.Title.empty()) d["title"] = names.Title;
    if (!names.Heading.empty()) d["heading"] = names.Heading;
    docs.push_back(std::move(d));
  }
  base::JSON out = base::JSON::object();
  out["documents"] = std::move(docs);
  out["total"] = total;
  out["offset"] = q.Offset;
  out["limit"] = q.Limit;
  web::WriteJSON(w, 200, out);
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
  web::WriteJSON(w, 200, out);
}

void ConsoleDocuments::RetryDocument(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"POST"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  StoredDocument file(*files_, pdf);
  if (!file.Exists()) {
    web::WriteJSONError(w, 404, kStoredFileNotFound);
    return;
  }
  // Only from "failed", in one statement: two retries never run two extractions.
  auto reset = db::RetryFailedPDF(*db_, pdf.ID);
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
  public_->AddByURL(r, w, url);
}

}  // namespace handlers
