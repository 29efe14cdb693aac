// The full field list of a document: what a script or a form view needs to answer every widget,
// including the ones that the Markdown never places.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <sstream>

#include "base/foreign.h"
#include "base/strings.h"
#include "pdfprocessor/appearance.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"

namespace pdfprocessor {

namespace {

constexpr const char* kErrReading = "reading PDF";

// Field flags (PDF 32000-1, 12.7.3.1 and the tables of each field type), bit n as 1 << (n - 1).
constexpr int kFlagReadOnly = 1 << 0;
constexpr int kFlagRequired = 1 << 1;
constexpr int kFlagMultiline = 1 << 12;
constexpr int kFlagRadio = 1 << 15;
constexpr int kFlagPushButton = 1 << 16;
constexpr int kFlagCombo = 1 << 17;
constexpr int kFlagEdit = 1 << 18;
constexpr int kFlagComb = 1 << 24;
// The script text read when looking for fields that scripts unlock, and how far before a
// `.readonly =` the getField call it belongs to may stand.
constexpr size_t kMaxScriptText = 8 << 20;
constexpr size_t kUnlockReach = 400;

std::string objectText(QPDFObjectHandle o) {
  if (o.isString()) return o.getUTF8Value();
  if (o.isName()) return o.getName().substr(1);
  return "";
}

std::string identOf(const QPDFObjectHandle& o) { return fmt::format("{} {} R", o.getObjectID(), o.getGeneration()); }

// The node that holds the field's value: the widget itself when it carries a /T, else its parent.
QPDFObjectHandle terminalFieldOf(QPDFObjectHandle widget) {
  if (widget.hasKey("/T")) return widget;
  auto parent = widget.getKey("/Parent");
  return parent.isDictionary() ? parent : widget;
}

std::string kindOf(const std::string& ft, int flags) {
  if (ft == "/Btn") {
    if (flags & kFlagPushButton) return "pushbutton";
    return (flags & kFlagRadio) ? "radio" : "checkbox";
  }
  if (ft == "/Ch") return (flags & kFlagCombo) ? "combo" : "list";
  if (ft == "/Sig") return "signature";
  return "text";
}

std::string onStateOf(QPDFObjectHandle widget) {
  auto n = widget.getKey("/AP").getKeyIfDict("/N");
  if (!n.isDictionary()) return "";
  for (const auto& key : n.getKeys()) {
    if (key != "/Off") return key.substr(1);
  }
  return "";
}

std::vector<FieldDetail::Option> optionsOf(QPDFFormFieldObjectHelper& field) {
  std::vector<FieldDetail::Option> out;
  auto opt = field.getInheritableFieldValue("/Opt");
  if (!opt.isArray()) return out;
  for (auto& item : opt.aitems()) {
    if (item.isArray() && item.getArrayNItems() >= 2) {
      out.push_back({objectText(item.getArrayItem(0)), objectText(item.getArrayItem(1))});
    } else if (item.isString() || item.isName()) {
      std::string v = objectText(item);
      out.push_back({v, v});
    }
  }
  return out;
}

// Stands for an action that is not plain JavaScript; no recogniser accepts it.
constexpr const char* kUnreadableAction = "\x01";

// The JavaScript of an action: /JS as a text string or a stream. Nothing for another kind of action
// and for a chain (/Next), whose further steps we would not read.
std::optional<std::string> actionScript(QPDFObjectHandle action) {
  if (!action.isDictionary() || action.hasKey("/Next")) return std::nullopt;
  auto s = action.getKey("/S");
  if (!s.isName() || s.getName() != "/JavaScript") return std::nullopt;
  auto js = action.getKey("/JS");
  if (js.isString()) return js.getUTF8Value();
  if (!js.isStream()) return std::nullopt;
  std::string raw;
  try {
    auto buf = js.getStreamData(qpdf_dl_generalized);
    raw.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const std::exception&) {
    // A damaged script stream leaves the field's logic unknown, not its whole form unreadable.
    return std::nullopt;
  }
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFE && static_cast<unsigned char>(raw[1]) == 0xFF)
    return QUtil::utf16_to_utf8(raw);
  return QUtil::pdf_doc_to_utf8(raw);
}

// Every JavaScript action held in an object or in the dictionaries and arrays written inside it
// (a widget's /A and /AA, a name tree's values); indirect objects are visited on their own.
void collectScripts(QPDFObjectHandle o, std::string& out, int depth) {
  if (depth > 6 || out.size() > kMaxScriptText) return;
  if (o.isStream()) o = o.getDict();
  if (o.isArray()) {
    for (int i = 0; i < o.getArrayNItems(); ++i) {
      auto item = o.getArrayItem(i);
      if (!item.isIndirect()) collectScripts(item, out, depth + 1);
    }
    return;
  }
  if (!o.isDictionary()) return;
  if (auto js = actionScript(o)) {
    out += *js;
    out += '\n';
  }
  for (const auto& key : o.getKeys()) {
    auto v = o.getKey(key);
    if (!v.isIndirect() && (v.isDictionary() || v.isArray())) collectScripts(v, out, depth + 1);
  }
}

// The fields that some script of the document makes writable: those it reaches with
// getField("NAME") shortly before setting `.readonly` to anything but true (a parent's name
// reaches its kids). Forms lock a box this way until an answer elsewhere opens it.
std::vector<std::string> unlockedNames(QPDF& pdf) {
  std::string scripts;
  for (auto& o : pdf.getAllObjects()) collectScripts(o, scripts, 0);
  std::vector<std::string> out;
  if (scripts.find("readonly") == std::string::npos) return out;
  static const RE2 kGetField(R"(getField\(\s*["']([^"']+)["']\s*\))");
  static const RE2 kUnlock(R"(\.readonly\s*=\s*)");
  std::vector<std::pair<size_t, std::string>> reached;  // offset just past the call, name
  re2::StringPiece in(scripts);
  std::string name;
  while (RE2::FindAndConsume(&in, kGetField, &name)) reached.emplace_back(in.data() - scripts.data(), name);
  re2::StringPiece rest(scripts);
  while (RE2::FindAndConsume(&rest, kUnlock)) {
    size_t at = rest.data() - scripts.data();
    // Locking again (= true) unlocks nothing.
    if (rest.substr(0, 4) == "true") continue;
    for (const auto& [end, n] : reached) {
      if (end <= at && at - end <= kUnlockReach) out.push_back(n);
    }
  }
  return out;
}

