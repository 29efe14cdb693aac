// Incremental updates: a changed document written as its original bytes followed by the objects
// that changed or were added and a cross-reference section pointing back to the original's. Used
// by filling, so that signatures over the original bytes stay valid.
#pragma once

#include <map>
#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>

namespace pdfprocessor::detail {

// Every object of a document as it reads before a change; taken right after parsing.
class ObjectSnapshot {
 public:
  explicit ObjectSnapshot(QPDF& pdf);
  // Whether the object was there and reads the same (a stream by its dictionary).
  bool Unchanged(QPDFObjectHandle obj) const;

 private:
  std::map<QPDFObjGen, std::string> objects_;
};

// The original bytes followed by every object of pdf that is new or differs from before, and a
// cross-reference section of the kind the original's last one is (table or stream) with /Prev.
// Objects of an encrypted document are encrypted with its key. Throws std::runtime_error when the
// original's last cross-reference section cannot be found or its encryption is not one we write.
std::string WriteIncrementalUpdate(QPDF& pdf, const ObjectSnapshot& before, std::string_view original);

}  // namespace pdfprocessor::detail
