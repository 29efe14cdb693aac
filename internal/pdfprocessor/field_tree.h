// The field tree of an AcroForm: a widget's field, its full name and the attributes it inherits,
// walked one way for reading the fields and for filling them.
#pragma once

#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>

namespace pdfprocessor::detail {

// Deeper trees are cut here: a /Parent loop or a hostile file ends the walk.
inline constexpr int kMaxFieldDepth = 64;

// The node's /Parent when it is a dictionary.
std::optional<QPDFObjectHandle> parentDictionary(QPDFObjectHandle node);

// The partial names (/T) from the root down to node, joined by ".": "form.person.name".
std::string fullyQualifiedName(QPDFObjectHandle node);

// An inheritable field attribute: the node's own entry, else the nearest ancestor's; null when none.
QPDFObjectHandle inheritedAttribute(QPDFObjectHandle node, const std::string& key);

}  // namespace pdfprocessor::detail
