// Filling: answers are written into a copy of the stored PDF, first by field name, then, for
// widgets that extraction could not name, by their exact position.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <tuple>

#include "base/field_types.h"
#include "base/fs.h"
#include "pdfprocessor/pdfprocessor.h"

namespace pdfprocessor {

namespace {

constexpr const char* kUnnamedPrefix = "__unnamed_";

constexpr const char* kErrNoFields = "no fields to fill";
constexpr const char* kErrReading = "reading PDF";
constexpr const char* kErrFillingNamed = "filling named fields";
constexpr const char* kErrRereading = "re-reading PDF for unnamed fields";
constexpr const char* kErrWriting = "writing PDF";

constexpr const char* kOff = "/Off";
constexpr const char* kYes = "/Yes";

// Field flag of a push button (bit 17): it has no value to set.
constexpr long long kFlagPushButton = 1LL << 16;
// Deeper field trees than this are taken as damaged.
constexpr int kMaxFieldDepth = 64;

bool isButtonType(const std::string& t) { return t == base::kFieldButton || t == base::kFieldRadio; }
bool isOnValue(const std::string& v) { return v == "1" || v == "Yes"; }

// Where an unnamed answer sits; equal only when all five members are exactly equal.
struct posKey {
  int page;
  double x, y, w, h;
  bool operator<(const posKey& o) const { return std::tie(page, x, y, w, h) < std::tie(o.page, o.x, o.y, o.w, o.h); }
};

struct posEntry {
  std::string pType;
  std::string value;
};

// A named answer; order is the answer's place in the list, so that a later one wins.
template <typename V>
struct namedValue {
  size_t order;
  V value;
};

std::optional<QPDFObjectHandle> parentDictionary(QPDFObjectHandle node) {
  auto parent = node.getKey("/Parent");
  if (!parent.isDictionary()) return std::nullopt;
  return parent;
}

// An inheritable field attribute: the node's own entry, else the nearest ancestor's.
QPDFObjectHandle inherited(QPDFObjectHandle node, const std::string& key) {
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxFieldDepth; ++depth) {
    auto v = node.getKey(key);
    if (!v.isNull()) return v;
    auto parent = parentDictionary(node);
    if (!parent || (parent->isIndirect() && !seen.insert(parent->getObjGen()).second)) break;
    node = *parent;
  }
  return QPDFObjectHandle::newNull();
}

std::string fieldType(QPDFObjectHandle node) {
  auto ft = inherited(node, "/FT");
  return ft.isName() ? ft.getName() : "";
}

std::string fullyQualifiedName(QPDFObjectHandle node) {
  std::string out;
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxFieldDepth; ++depth) {
    if (auto name = detail::tryExtractName(node)) out = out.empty() ? *name : *name + "." + out;
    auto parent = parentDictionary(node);
    if (!parent || (parent->isIndirect() && !seen.insert(parent->getObjGen()).second)) break;
    node = *parent;
  }
  return out;
}

// The normal-appearance states of a widget, or null when it has none.
QPDFObjectHandle normalStates(QPDFObjectHandle widget) {
  auto n = widget.getKey("/AP").getKeyIfDict("/N");
  return n.isDictionary() ? n : QPDFObjectHandle::newNull();
}

// The widget's own on-state: the key of /AP /N other than /Off. Some forms carry a stray extra key
// there; the state that also has a down appearance is then the real one.
std::optional<std::string> onStateOf(QPDFObjectHandle widget) {
  auto n = normalStates(widget);
  if (n.isNull()) return std::nullopt;
  auto down = widget.getKey("/AP").getKeyIfDict("/D");
  std::optional<std::string> first;
  for (const auto& key : n.getKeys()) {
    if (key == kOff) continue;
    if (down.isDictionary() && down.hasKey(key)) return key;
    if (!first) first = key;
  }
  return first;
}

// /AS follows the field's value: that state where the widget has it, /Off where not.
void setAppearanceState(QPDFObjectHandle widget, const std::string& state) {
  auto n = normalStates(widget);
  if (n.isNull()) return;
  widget.replaceKey("/AS", QPDFObjectHandle::newName(n.hasKey(state) ? state : kOff));
}

std::vector<QPDFObjectHandle> kidWidgets(QPDFObjectHandle field) {
  std::vector<QPDFObjectHandle> out;
  auto kids = field.getKey("/Kids");
  if (!kids.isArray()) return out;
  for (auto& kid : kids.aitems()) {
    if (kid.isDictionary()) out.push_back(kid);
  }
  return out;
}

