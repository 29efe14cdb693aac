// The console's search of an organisation's documents: every word must appear in the address,
// the document's own title or the first heading of its Markdown. Titles and headings are not in
// the database; they follow from the file's bytes alone, so they are kept by its hash.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "service/doc_cache.h"
#include "service/file_store.h"

namespace service {

// The words of a search, case aside (ASCII); empty when it holds none.
std::vector<std::string> SearchWords(std::string_view q);

struct FoundDocument {
  db::PDFPageItem Item;
  std::string Title;    // the PDF's own title, when it has one
  std::string Heading;  // the first heading of its Markdown, when it has one
};

struct SearchPage {
  std::vector<FoundDocument> Documents;  // the page of q.Offset and q.Limit
  int64_t Total = 0;                     // documents matching, over all pages
};

class DocumentSearch {
 public:
  DocumentSearch(std::shared_ptr<db::DB> db, std::shared_ptr<FileStore> files, std::shared_ptr<DocCache> cache);

  // The documents of q.OrgID in q.Status that hold every word of q.Search.
  base::Result<SearchPage> Search(const db::PDFPageQuery& q);

 private:
  struct FileNames {
    std::string Title;
    std::string Heading;
    bool HeadingRead = false;
  };
  FoundDocument namesOf(const db::PDFSearchRow& row);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<FileStore> files_;
  std::shared_ptr<DocCache> cache_;
  std::mutex mu_;
  std::unordered_map<std::string, FileNames> byHash_;
};

}  // namespace service
