/*
 * Searches an organisation's documents by listing their rows from the database and matching the
 * words in memory. Each row first gets its title and heading, from a cache keyed by content hash
 * or, on a miss, from the stored file; address, title and heading are then tested together. The
 * mutex guards only the cache and is released while a file is read, so searches of other documents
 * need not wait.
 */
#include "service/document_search.h"

#include <algorithm>

#include "htmlform/htmlform.h"
#include "models/models.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "service/stored_document.h"

namespace service {

namespace {

// A few strings per file; starting over beats tracking use at this size.
constexpr size_t kMaxFiles = 100000;

// Bytes outside A-Z pass unchanged, so UTF-8 text stays intact but "É" and "é" do not match.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::string> SearchWords(std::string_view q) {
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

DocumentSearch::DocumentSearch(std::shared_ptr<db::DB> db, std::shared_ptr<FileStore> files,
                               std::shared_ptr<DocCache> cache)
    : db_(std::move(db)), files_(std::move(files)), cache_(std::move(cache)) {}

FoundDocument DocumentSearch::namesOf(const db::PDFSearchRow& row) {
  FoundDocument found{row.Item, {}, {}};
  // Custom Markdown names the document as its form shows it; the generated one
  // is read only for a document whose fields were read.
  bool generated = row.MarkdownStart.empty() && row.Item.PDF.Status == models::StatusText(models::DocStatus::Completed);
  if (!row.MarkdownStart.empty()) found.Heading = htmlform::FirstHeading(row.MarkdownStart);
  std::optional<FileNames> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = byHash_.find(row.MD5Hash); it != byHash_.end()) cached = it->second;
  }
  // An entry cached before the generated heading was wanted has its title only; the file is then
  // read for the heading and the title kept.
  if (!cached || (generated && !cached->HeadingRead)) {
    StoredDocument file(*files_, row.MD5Hash);
    // Nothing is cached here, so a later search looks for the file again.
    if (!file.Exists()) return found;
    FileNames read = cached.value_or(FileNames{});
    if (!cached) {
      auto title = pdfprocessor::ReadDocumentTitle(file.Path());
      if (title) read.Title = pdfcontent::ReadableTitle(*title);
    }
    if (generated) {
      // A file whose Markdown cannot be made is found by its address and title.
      if (auto md = file.GeneratedMarkdown(*cache_)) read.Heading = htmlform::FirstHeading(**md);
      // Set even when no Markdown could be made, so that the attempt is not repeated on each
      // search while the entry lasts.
      read.HeadingRead = true;
    }
    {
      std::lock_guard lock(mu_);
      if (byHash_.size() >= kMaxFiles) byHash_.clear();
      byHash_[row.MD5Hash] = read;
    }
    cached = std::move(read);
  }
  found.Title = cached->Title;
  if (generated) found.Heading = cached->Heading;
  return found;
}

base::Result<SearchPage> DocumentSearch::Search(const db::PDFPageQuery& q) {
  auto rows = db::ListOrgPDFsForSearch(*db_, q.OrgID, q.Status, static_cast<int64_t>(htmlform::kHeadingSearchChars));
  if (!rows) return std::unexpected(rows.error());
  const auto words = SearchWords(q.Search);
  SearchPage page;
  for (const auto& row : *rows) {
    FoundDocument found = namesOf(row);
    // Words hold no newline, so none can match across the join of two parts.
    const std::string hay = asciiLower(row.Item.PDF.URL + "\n" + found.Title + "\n" + found.Heading);
    // A search without words matches every row.
    bool all = std::all_of(words.begin(), words.end(),
                           [&](const std::string& word) { return hay.find(word) != std::string::npos; });
    if (!all) continue;
    // Total counts each match, kept or not. With Offset 2, Limit 2 and five matches, the third and
    // fourth are kept and Total ends at 5.
    if (page.Total++ < q.Offset || static_cast<int64_t>(page.Documents.size()) >= q.Limit) continue;
    page.Documents.push_back(std::move(found));
  }
  return page;
}

}  // namespace service