bool unlockedBy(const std::vector<std::string>& names, const std::string& field) {
  for (const auto& n : names) {
    if (field == n || (field.size() > n.size() && base::StartsWith(field, n) && field[n.size()] == '.')) return true;
  }
  return false;
}

// The value scripts of a field: its own /AA, else (a kid widget) the terminal field's.
FieldScripts scriptsOf(QPDFObjectHandle node, QPDFObjectHandle widget) {
  FieldScripts out;
  for (auto holder : {node, widget}) {
    auto aa = holder.getKey("/AA");
    if (!aa.isDictionary()) continue;
    auto read = [&](const char* key, std::optional<std::string>& into) {
      if (into || !aa.hasKey(key)) return;
      // An action we cannot read still counts: the field has logic we do not know.
      into = actionScript(aa.getKey(key)).value_or(kUnreadableAction);
    };
    read("/F", out.Format);
    read("/K", out.Keystroke);
    read("/V", out.Validate);
    read("/C", out.Calculate);
  }
  return out;
}

// Places in the document's calculation order, by field object.
using CalcOrder = std::map<QPDFObjGen, int>;

CalcOrder calculationOrder(QPDF& pdf) {
  CalcOrder out;
  auto co = pdf.getRoot().getKey("/AcroForm").getKeyIfDict("/CO");
  if (!co.isArray()) return out;
  int i = 0;
  for (auto& f : co.aitems()) {
    if (f.isIndirect()) out.emplace(f.getObjGen(), i);
    ++i;
  }
  return out;
}

