/*
 * Climbs /Parent links from a node of the form's field tree, either to build its dotted name or to
 * find the nearest entry under a key. Both walks end after kMaxFieldDepth nodes or when an
 * indirect parent comes up a second time.
 */
#include "pdfprocessor/field_tree.h"

#include <qpdf/QPDFObjGen.hh>
#include <set>

#include "pdfprocessor/pdfprocessor.h"

namespace pdfprocessor::detail {

std::optional<QPDFObjectHandle> parentDictionary(QPDFObjectHandle node) {
  auto parent = node.getKey("/Parent");
  if (!parent.isDictionary()) return std::nullopt;
  return parent;
}

std::string fullyQualifiedName(QPDFObjectHandle node) {
  std::string out;
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxFieldDepth; ++depth) {
    // The climb runs from leaf to root, so each ancestor's name goes in front: "name", then
    // "person.name". Nameless nodes add no dot.
    if (auto name = tryExtractName(node)) out = out.empty() ? *name : *name + "." + out;
    auto parent = parentDictionary(node);
    if (!parent || (parent->isIndirect() && !seen.insert(parent->getObjGen()).second)) break;
    node = *parent;
  }
  return out;
}

QPDFObjectHandle inheritedAttribute(QPDFObjectHandle node, const std::string& key) {
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxFieldDepth && node.isDictionary(); ++depth) {
    auto v = node.getKey(key);
    if (!v.isNull()) return v;
    auto parent = node.getKey("/Parent");
    if (!parent.isDictionary() || (parent.isIndirect() && !seen.insert(parent.getObjGen()).second)) break;
    node = parent;
  }
  return QPDFObjectHandle::newNull();
}

}  // namespace pdfprocessor::detail
