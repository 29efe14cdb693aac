// Fillable stand-ins for printed forms. A stored PDF without form fields is read, shown and
// filled through a copy that holds the fields found on its pages as a real AcroForm
// (pdfprocessor::MakeFillableCopy), kept beside the stored files as derived/<md5>.pdf. The copy
// is made once, on first need, and is the same on every replica, since its bytes depend only on
// the stored file's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace service {

// The folder of the copies, below the stored files' folder.
inline constexpr const char* kDerivedFolder = "derived";
// The reason a document fails when neither its AcroForm nor its pages give a field.
inline constexpr const char* kNoFieldsOnPages = "no form fields found on its pages";

// A box a person drew on a page of a printed form, made a field after the found ones.
struct AddedBox {
  int64_t Idx = 0;               // its field index: the next free one when it was added
  int Page = 0;                  // from 1
  std::array<double, 4> Rect{};  // x1 y1 x2 y2, PDF user space, normalised
  std::string Kind;              // kAddedKinds
  bool operator==(const AddedBox&) const = default;
};
// What an added box may be: a line of text, a text of several lines, a check box.
inline constexpr const char* kAddedKinds[] = {"text", "textarea", "checkbox"};

// The corrections of one document's found boxes, as one version holds them whole. Indexes never
// move: a removed box keeps its index (its field stays in the copy, hidden, so it takes no place
// and no answer), and Added only grows, each box numbered on from the found ones.
struct BoxEdits {
  int64_t Version = 0;  // 0: the boxes as found
  std::vector<AddedBox> Added;
  std::set<int64_t> Removed;  // found or added
};
std::string BoxEditsJSON(const BoxEdits& edits);  // the version is the row's, not in the text
base::Result<BoxEdits> ParseBoxEdits(const std::string& json, int64_t version);

class DerivedForms {
 public:
  // What is known of a stored file in this process.
  enum class Form {
    Unknown,  // not looked at yet
    Own,      // it has form fields (or cannot be read): it is read as it is
    Derived,  // it has none and its copy holds the fields found on its pages
    None,     // it has none and its pages give none either
  };

  explicit DerivedForms(const std::string& pdfDir);

  // Where the copy of the file with this hash is kept, whether or not it exists.
  std::string CopyPath(const std::string& md5Hash) const;
  // What this process knows, without touching the disk.
  Form Known(const std::string& md5Hash) const;
  // Notes that the file has form fields of its own.
  void NoteOwn(const std::string& md5Hash);
  // For a file whose extraction found no form fields: makes its copy unless it is there (one
  // maker per hash at a time), and says whether the pages gave any field (None also when they
  // cannot be read). An error when the copy cannot be written.
  base::Result<Form> Derive(const std::string& md5Hash, const std::string& originalPath);
  // For a file not looked at yet: a copy already made answers at once; else its fields are read
  // and, when it has none, the copy is derived. A file that cannot be read counts as Own, not
  // remembered, so that it fails as it always did.
  Form Decide(const std::string& md5Hash, const std::string& originalPath);
  // Where the copy of one document whose boxes a person corrected is kept, per version of the
  // corrections: <md5>-<pdfID>-<version>.pdf beside the found-fields copy.
  std::string EditedCopyPath(const std::string& md5Hash, int64_t pdfID, int64_t version) const;
  // Makes that copy unless it is there (one maker per path at a time): the fields found on the
  // original's pages in the found-fields copy's order (baseCopyPath, made already) with the
  // removed ones hidden, then the added ones. The same edits give the same bytes.
  base::Result<std::string> DeriveEdited(const std::string& md5Hash, const std::string& originalPath,
                                         const std::string& baseCopyPath, int64_t pdfID, const BoxEdits& edits);
  // Removes the unfinished copies a stopped process left; call it before any copy is made.
  // Returns how many it removed.
  int RemoveUnfinished();

 private:
  void remember(const std::string& md5Hash, Form form);
  std::shared_ptr<std::mutex> lockOf(const std::string& md5Hash);

  std::string dir_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Form> known_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> making_;
};

}  // namespace service
