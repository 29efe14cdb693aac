// The full field list of a document: what a script or a form view needs to answer every widget,
// including the ones that the Markdown never places.
#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <sstream>

#include "pdfprocessor/pdfprocessor.h"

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
using calcOrder = std::map<QPDFObjGen, int>;

calcOrder calculationOrder(QPDF& pdf) {
  calcOrder out;
  auto co = pdf.getRoot().getKey("/AcroForm").getKeyIfDict("/CO");
  if (!co.isArray()) return out;
  int i = 0;
  for (auto& f : co.aitems()) {
    if (f.isIndirect()) out.emplace(f.getObjGen(), i);
    ++i;
  }
  return out;
}

FieldDetail detailOf(const FormFieldInfo& info, QPDFObjectHandle widget, const calcOrder& co) {
  FieldDetail d;
  d.Info = info;
  QPDFObjectHandle node = terminalFieldOf(widget);
  QPDFFormFieldObjectHelper field(node);
  std::string ft = field.getFieldType();
  int flags = field.getFlags();
  d.FullyQualifiedName = field.getFullyQualifiedName();
  d.Kind = kindOf(ft, flags);
  // /TU is not inheritable, but a nameless widget's tooltip is its field's.
  auto tu = widget.getKey("/TU");
  if (!tu.isString()) tu = node.getKey("/TU");
  if (tu.isString()) d.Tooltip = tu.getUTF8Value();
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
  return d;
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

base::Result<std::vector<FieldDetail>> ExtractFieldDetails(const std::string& pdfPath,
                                                           const std::vector<FormFieldInfo>& extracted) {
  bool ok = false;
  std::string bytes = readWholeFile(pdfPath, ok);
  if (!ok) return base::Wrap(kErrReading, base::Error(fmt::format("read {}", pdfPath)));
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  std::vector<FieldDetail> out;
  try {
    pdf.processMemoryFile(pdfPath.c_str(), bytes.data(), bytes.size());
    const calcOrder co = calculationOrder(pdf);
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
    // Fields already reachable through an extracted widget: another widget of theirs shows the same value.
    std::set<QPDFObjGen> reached;
    for (const auto& info : extracted) {
      auto it = widgetsByIdent.find(info.Ident);
      if (it == widgetsByIdent.end()) {
        FieldDetail d;
        d.Info = info;
        d.Kind = info.Type;
        out.push_back(std::move(d));
        continue;
      }
      out.push_back(detailOf(info, it->second, co));
      reached.insert(terminalFieldOf(it->second).getObjGen());
    }
    for (auto& [page, w] : allWidgets) {
      auto field = terminalFieldOf(w);
      if (!reached.insert(field.getObjGen()).second) continue;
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
      FieldDetail d = detailOf(info, w, co);
      d.Extracted = false;
      out.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    return base::Wrap(kErrReading, base::Error(e.what()));
  }
  return out;
}

}  // namespace pdfprocessor
