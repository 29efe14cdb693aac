// Filling: answers are written into a copy of the stored PDF, first by field name, then, for
// widgets that extraction could not name, by their exact position.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <tuple>

#include "base/field_types.h"
#include "base/foreign.h"
#include "base/fs.h"
#include "pdfprocessor/appearance.h"
#include "pdfprocessor/flatten.h"
#include "pdfprocessor/incremental.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"

namespace pdfprocessor {

namespace {

constexpr const char* kUnnamedPrefix = "__unnamed_";

constexpr const char* kErrNoFields = "no fields to fill";
constexpr const char* kErrReading = "reading PDF";
constexpr const char* kErrFillingNamed = "filling named fields";
constexpr const char* kErrRereading = "re-reading PDF for unnamed fields";
constexpr const char* kErrWriting = "writing PDF";
constexpr const char* kErrIncremental = "writing incremental update";

// Room in the output buffer for appearance streams and fonts beyond the file and the values.
constexpr size_t kOutputSlack = 1 << 20;

constexpr const char* kOff = "/Off";
constexpr const char* kYes = "/Yes";

// Field flag of a push button (bit 17): it has no value to set.
constexpr long long kFlagPushButton = 1LL << 16;
// Deeper field trees than this are taken as damaged.

bool isButtonType(const std::string& t) { return t == base::kFieldButton || t == base::kFieldRadio; }
bool isOnValue(const std::string& v) { return v == base::kCheckedValue || v == "Yes"; }

// Where an unnamed answer sits; equal only when all five members are exactly equal.
struct PosKey {
  int page;
  double x, y, w, h;
  bool operator<(const PosKey& o) const { return std::tie(page, x, y, w, h) < std::tie(o.page, o.x, o.y, o.w, o.h); }
};

struct PosEntry {
  std::string pType;
  const std::string* value;
  const std::string* shown;
  std::optional<bool> hidden;
  const std::string* label;
};

// A named answer; order is the answer's place in the list, so that a later one wins.
template <typename V>
struct NamedValue {
  size_t order;
  V value;
};

// Names an answered field with the caption people read, unless the form names it itself.
void addTooltip(QPDFObjectHandle field, const std::string& label) {
  if (label.empty() || field.hasKey("/TU")) return;
  field.replaceKey("/TU", QPDFObjectHandle::newUnicodeString(label));
}

std::string fieldType(QPDFObjectHandle node) {
  auto ft = detail::inheritedAttribute(node, "/FT");
  return ft.isName() ? ft.getName() : "";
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

// Page widgets by the field they name as /Parent: a widget missing from its parent's /Kids still
// shows that field.
using PageKidMap = std::map<QPDFObjGen, std::vector<QPDFObjectHandle>>;

PageKidMap pageKidsByParent(QPDF& pdf) {
  PageKidMap out;
  for (auto& page : pdf.getAllPages()) {
    for (auto& w : detail::pageWidgets(page)) {
      auto parent = w.getKey("/Parent");
      if (parent.isDictionary() && parent.isIndirect()) out[parent.getObjGen()].push_back(w);
    }
  }
  return out;
}

std::vector<QPDFObjectHandle> kidWidgets(QPDFObjectHandle field, const PageKidMap* pageKids = nullptr) {
  std::vector<QPDFObjectHandle> out;
  std::set<QPDFObjGen> seen;
  auto kids = field.getKey("/Kids");
  if (kids.isArray()) {
    for (auto& kid : kids.aitems()) {
      if (kid.isDictionary() && (!kid.isIndirect() || seen.insert(kid.getObjGen()).second)) out.push_back(kid);
    }
  }
  if (pageKids && field.isIndirect()) {
    if (auto it = pageKids->find(field.getObjGen()); it != pageKids->end()) {
      for (auto w : it->second) {
        if (seen.insert(w.getObjGen()).second && !w.hasKey("/Kids")) out.push_back(w);
      }
    }
  }
  return out;
}

bool sameObject(const QPDFObjectHandle& a, const QPDFObjectHandle& b) {
  return a.isIndirect() && b.isIndirect() && a.getObjGen() == b.getObjGen();
}

// Sets a button field to a state and every widget's /AS to match. The value lives on the field
// alone: a /V left on a nameless kid widget reads as a second value of the field to other tools.
void setButtonState(QPDFObjectHandle field, const std::vector<QPDFObjectHandle>& widgets, const std::string& state) {
  field.replaceKey("/V", QPDFObjectHandle::newName(state));
  for (auto w : widgets) {
    setAppearanceState(w, state);
    if (!sameObject(w, field) && !w.hasKey("/T")) w.removeKey("/V");
  }
}

// Field flag of a choice field that allows several selections (bit 22).
constexpr long long kFlagMultiSelect = 1LL << 21;

// The export value of one /Opt entry: the string itself, or the first of an [export display] pair.
std::optional<std::string> optionExport(QPDFObjectHandle o) {
  if (o.isString()) return o.getUTF8Value();
  if (o.isArray() && o.getArrayNItems() == 2 && o.getArrayItem(0).isString()) return o.getArrayItem(0).getUTF8Value();
  return std::nullopt;
}

// Sets a choice field's value with /I, the indices of the chosen options in ascending order: some
// viewers (pdf.js) show the options /I names rather than /V. A value that is no option (the text of
// an editable combo box) has no /I.
void setChoiceValue(QPDFObjectHandle field, const std::string& value) {
  field.replaceKey("/V", QPDFObjectHandle::newUnicodeString(value));
  auto opt = detail::inheritedAttribute(field, "/Opt");
  auto ff = detail::inheritedAttribute(field, "/Ff");
  bool multi = ff.isInteger() && (ff.getIntValue() & kFlagMultiSelect);
  std::vector<QPDFObjectHandle> chosen;
  if (opt.isArray()) {
    int n = opt.getArrayNItems();
    for (int i = 0; i < n && (multi || chosen.empty()); ++i) {
      if (optionExport(opt.getArrayItem(i)) == value) chosen.push_back(QPDFObjectHandle::newInteger(i));
    }
  }
  if (chosen.empty()) {
    field.removeKey("/I");
  } else {
    field.replaceKey("/I", QPDFObjectHandle::newArray(chosen));
  }
}

// Annotation flags: Hidden (bit 2), Print (bit 3), NoView (bit 6).
constexpr long long kAnnotHidden = 1LL << 1;
constexpr long long kAnnotPrint = 1LL << 2;
constexpr long long kAnnotNoView = 1LL << 5;

// What the form's display.hidden and display.visible do to a widget: hidden sets the Hidden flag;
// visible clears Hidden and NoView and makes it printed.
void setWidgetHidden(QPDFObjectHandle widget, bool hidden) {
  auto f = widget.getKey("/F");
  long long flags = f.isInteger() ? f.getIntValue() : 0;
  long long next = hidden ? (flags | kAnnotHidden) : ((flags & ~(kAnnotHidden | kAnnotNoView)) | kAnnotPrint);
  if (next != flags || !f.isInteger()) widget.replaceKey("/F", QPDFObjectHandle::newInteger(next));
}

// Sets a text or choice field's value where viewers read it. A kid widget's own /V and /I (left
// by some makers on nameless kids) are read before the field's by viewers, so they go; so does a
// rich-text value (/RV), which would keep showing the old text to viewers that honour it.
void setFieldValue(QPDFObjectHandle field, const std::vector<QPDFObjectHandle>& widgets, const std::string& ft,
                   const std::string& value) {
  if (ft == "/Ch") {
    setChoiceValue(field, value);
  } else {
    field.replaceKey("/V", QPDFObjectHandle::newUnicodeString(value));
  }
  field.removeKey("/RV");
  for (auto w : widgets) {
    if (sameObject(w, field) || w.hasKey("/T") || w.hasKey("/Kids")) continue;
    w.removeKey("/V");
    w.removeKey("/I");
    w.removeKey("/RV");
  }
}

// A terminal field and the widgets that show it (itself when field and widget are merged).
struct TerminalField {
  QPDFObjectHandle field;
  std::vector<QPDFObjectHandle> widgets;
};

void collectTerminalFields(QPDFObjectHandle node, int depth, std::set<QPDFObjGen>& seen, const PageKidMap& pageKids,
                           std::vector<TerminalField>& out) {
  if (!node.isDictionary() || depth > detail::kMaxFieldDepth) return;
  if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return;
  auto kids = kidWidgets(node, &pageKids);
  bool hasFieldKids = false;
  for (auto& kid : kids) hasFieldKids = hasFieldKids || kid.hasKey("/T") || kid.hasKey("/Kids");
  if (hasFieldKids) {
    for (auto& kid : kids) collectTerminalFields(kid, depth + 1, seen, pageKids, out);
    return;
  }
  if (kids.empty()) kids.push_back(node);
  out.push_back({node, std::move(kids)});
}

// Every terminal field of the form tree, then those reached only through a page's widgets.
std::vector<TerminalField> terminalFields(QPDF& pdf, const PageKidMap& pageKids) {
  std::vector<TerminalField> out;
  std::set<QPDFObjGen> seen;
  auto fields = pdf.getRoot().getKey("/AcroForm").getKeyIfDict("/Fields");
  if (fields.isArray()) {
    for (auto& f : fields.aitems()) collectTerminalFields(f, 0, seen, pageKids, out);
  }
  for (auto& page : pdf.getAllPages()) {
    for (auto& w : detail::pageWidgets(page)) {
      auto parent = detail::parentDictionary(w);
      bool ownField = detail::tryExtractName(w) || w.hasKey("/Kids") || !parent;
      collectTerminalFields(ownField ? w : *parent, 0, seen, pageKids, out);
    }
  }
  return out;
}

// A filled text or choice widget to draw: the field holding the value, the widget and the value
// (an answer's, or one kept in the fill's own list).
struct DrawJob {
  QPDFObjectHandle field;
  QPDFObjectHandle widget;
  const std::string* value;
};

// What a widget draws for an answer: its display text when it has one, else its value.
const std::string* shownText(const FillField& f) { return f.Display.empty() ? &f.Value : &f.Display; }

// Answers are referred to, not copied: a value may be most of a request's size.
struct FillTables {
  std::map<std::string, NamedValue<const FillField*>> text;
  std::map<std::string, NamedValue<bool>> checkBox;
  const std::vector<FillField>* answers = nullptr;  // by the order of a named value
  std::vector<const FillField*> unnamed;
};

// Table keys: an answer that carries its widget's reference is keyed by it, so that it reaches only
// that widget's field; one without is keyed by name. The prefix keeps the two kinds apart.
constexpr const char* kIdentKeyPrefix = "\x01ref ";

std::string identKey(const std::string& ident) { return kIdentKeyPrefix + ident; }

std::string widgetIdent(const QPDFObjectHandle& widget) {
  return fmt::format("{} {} R", widget.getObjectID(), widget.getGeneration());
}

FillTables sortFields(const std::vector<FillField>& fields) {
  FillTables t;
  t.answers = &fields;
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
      t.text[key] = {i, &f};
    }
  }
  return t;
}

// The latest answer for this terminal field: given for one of its widgets by reference, or naming
// it by its partial or its fully qualified name.
template <typename V>
const NamedValue<V>* findAnswer(const std::map<std::string, NamedValue<V>>& table, const TerminalField& tf,
                                const std::string& partial, const std::string& qualified) {
  const NamedValue<V>* best = nullptr;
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
void fillNamed(QPDF& pdf, const FillTables& t, const PageKidMap& pageKids, std::vector<DrawJob>& draw) {
  for (auto& tf : terminalFields(pdf, pageKids)) {
    std::string partial = detail::tryExtractName(tf.field).value_or("");
    std::string qualified = detail::fullyQualifiedName(tf.field);
    std::string ft = fieldType(tf.field);
    if (ft == "/Sig") continue;
    if (ft == "/Btn") {
      auto ff = detail::inheritedAttribute(tf.field, "/Ff");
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
      addTooltip(tf.field, (*t.answers)[answer->order].Label);
      continue;
    }
    const auto* answer = findAnswer(t.text, tf, partial, qualified);
    if (!answer) continue;
    // What QPDFFormFieldObjectHelper::setV writes into a text or choice field, without the
    // copies it makes on the way.
    setFieldValue(tf.field, tf.widgets, ft, answer->value->Value);
    for (const auto& w : tf.widgets) {
      if (answer->value->Hidden) setWidgetHidden(w, *answer->value->Hidden);
      draw.push_back({tf.field, w, shownText(*answer->value)});
    }
    addTooltip(tf.field, answer->value->Label);
  }
}

// Sets a nameless button widget found by position. A kid of a button field moves its parent's
// value and its siblings' /AS, since viewers show the field's value, not the widget's; the kid
// itself holds no value.
void setUnnamedButton(QPDFObjectHandle widget, bool on, const PageKidMap& pageKids) {
  auto onState = onStateOf(widget);
  auto parent = detail::parentDictionary(widget);
  bool kidOfButton = parent && fieldType(*parent) == "/Btn";
  if (!kidOfButton) {
    std::string state = on ? onState.value_or(kYes) : kOff;
    widget.replaceKey("/V", QPDFObjectHandle::newName(state));
    setAppearanceState(widget, state);
    return;
  }
  widget.removeKey("/V");
  auto siblings = kidWidgets(*parent, &pageKids);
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

void fillUnnamed(QPDF& pdf, const FillTables& t, const PageKidMap& pageKids, std::vector<DrawJob>& draw) {
  std::map<PosKey, PosEntry> positions;
  for (const auto* f : t.unnamed)
    positions[{f->Page, f->PosX, f->PosY, f->Width, f->Height}] = {f->Type, &f->Value, shownText(*f), f->Hidden,
                                                                   &f->Label};

  struct Hit {
    QPDFObjectHandle widget;
    const PosEntry* entry;
  };
  std::vector<Hit> hits;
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
      bool on = button && isOnValue(*h.entry->value);
      if ((round == 1) != on) continue;
      if (button) {
        setUnnamedButton(h.widget, on, pageKids);
        auto parent = detail::parentDictionary(h.widget);
        addTooltip(parent && fieldType(*parent) == "/Btn" ? *parent : h.widget, *h.entry->label);
      } else {
        addTooltip(h.widget, *h.entry->label);
        auto ft = fieldType(h.widget);
        setFieldValue(h.widget, {}, ft, *h.entry->value);
        if (h.entry->hidden) setWidgetHidden(h.widget, *h.entry->hidden);
        if (ft == "/Tx" || ft == "/Ch") draw.push_back({h.widget, h.widget, h.entry->shown});
      }
    }
  }
}

// A form flagged NeedAppearances has viewers redraw its fields over the stored appearances, and
// those that cannot draw a font or script then show nothing (poppler also drops the check marks of
// some forms). So on such a form every other text value is drawn by us too, and the flag is
// dropped unless a button is left without appearance states, which only a viewer could draw.
void settleNeedAppearances(QPDF& pdf, const PageKidMap& pageKids, std::vector<DrawJob>& draw,
                           std::deque<std::string>& values) {
  auto acroForm = pdf.getRoot().getKey("/AcroForm");
  if (!acroForm.isDictionary()) return;
  auto flag = acroForm.getKey("/NeedAppearances");
  if (!flag.isBool() || !flag.getBoolValue()) {
    acroForm.removeKey("/NeedAppearances");
    return;
  }
  std::set<QPDFObjGen> drawn;
  for (const auto& d : draw) drawn.insert(d.widget.getObjGen());
  bool viewerNeeded = false;
  for (auto& tf : terminalFields(pdf, pageKids)) {
    std::string ft = fieldType(tf.field);
    if (ft == "/Btn") {
      for (const auto& w : tf.widgets) viewerNeeded = viewerNeeded || !normalStates(w).isDictionary();
      continue;
    }
    if (ft != "/Tx" && ft != "/Ch") continue;
    std::vector<QPDFObjectHandle> undrawn;
    for (const auto& w : tf.widgets) {
      if (!w.isIndirect() || !drawn.count(w.getObjGen())) undrawn.push_back(w);
    }
    if (undrawn.empty()) continue;
    std::string value = QPDFFormFieldObjectHelper(tf.field).getValueAsString();
    if (value.empty()) continue;
    const std::string* kept = &values.emplace_back(std::move(value));
    for (const auto& w : undrawn) draw.push_back({tf.field, w, kept});
  }
  if (!viewerNeeded) acroForm.removeKey("/NeedAppearances");
}

// The filled copy no longer matches an XFA form or a usage-rights signature made for the blank one;
// viewers would show the stale XFA data or reject the changed document. An appended update keeps
// the usage rights: filling in is what they allow, and the signed bytes are untouched.
void dropStaleFormData(QPDF& pdf, bool keepRights) {
  auto root = pdf.getRoot();
  auto acroForm = root.getKey("/AcroForm");
  if (acroForm.isDictionary()) acroForm.removeKey("/XFA");
  if (keepRights) return;
  auto perms = root.getKey("/Perms");
  if (perms.isDictionary()) {
    perms.removeKey("/UR3");
    if (perms.getKeys().empty()) root.removeKey("/Perms");
  }
}

// Whether a signature field of the document holds a signature (its /V a signature dictionary).
bool hasSignedSignature(QPDF& pdf, const PageKidMap& pageKids) {
  for (auto& tf : terminalFields(pdf, pageKids)) {
    if (fieldType(tf.field) == "/Sig" && detail::inheritedAttribute(tf.field, "/V").isDictionary()) return true;
  }
  return false;
}

// Collects the written file straight into the string that becomes the reply.
class StringPipeline final : public Pipeline {
 public:
  explicit StringPipeline(std::string& out) : Pipeline("filled PDF", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override { out_.append(reinterpret_cast<const char*>(data), len); }
  void finish() override {}

 private:
  std::string& out_;
};

// expectedBytes sizes the output buffer up front (memory never written to costs nothing), so that a
// large file is not copied as its buffer grows.
base::Result<std::string> writePDF(QPDF& pdf, size_t expectedBytes) {
  std::string out;
  out.reserve(expectedBytes);
  StringPipeline sink(out);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&sink);
  // Unencrypted with an ID derived from the content: the same answers give the same bytes.
  writer.setPreserveEncryption(false);
  writer.setDeterministicID(true);
  writer.write();
  return out;
}

// Both passes: the fields found by name, then those found by position, each failure with the text
// of the step it belongs to.
base::Status setValues(QPDF& pdf, const FillTables& tables, const PageKidMap& pageKids, std::vector<DrawJob>& draw) {
  if (!tables.text.empty() || !tables.checkBox.empty()) {
    try {
      fillNamed(pdf, tables, pageKids, draw);
    } catch (const std::exception& e) {
      return base::Wrap(kErrFillingNamed, base::Foreign(e.what()));
    }
  }
  if (!tables.unnamed.empty()) {
    try {
      fillUnnamed(pdf, tables, pageKids, draw);
    } catch (const std::exception& e) {
      return base::Wrap(kErrRereading, base::Foreign(e.what()));
    }
  }
  return base::Ok();
}

// Lays out the appearance of every widget to draw. Laid out and stored in the document, the
// answers are not needed while it is written: they are freed here, and their size returned for
// the estimate of the output's size.
size_t drawAppearances(QPDF& pdf, std::vector<FillField>& fields, std::vector<DrawJob>& draw,
                       std::deque<std::string>& keptValues) {
  detail::AppearanceWriter appearances(pdf);
  for (const auto& job : draw) {
    try {
      appearances.Add(job.field, job.widget, *job.value);
    } catch (const std::exception&) {
      // A widget too damaged to lay out keeps the appearance it had; the value is still set.
    }
  }
  size_t valueBytes = 0;
  for (auto& f : fields) {
    valueBytes += f.Value.size();
    std::string().swap(f.Value);
    std::string().swap(f.Display);
  }
  draw.clear();
  keptValues.clear();
  appearances.Finish();
  return valueBytes;
}

}  // namespace