FieldDetail detailOf(const FormFieldInfo& info, QPDFObjectHandle widget, const CalcOrder& co,
                     detail::AppearanceWriter& layout) {
  FieldDetail d;
  d.Info = info;
  QPDFObjectHandle node = terminalFieldOf(widget);
  QPDFFormFieldObjectHelper field(node);
  std::string ft = field.getFieldType();
  int flags = field.getFlags();
  d.FullyQualifiedName = detail::fullyQualifiedName(node);
  d.Kind = kindOf(ft, flags);
  // /TU is not inheritable, but a nameless widget's tooltip is its field's.
  auto tu = widget.getKey("/TU");
  if (!tu.isString()) tu = node.getKey("/TU");
  if (tu.isString()) d.Tooltip = tu.getUTF8Value();
  auto detected = node.getKey(kDetectedKey);
  d.Detected = detected.isBool() && detected.getBoolValue();
  d.Required = flags & kFlagRequired;
  d.ReadOnly = flags & kFlagReadOnly;
  if (ft == "/Tx") {
    d.Multiline = flags & kFlagMultiline;
    auto maxLen = field.getInheritableFieldValue("/MaxLen");
    if (maxLen.isInteger() && maxLen.getIntValue() > 0 && maxLen.getIntValue() <= INT32_MAX) {
      d.MaxLen = static_cast<int>(maxLen.getIntValue());
      d.Comb = flags & kFlagComb;
    }
  }
  if (ft == "/Btn") d.OnState = onStateOf(widget);
  if (d.Kind == "pushbutton") {
    auto ca = widget.getKey("/MK").getKeyIfDict("/CA");
    if (ca.isString()) d.ButtonCaption = ca.getUTF8Value();
  }
  if (ft == "/Ch") {
    d.Options = optionsOf(field);
    d.Editable = (flags & kFlagCombo) && (flags & kFlagEdit);
  }
  d.CurrentValue = objectText(field.getInheritableFieldValue("/V"));
  if (ft == "/Tx" || ft == "/Ch") {
    std::optional<int> order;
    if (auto it = co.find(node.getObjGen()); node.isIndirect() && it != co.end()) order = it->second;
    d.Logic = RecogniseFieldLogic(scriptsOf(node, widget), order);
  }
  d.Helper = detail::hiddenWidget(widget) && !d.Logic.Visibility;
  if (ft == "/Tx") {
    try {
      if (auto room = layout.Room(node, widget)) {
        d.RoomLines = room->Lines;
        d.RoomChars = room->Chars;
      }
    } catch (const std::exception&) {
      // A widget too damaged to lay out has no room to report; its other attributes stand.
    }
  }
  return d;
}

// How a page is drawn: its media box and its turn in quarter turns clockwise.
struct PageFrame {
  double X0 = 0, Y0 = 0, X1 = 612, Y1 = 792;
  int Quarters = 0;
};

PageFrame frameOf(QPDFObjectHandle page) {
  PageFrame f;
  QPDFPageObjectHelper helper(page);
  auto box = helper.getMediaBox();
  if (box.isRectangle()) {
    auto r = box.getArrayAsRectangle();
    f.X0 = std::min(r.llx, r.urx);
    f.Y0 = std::min(r.lly, r.ury);
    f.X1 = std::max(r.llx, r.urx);
    f.Y1 = std::max(r.lly, r.ury);
  }
  auto rotate = helper.getAttribute("/Rotate", false);
  if (rotate.isInteger()) f.Quarters = static_cast<int>(((rotate.getIntValue() / 90) % 4 + 4) % 4);
  return f;
}

std::optional<FieldDetail::Place> placeOf(int page, const PageFrame& frame, QPDFObjectHandle widget) {
  auto r = detail::extractRect(widget);
  if (!r) return std::nullopt;
  FieldDetail::Place p;
  p.Page = page;
  p.Rect = {std::min((*r)[0], (*r)[2]), std::min((*r)[1], (*r)[3]), std::max((*r)[0], (*r)[2]),
            std::max((*r)[1], (*r)[3])};
  const double w = frame.X1 - frame.X0, h = frame.Y1 - frame.Y0;
  if (w <= 0 || h <= 0) return p;
  // Corners as parts of the unturned page from its top-left, then turned with the page.
  double left = (p.Rect[0] - frame.X0) / w, right = (p.Rect[2] - frame.X0) / w;
  double top = (frame.Y1 - p.Rect[3]) / h, bottom = (frame.Y1 - p.Rect[1]) / h;
  switch (frame.Quarters) {
    case 1:
      p.View = {1 - bottom, left, 1 - top, right};
      break;
    case 2:
      p.View = {1 - right, 1 - bottom, 1 - left, 1 - top};
      break;
    case 3:
      p.View = {top, 1 - right, bottom, 1 - left};
      break;
    default:
      p.View = {left, top, right, bottom};
  }
  return p;
}

