// Fillable stand-ins for printed forms. A stored PDF without form fields is read, shown and
// filled through a copy that holds the fields found on its pages as a real AcroForm
// (pdfprocessor::MakeFillableCopy), kept beside the stored files as derived/<md5>.pdf. The copy
// is made once, on first need, and is the same on every replica, since its bytes depend only on
// the stored file's.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace service {

// The folder of the copies, below the stored files' folder.
inline constexpr const char* kDerivedFolder = "derived";
// The reason a document fails when neither its AcroForm nor its pages give a field.
inline constexpr const char* kNoFieldsOnPages = "no form fields found on its pages";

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
