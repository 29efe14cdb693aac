// Appearance streams of filled text and choice widgets, drawn by us rather than left to viewers.
// Used by filling only; see appearance.cpp for the layout rules.
#pragma once

#include <memory>
#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>

class QPDF;

namespace pdfprocessor::detail {

// An inheritable field attribute: the node's own entry, else the nearest ancestor's; null when none.
QPDFObjectHandle inheritedAttribute(QPDFObjectHandle node, const std::string& key);

// What a text widget holds at its font size: whole lines, and characters of ordinary text a line
// (a comb: its cells). An automatic size is taken at the smallest size the fill draws.
struct TextRoom {
  int Lines = 1;
  int Chars = 0;
  double Size = 0;
};

// Collects the widgets of one fill and writes their normal appearances. Add lays a value out
// (fonts are chosen and text shaped there); Finish embeds one subset per Unicode font used and
// writes every /AP /N stream. A writer serves one document and one thread.
class AppearanceWriter {
 public:
  explicit AppearanceWriter(QPDF& pdf);
  ~AppearanceWriter();
  AppearanceWriter(const AppearanceWriter&) = delete;
  AppearanceWriter& operator=(const AppearanceWriter&) = delete;

  // Plans the appearance of widget showing value for field (the terminal field holding /DA, /Q,
  // /Ff and /MaxLen; the widget itself when they are merged). False when the widget has no
  // usable rectangle; its old appearance is then left alone.
  bool Add(QPDFObjectHandle field, QPDFObjectHandle widget, const std::string& value);

  // Embeds the fonts and replaces each planned widget's /AP with a single /N stream.
  void Finish();

  // The room of a text widget as it would be laid out; nothing without a usable rectangle. May
  // add a missing /DA font to the form's /DR, as Add does.
  std::optional<TextRoom> Room(QPDFObjectHandle field, QPDFObjectHandle widget);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pdfprocessor::detail