// Fills Widgets of every entry: its own widget, then the widgets of its field that no entry
// stands for.
void addWidgetPlaces(std::vector<FieldDetail>& out, const std::vector<std::pair<int, QPDFObjectHandle>>& allWidgets,
                     const std::vector<PageFrame>& frames) {
  std::set<std::string> listed;
  for (const auto& d : out) listed.insert(d.Info.Ident);
  // Field and on-state -> the first entry of the field with that on-state.
  std::map<std::pair<QPDFObjGen, std::string>, size_t> firstEntry;
  std::map<std::string, size_t> entryOfIdent;
  for (size_t i = 0; i < out.size(); ++i) entryOfIdent.emplace(out[i].Info.Ident, i);
  for (const auto& [page, w] : allWidgets) {
    auto it = entryOfIdent.find(identOf(w));
    if (it == entryOfIdent.end()) continue;
    auto& d = out[it->second];
    if (d.Widgets.empty()) {
      if (auto p = placeOf(page, frames[page - 1], w)) d.Widgets.push_back(*p);
    }
    firstEntry.emplace(std::pair(terminalFieldOf(w).getObjGen(), d.OnState), it->second);
  }
  for (const auto& [page, w] : allWidgets) {
    if (listed.count(identOf(w))) continue;
    auto it = firstEntry.find(std::pair(terminalFieldOf(w).getObjGen(), onStateOf(w)));
    if (it == firstEntry.end()) continue;
    if (auto p = placeOf(page, frames[page - 1], w)) out[it->second].Widgets.push_back(*p);
  }
}

std::string readWholeFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return ss.str();
}

}  // namespace

base::Result<std::vector<FieldDetail>> ExtractFieldDetails(const std::string& pdfPath) {
  auto extracted = ExtractFormFields(pdfPath);
  if (!extracted) return std::unexpected(extracted.error());
  return ExtractFieldDetails(pdfPath, *extracted);
}

static base::Result<std::vector<FieldDetail>> extractFieldDetails(const std::string& pdfPath,
                                                                  const std::vector<FormFieldInfo>& extracted);

base::Result<std::vector<FieldDetail>> ExtractFieldDetails(const std::string& pdfPath,
                                                           const std::vector<FormFieldInfo>& extracted) {
  pdfstream::DecodeBudget budget;
  return budget.Bound(extractFieldDetails(pdfPath, extracted));
}