// Sets a button field to a state and every widget's /AS to match.
void setButtonState(QPDFObjectHandle field, const std::vector<QPDFObjectHandle>& widgets, const std::string& state) {
  field.replaceKey("/V", QPDFObjectHandle::newName(state));
  for (const auto& w : widgets) setAppearanceState(w, state);
}

// A terminal field and the widgets that show it (itself when field and widget are merged).
struct terminalField {
  QPDFObjectHandle field;
  std::vector<QPDFObjectHandle> widgets;
};

void collectTerminalFields(QPDFObjectHandle node, int depth, std::set<QPDFObjGen>& seen,
                           std::vector<terminalField>& out) {
  if (!node.isDictionary() || depth > kMaxFieldDepth) return;
  if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return;
  auto kids = kidWidgets(node);
  bool hasFieldKids = false;
  for (auto& kid : kids) hasFieldKids = hasFieldKids || kid.hasKey("/T") || kid.hasKey("/Kids");
  if (hasFieldKids) {
    for (auto& kid : kids) collectTerminalFields(kid, depth + 1, seen, out);
    return;
  }
  if (kids.empty()) kids.push_back(node);
  out.push_back({node, std::move(kids)});
}

// Every terminal field of the form tree, then those reached only through a page's widgets.
std::vector<terminalField> terminalFields(QPDF& pdf) {
  std::vector<terminalField> out;
  std::set<QPDFObjGen> seen;
  auto fields = pdf.getRoot().getKey("/AcroForm").getKeyIfDict("/Fields");
  if (fields.isArray()) {
    for (auto& f : fields.aitems()) collectTerminalFields(f, 0, seen, out);
  }
  for (auto& page : pdf.getAllPages()) {
    for (auto& w : detail::pageWidgets(page)) {
      auto parent = parentDictionary(w);
      bool ownField = detail::tryExtractName(w) || w.hasKey("/Kids") || !parent;
      collectTerminalFields(ownField ? w : *parent, 0, seen, out);
    }
  }
  return out;
}

// A filled text widget whose appearance must be redrawn: the field holding the value and the widget.
struct drawJob {
  QPDFObjectHandle field;
  QPDFObjectHandle widget;
};

// The font the field's /DA names, looked up in the form's default resources.
QPDFObjectHandle daFont(QPDFObjectHandle acroForm, const std::string& da) {
  std::istringstream in(da);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  std::string font;
  for (size_t i = 2; i < tokens.size(); ++i) {
    if (tokens[i] == "Tf" && tokens[i - 2].starts_with('/')) font = tokens[i - 2];
  }
  if (font.empty()) return QPDFObjectHandle::newNull();
  auto f = acroForm.getKeyIfDict("/DR").getKeyIfDict("/Font").getKeyIfDict(font);
  return f.isDictionary() ? f : QPDFObjectHandle::newNull();
}

// Whether qpdf's appearance drawing shows this value faithfully: it writes single-byte codes in the
// font's WinAnsi or MacRoman encoding (plain ASCII for any other), one line, so composite fonts,
// embedded subsets (glyphs may be missing), line breaks and characters outside the encoding are
// left to the viewer.
bool canDraw(QPDFObjectHandle acroForm, QPDFFormFieldObjectHelper& field, const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  auto font = daFont(acroForm, field.getDefaultAppearance());
  if (font.isNull()) return false;
  auto subtype = font.getKey("/Subtype");
  if (!subtype.isName() || subtype.getName() == "/Type0" || subtype.getName() == "/Type3") return false;
  auto base = font.getKey("/BaseFont");
  if (base.isName() && base.getName().size() > 7 && base.getName()[7] == '+') return false;
  std::string encoded;
  auto enc = font.getKey("/Encoding");
  if (enc.isName() && enc.getName() == "/WinAnsiEncoding") return QUtil::utf8_to_win_ansi(value, encoded);
  if (enc.isName() && enc.getName() == "/MacRomanEncoding") return QUtil::utf8_to_mac_roman(value, encoded);
  return QUtil::utf8_to_ascii(value, encoded);
}

// Replaces each filled widget's appearance: drawn afresh where the font can show the value (an old
// stream is dropped first, since qpdf keeps whatever it cannot recognise in it), otherwise removed
// so the viewer draws it. Returns whether any was left to the viewer.
bool redrawAppearances(QPDFObjectHandle acroForm, const std::vector<drawJob>& jobs) {
  bool leftToViewer = false;
  for (const auto& job : jobs) {
    QPDFObjectHandle widget = job.widget;
    widget.removeKey("/AP");
    QPDFFormFieldObjectHelper field(job.field);
    bool drawn = false;
    try {
      if (canDraw(acroForm, field, field.getValueAsString())) {
        QPDFAnnotationObjectHelper annotation(widget);
        field.generateAppearance(annotation);
        drawn = widget.getKey("/AP").getKeyIfDict("/N").isStream();
      }
    } catch (const std::exception&) {
      drawn = false;
    }
    if (!drawn) {
      widget.removeKey("/AP");
      leftToViewer = true;
    }
  }
  return leftToViewer;
}

