// Corrections of the boxes found on a printed form's pages, per document and versioned: a found
// box removed, a box drawn on a page added. Each change stores the document's whole set of
// corrections as a new version (BoxEdits), from which its fillable copy is derived again
// (DerivedForms::DeriveEdited), and the document's custom Markdown, when it has one, follows as a
// new Markdown version: a removed box's places leave it, an added box's placeholder goes where
// the generated Markdown puts it. Indexes never move, so stored texts and answers keep meaning
// the boxes they meant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "db/db.h"
#include "models/models.h"
#include "service/derived_forms.h"
#include "service/doc_cache.h"
#include "service/file_store.h"

namespace service {

inline constexpr std::string_view kOwnFieldsNotEditable =
    "this PDF has form fields of its own: only boxes found on a printed page can be corrected here";
inline constexpr std::string_view kBoxesChangedMeanwhile =
    "the boxes were changed meanwhile by someone else: reload them and try again";
inline constexpr std::string_view kBoxVersionNotFound = "box version not found";
// The smallest box that may be added, in points each way: a check square is seldom smaller.
inline constexpr double kMinBoxPoints = 4;

struct BoxVersionInfo {
  int64_t Version = 0;
  base::Time CreatedAt;
  size_t Added = 0;
  size_t Removed = 0;
};

struct BoxState {
  bool Editable = false;
  int64_t Found = 0;                     // boxes found on the pages: the indexes below it
  BoxEdits Edits;                        // the newest version (0 and empty: as found)
  std::vector<BoxVersionInfo> Versions;  // newest first
};

struct BoxChange {
  BoxEdits Edits;    // the version now in force
  int64_t Idx = -1;  // the box added or removed; -1 for a restore
  bool Unchanged = false;
  // The Markdown version the change added to the document's custom Markdown, when it did.
  std::optional<int64_t> MarkdownVersionID;
};

class BoxEditor {
 public:
  BoxEditor(std::shared_ptr<db::DB> database, std::shared_ptr<FileStore> files, std::shared_ptr<DocCache> cache);

  // Not editable (and nothing else) for a PDF with fields of its own; errors: the stored file is
  // gone (not found), the database.
  base::Result<BoxState> State(const models::PDF& pdf);
  // view: left, top, right, bottom of the box as parts of the drawn page (0 to 1, origin
  // top-left), as the fields list's `view`. kind: one of kAddedKinds.
  base::Result<BoxChange> Add(const models::PDF& pdf, int page, const std::array<double, 4>& view,
                              const std::string& kind);
  base::Result<BoxChange> Remove(const models::PDF& pdf, int64_t idx);
  // Makes the boxes as version (0: as found) had them, as a new version; a box added after it
  // is removed again, keeping its index.
  base::Result<BoxChange> Restore(const models::PDF& pdf, int64_t version);

 private:
  struct Context {
    std::string BaseCopy;
    int64_t Found = 0;
    BoxEdits Current;
  };
  base::Result<Context> context(const models::PDF& pdf);
  base::Result<BoxChange> store(const models::PDF& pdf, const Context& c, BoxEdits next, const std::set<int64_t>& gone,
                                const std::set<int64_t>& back);

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<FileStore> files_;
  std::shared_ptr<DocCache> cache_;
};

// The Markdown without any place of field idx (placeholder or shortcode).
std::string WithoutFieldPlaces(std::string_view markdown, int64_t idx);
// The Markdown with the placeholder of field idx added where generated (the Markdown generated
// with the field) puts it: beside the nearest field before it that markdown places, else before
// the nearest one after it, else at the end. Unchanged when markdown places the field already.
std::string WithFieldPlace(std::string_view markdown, std::string_view generated, int64_t idx);

}  // namespace service