static base::Result<std::string> fillPDF(const std::string& pdfPath, std::vector<FillField> fields,
                                         const FillOptions& options);

base::Result<std::string> FillPDF(const std::string& pdfPath, std::vector<FillField> fields,
                                  const FillOptions& options) {
  // Held until the copy is written: the writer decodes what it rewrites.
  pdfstream::DecodeBudget budget;
  return budget.Bound(fillPDF(pdfPath, std::move(fields), options));
}

static base::Result<std::string> fillPDF(const std::string& pdfPath, std::vector<FillField> fields,
                                         const FillOptions& options) {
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
    return base::Wrap(parseContext, base::Foreign(e.what()));
  }

  std::vector<DrawJob> draw;
  PageKidMap pageKids;
  try {
    pageKids = pageKidsByParent(pdf);
  } catch (const std::exception& e) {
    return base::Wrap(parseContext, base::Foreign(e.what()));
  }
  bool incremental = options.Incremental;
  std::optional<detail::ObjectSnapshot> before;
  try {
    incremental = incremental || (!options.Flatten && hasSignedSignature(pdf, pageKids));
    if (incremental) before.emplace(pdf);
  } catch (const std::exception& e) {
    return base::Wrap(parseContext, base::Foreign(e.what()));
  }
  if (auto st = setValues(pdf, tables, pageKids, draw); !st) return std::unexpected(st.error());

  const char* writeContext = tables.unnamed.empty() ? kErrFillingNamed : kErrWriting;
  try {
    dropStaleFormData(pdf, incremental);
    std::deque<std::string> keptValues;
    settleNeedAppearances(pdf, pageKids, draw, keptValues);
    size_t valueBytes = drawAppearances(pdf, fields, draw, keptValues);
    if (options.Flatten) detail::FlattenForm(pdf);
    if (!incremental) {
      // A value is written at most four bytes a byte (UTF-16 in hexadecimal).
      return writePDF(pdf, bytes->size() + 4 * valueBytes + kOutputSlack);
    }
  } catch (const std::exception& e) {
    return base::Wrap(writeContext, base::Foreign(e.what()));
  }
  try {
    return detail::WriteIncrementalUpdate(pdf, *before, *bytes);
  } catch (const std::exception& e) {
    // Its own refusals (a lost cross-reference section, an unknown cipher) are plain words.
    if (options.Incremental) return base::Wrap(kErrIncremental, base::Error(e.what()));
  }
  // Chosen for a signature over a file whose update cannot be appended (its cross-reference
  // section is lost or its encryption unknown): the answers are still delivered, rewritten whole.
  try {
    dropStaleFormData(pdf, false);
    return writePDF(pdf, bytes->size() + kOutputSlack);
  } catch (const std::exception& e) {
    return base::Wrap(writeContext, base::Foreign(e.what()));
  }
}

}  // namespace pdfprocessor
