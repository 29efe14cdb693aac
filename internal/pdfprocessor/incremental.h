// Incremental updates: a changed document written as its original bytes followed by the objects
// that changed or were added and a cross-reference section pointing back to the original's. Used
// by filling, so that signatures over the original bytes stay valid.
#pragma once

#include <map>
#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>
#include <vector>

namespace pdfprocessor::detail {

// Every object of a document as it reads before a change; taken right after parsing.
class ObjectSnapshot {
 public:
  explicit ObjectSnapshot(QPDF& pdf);
  // For a change known to touch only the objects given and to add objects of its own: those are
  // taken as they read now, every other object already in the file counts as unchanged without
  // being read, and every object made after this counts as new.
  ObjectSnapshot(QPDF& pdf, const std::vector<QPDFObjectHandle>& touched);
  // Whether the object was there and reads the same (a stream by its dictionary).
  bool Unchanged(QPDFObjectHandle obj) const;

 private:
  std::map<QPDFObjGen, std::string> objects_;
  bool partial_ = false;
  int firstNew_ = 0;  // with partial_: the first object number made after the snapshot
};

// The original bytes followed by every object of pdf that is new or differs from before, and a
// cross-reference section of the kind the original's last one is (table or stream) with /Prev.
// Objects of an encrypted document are encrypted with its key. Throws std::runtime_error when the
// original's last cross-reference section cannot be found or its encryption is not one we write.
std::string WriteIncrementalUpdate(QPDF& pdf, const ObjectSnapshot& before, std::string_view original);

}  // namespace pdfprocessor::detail