struct fillTables {
  std::map<std::string, namedValue<std::string>> text;
  std::map<std::string, namedValue<bool>> checkBox;
  std::vector<const FillField*> unnamed;
};

// Table keys: an answer that carries its widget's reference is keyed by it, so that it reaches only
// that widget's field; one without is keyed by name. The prefix keeps the two kinds apart.
constexpr const char* kIdentKeyPrefix = "\x01ref ";

std::string identKey(const std::string& ident) { return kIdentKeyPrefix + ident; }

std::string widgetIdent(const QPDFObjectHandle& widget) {
  return fmt::format("{} {} R", widget.getObjectID(), widget.getGeneration());
}

fillTables sortFields(const std::vector<FillField>& fields) {
  fillTables t;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.Name.starts_with(kUnnamedPrefix)) {
      t.unnamed.push_back(&f);
      continue;
    }
    std::string key = f.Ident.empty() ? f.Name : identKey(f.Ident);
    if (isButtonType(f.Type)) {
      t.checkBox[key] = {i, isOnValue(f.Value)};
    } else {
      t.text[key] = {i, f.Value};
    }
  }
  return t;
}

// The latest answer for this terminal field: given for one of its widgets by reference, or naming
// it by its partial or its fully qualified name.
template <typename V>
const namedValue<V>* findAnswer(const std::map<std::string, namedValue<V>>& table, const terminalField& tf,
                                const std::string& partial, const std::string& qualified) {
  const namedValue<V>* best = nullptr;
  auto consider = [&](const std::string& key) {
    auto it = table.find(key);
    if (it != table.end() && (!best || it->second.order > best->order)) best = &it->second;
  };
  for (const auto* name : {&partial, &qualified}) {
    if (!name->empty()) consider(*name);
  }
  for (const auto& w : tf.widgets) {
    if (w.isIndirect()) consider(identKey(widgetIdent(w)));
  }
  return best;
}

// Writes the named answers into the terminal field of the answer's widget, or, for an answer given
// by name alone, into every terminal field of that name. Text goes to text and choice
// fields, on/off to check boxes and radio groups; signatures and push buttons are left alone, as
// are answers whose kind does not fit the field.
void fillNamed(QPDF& pdf, const fillTables& t, std::vector<drawJob>& draw) {
  for (auto& tf : terminalFields(pdf)) {
    std::string partial = detail::tryExtractName(tf.field).value_or("");
    std::string qualified = fullyQualifiedName(tf.field);
    std::string ft = fieldType(tf.field);
    if (ft == "/Sig") continue;
    if (ft == "/Btn") {
      auto ff = inherited(tf.field, "/Ff");
      if (ff.isInteger() && (ff.getIntValue() & kFlagPushButton)) continue;
      const auto* answer = findAnswer(t.checkBox, tf, partial, qualified);
      if (!answer) continue;
      std::string state = kOff;
      if (answer->value) {
        state = kYes;
        for (const auto& w : tf.widgets) {
          if (auto on = onStateOf(w)) {
            state = *on;
            break;
          }
        }
      }
      setButtonState(tf.field, tf.widgets, state);
      continue;
    }
    const auto* answer = findAnswer(t.text, tf, partial, qualified);
    if (!answer) continue;
    QPDFFormFieldObjectHelper(tf.field).setV(answer->value, false);
    for (const auto& w : tf.widgets) draw.push_back({tf.field, w});
  }
}

// Sets a nameless button widget found by position. A kid of a button field also moves its parent's
// value and its siblings' /AS, since viewers show the field's value, not the widget's.
void setUnnamedButton(QPDFObjectHandle widget, bool on) {
  auto onState = onStateOf(widget);
  auto parent = parentDictionary(widget);
  bool kidOfButton = parent && fieldType(*parent) == "/Btn";
  if (!kidOfButton) {
    std::string state = on ? onState.value_or(kYes) : kOff;
    widget.replaceKey("/V", QPDFObjectHandle::newName(state));
    setAppearanceState(widget, state);
    return;
  }
  widget.replaceKey("/V", QPDFObjectHandle::newName(on ? kYes : kOff));
  auto siblings = kidWidgets(*parent);
  if (on) {
    setButtonState(*parent, siblings, onState.value_or(kYes));
    return;
  }
  auto current = parent->getKey("/V");
  if (onState && current.isName() && current.getName() == *onState) {
    setButtonState(*parent, siblings, kOff);
  } else {
    setAppearanceState(widget, kOff);
  }
}