static base::Result<std::vector<FieldDetail>> extractFieldDetails(const std::string& pdfPath,
                                                                  const std::vector<FormFieldInfo>& extracted) {
  bool ok = false;
  std::string bytes = readWholeFile(pdfPath, ok);
  if (!ok) return base::Wrap(kErrReading, base::Error(fmt::format("read {}", pdfPath)));
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  std::vector<FieldDetail> out;
  try {
    pdf.processMemoryFile(pdfPath.c_str(), bytes.data(), bytes.size());
    const CalcOrder co = calculationOrder(pdf);
    // Lays text out as a fill would, to tell each text field's room; nothing it adds is written.
    detail::AppearanceWriter layout(pdf);
    std::map<std::string, QPDFObjectHandle> widgetsByIdent;
    std::vector<std::pair<int, QPDFObjectHandle>> allWidgets;  // page from 1, widget
    const auto& pages = pdf.getAllPages();
    for (size_t i = 0; i < pages.size(); ++i) {
      for (auto& w : detail::pageWidgets(pages[i])) {
        if (!w.isDictionary() || w.getKeys().empty()) continue;
        widgetsByIdent.emplace(identOf(w), w);
        allWidgets.emplace_back(static_cast<int>(i) + 1, w);
      }
    }
    // Fields already reachable through an extracted widget: another widget of theirs shows the
    // same value. A button's widgets of another on-state are other choices, listed on their own.
    std::set<std::pair<QPDFObjGen, std::string>> reached;
    for (const auto& info : extracted) {
      auto it = widgetsByIdent.find(info.Ident);
      if (it == widgetsByIdent.end()) {
        FieldDetail d;
        d.Info = info;
        d.Kind = info.Type;
        out.push_back(std::move(d));
        continue;
      }
      out.push_back(detailOf(info, it->second, co, layout));
      reached.emplace(terminalFieldOf(it->second).getObjGen(), onStateOf(it->second));
    }
    for (auto& [page, w] : allWidgets) {
      auto field = terminalFieldOf(w);
      if (!reached.emplace(field.getObjGen(), onStateOf(w)).second) continue;
      // Nameless widgets are always extracted; only named ones can be left out.
      auto name = detail::tryExtractName(field);
      if (!name) continue;
      FormFieldInfo info;
      info.Name = *name;
      std::string ft = QPDFFormFieldObjectHelper(field).getFieldType();
      info.Type = ft == "/Btn" ? "button" : ft == "/Ch" ? "choice" : ft == "/Sig" ? "signature" : "text";
      if (auto r = detail::extractRect(w)) {
        info.PosX = (*r)[0];
        info.PosY = (*r)[1];
        info.Width = (*r)[2] - (*r)[0];
        info.Height = (*r)[3] - (*r)[1];
      }
      info.Page = page;
      info.Ident = identOf(w);
      info.Hidden = detail::hiddenWidget(w);
      FieldDetail d = detailOf(info, w, co, layout);
      d.Extracted = false;
      out.push_back(std::move(d));
    }
    std::vector<PageFrame> frames;
    for (const auto& page : pages) frames.push_back(frameOf(page));
    addWidgetPlaces(out, allWidgets, frames);
    bool locked = false;
    for (const auto& d : out) locked = locked || d.ReadOnly;
    if (locked) {
      auto names = unlockedNames(pdf);
      for (auto& d : out) d.Unlockable = d.ReadOnly && unlockedBy(names, d.FullyQualifiedName);
    }
  } catch (const std::exception& e) {
    return base::Wrap(kErrReading, base::Foreign(e.what()));
  }
  return out;
}

static base::Result<std::array<double, 4>> pageRectOfView(const std::string& pdfPath, int page,
                                                          const std::array<double, 4>& view);

base::Result<std::array<double, 4>> PageRectOfView(const std::string& pdfPath, int page,
                                                   const std::array<double, 4>& view) {
  pdfstream::DecodeBudget budget;
  return budget.Bound(pageRectOfView(pdfPath, page, view));
}

static base::Result<std::array<double, 4>> pageRectOfView(const std::string& pdfPath, int page,
                                                          const std::array<double, 4>& view) {
  auto [a, b, c, d] = view;
  for (double v : view) {
    if (!std::isfinite(v) || v < 0 || v > 1) return base::Invalid("the box is not inside the page");
  }
  if (a >= c || b >= d) return base::Invalid("the box has no width or no height");
  PageFrame frame;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(pdfPath.c_str());
    const auto& pages = pdf.getAllPages();
    if (page < 1 || static_cast<size_t>(page) > pages.size()) {
      return base::Invalid(fmt::format("the document has no page {}", page));
    }
    frame = frameOf(pages[static_cast<size_t>(page) - 1]);
  } catch (const std::exception& e) {
    return base::Wrap("reading PDF", base::Foreign(e.what()));
  }
  // The corners as parts of the unturned page from its top-left: placeOf's turn undone.
  double left = a, top = b, right = c, bottom = d;
  switch (frame.Quarters) {
    case 1:
      left = b, right = d, top = 1 - c, bottom = 1 - a;
      break;
    case 2:
      left = 1 - c, right = 1 - a, top = 1 - d, bottom = 1 - b;
      break;
    case 3:
      left = 1 - d, right = 1 - b, top = a, bottom = c;
      break;
    default:
      break;
  }
  const double w = frame.X1 - frame.X0, h = frame.Y1 - frame.Y0;
  return std::array<double, 4>{frame.X0 + left * w, frame.Y1 - bottom * h, frame.X0 + right * w, frame.Y1 - top * h};
}

}  // namespace pdfprocessor