void fillUnnamed(QPDF& pdf, const fillTables& t, std::vector<drawJob>& draw) {
  std::map<posKey, posEntry> positions;
  for (const auto* f : t.unnamed) positions[{f->Page, f->PosX, f->PosY, f->Width, f->Height}] = {f->Type, f->Value};

  struct hit {
    QPDFObjectHandle widget;
    const posEntry* entry;
  };
  std::vector<hit> hits;
  const auto& pages = pdf.getAllPages();
  for (size_t i = 0; i < pages.size(); ++i) {
    for (auto& w : detail::pageWidgets(pages[i])) {
      try {
        if (w.getKeys().empty() || detail::tryExtractName(w)) continue;
        // A signature's /V is a signature dictionary; no answer may replace it.
        if (fieldType(w) == "/Sig") continue;
        auto r = detail::extractRect(w);
        if (!r) continue;
        auto it = positions.find({static_cast<int>(i) + 1, (*r)[0], (*r)[1], (*r)[2] - (*r)[0], (*r)[3] - (*r)[1]});
        if (it != positions.end()) hits.push_back({w, &it->second});
      } catch (const std::exception&) {
        // A widget qpdf cannot read is passed over, like one that is not there.
      }
    }
  }
  // Text and "off" first, then "on", so a radio kid answered on is not undone by a sibling's off,
  // whatever the order of the answers.
  for (int round = 0; round < 2; ++round) {
    for (auto& h : hits) {
      bool button = isButtonType(h.entry->pType);
      bool on = button && isOnValue(h.entry->value);
      if ((round == 1) != on) continue;
      if (button) {
        setUnnamedButton(h.widget, on);
      } else {
        h.widget.replaceKey("/V", QPDFObjectHandle::newUnicodeString(h.entry->value));
        if (auto ft = fieldType(h.widget); ft == "/Tx" || ft == "/Ch") draw.push_back({h.widget, h.widget});
      }
    }
  }
}

// The filled copy no longer matches an XFA form or a usage-rights signature made for the blank one;
// viewers would show the stale XFA data or reject the changed document.
void dropStaleFormData(QPDF& pdf) {
  auto root = pdf.getRoot();
  auto acroForm = root.getKey("/AcroForm");
  if (acroForm.isDictionary()) acroForm.removeKey("/XFA");
  auto perms = root.getKey("/Perms");
  if (perms.isDictionary()) {
    perms.removeKey("/UR3");
    if (perms.getKeys().empty()) root.removeKey("/Perms");
  }
}

base::Result<std::string> writePDF(QPDF& pdf) {
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // Unencrypted with an ID derived from the content: the same answers give the same bytes.
  writer.setPreserveEncryption(false);
  writer.setDeterministicID(true);
  writer.write();
  auto buf = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace

base::Result<std::string> FillPDF(const std::string& pdfPath, const std::vector<FillField>& fields) {
  if (fields.empty()) return base::Fail(kErrNoFields);
  auto tables = sortFields(fields);
  auto bytes = base::ReadFile(pdfPath);
  if (!bytes) return base::Wrap(kErrReading, bytes.error());

  // One parse serves both passes; each failure keeps the text of the step it belongs to.
  bool named = !tables.text.empty() || !tables.checkBox.empty();
  const char* parseContext = named ? kErrFillingNamed : kErrRereading;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processMemoryFile(pdfPath.c_str(), bytes->data(), bytes->size());
  } catch (const std::exception& e) {
    return base::Wrap(parseContext, base::Error(e.what()));
  }

  std::vector<drawJob> draw;
  if (named) {
    try {
      fillNamed(pdf, tables, draw);
    } catch (const std::exception& e) {
      return base::Wrap(kErrFillingNamed, base::Error(e.what()));
    }
  }
  if (!tables.unnamed.empty()) {
    try {
      fillUnnamed(pdf, tables, draw);
    } catch (const std::exception& e) {
      return base::Wrap(kErrRereading, base::Error(e.what()));
    }
  }

  const char* writeContext = tables.unnamed.empty() ? kErrFillingNamed : kErrWriting;
  try {
    dropStaleFormData(pdf);
    auto acroForm = pdf.getRoot().getKey("/AcroForm");
    if (redrawAppearances(acroForm, draw) && acroForm.isDictionary()) {
      acroForm.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
    }
    return writePDF(pdf);
  } catch (const std::exception& e) {
    return base::Wrap(writeContext, base::Error(e.what()));
  }
}

}  // namespace pdfprocessor
