// AcroForm field extraction: one entry per widget annotation, page by page.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <string_view>

#include "base/field_types.h"
#include "base/foreign.h"
#include "base/fs.h"
#include "pdfprocessor/limits.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"

namespace pdfprocessor {

namespace {

// qpdf makes its default logger on first use without a lock; two extractions
// starting together raced on it. Made here, before any thread starts.
[[maybe_unused]] const std::shared_ptr<QPDFLogger> kQPDFDefaultLogger = QPDFLogger::defaultLogger();

std::atomic<bool> mapInputFiles{false};

constexpr const char* kUnnamedPrefix = "__unnamed_";
constexpr const char* kUnnamedFormat = "__unnamed_{}";

constexpr const char* kErrOpening = "opening PDF";
constexpr const char* kErrReading = "reading PDF";
constexpr const char* kErrFormFields = "getting form fields array";
constexpr const char* kErrNoAcroForm = "no AcroForm in PDF catalog";
constexpr const char* kErrAcroFormNotRef = "AcroForm is not an indirect reference";
constexpr const char* kErrDerefAcroForm = "dereferencing AcroForm";
constexpr const char* kErrNoFields = "no Fields array in AcroForm";
constexpr const char* kErrDerefFields = "dereferencing Fields array";
constexpr const char* kErrNoFormFields = "no form fields found in PDF";

std::string identOf(QPDFObjectHandle& obj) { return fmt::format("{} {} R", obj.getObjectID(), obj.getGeneration()); }

// Resolves an indirect reference to a dictionary; a reference to a missing object or to anything
// else is an error.
base::Result<QPDFObjectHandle> resolveDictionary(QPDFObjectHandle ref) {
  if (!ref.isDictionary()) return base::Failf("object {} is not a dictionary", identOf(ref));
  return ref;
}

// A /Parent counts only as an indirect reference to a non-empty dictionary.
std::optional<QPDFObjectHandle> parentOf(QPDFObjectHandle dict) {
  auto parent = dict.getKey("/Parent");
  if (!parent.isIndirect()) return std::nullopt;
  if (!parent.isDictionary() || parent.getKeys().empty()) return std::nullopt;
  return parent;
}

// The /AcroForm check: the form must exist and carry a /Fields array. Fields themselves are found
// through the pages' widgets.
base::Status formFieldsArray(QPDF& pdf) {
  QPDFObjectHandle root;
  try {
    root = pdf.getRoot();
  } catch (const std::exception& e) {
    return std::unexpected(base::Foreign(e.what()));
  }
  auto acroForm = root.getKey("/AcroForm");
  if (acroForm.isNull()) return base::NotFound(kErrNoAcroForm);
  QPDFObjectHandle form;
  if (acroForm.isIndirect()) {
    auto resolved = resolveDictionary(acroForm);
    if (!resolved) return base::Wrap(kErrDerefAcroForm, resolved.error());
    form = *resolved;
  } else if (acroForm.isDictionary()) {
    // OpenOffice and LibreOffice write the form dictionary directly into the catalog.
    form = acroForm;
  } else {
    return base::Fail(kErrAcroFormNotRef);
  }
  auto fields = form.getKey("/Fields");
  if (fields.isNull()) return base::NotFound(kErrNoFields);
  if (!fields.isArray()) {
    return base::Wrap(kErrDerefFields, base::Error(fmt::format("{} is not an array", fields.unparse())));
  }
  return base::Ok();
}

std::string mapFieldType(const std::string& ft) {
  if (ft == "/Ch") return base::kFieldChoice;
  if (ft == "/Btn") return base::kFieldButton;
  if (ft == "/Sig") return base::kFieldSignature;
  return base::kFieldText;
}

std::string extractFieldType(QPDFObjectHandle widget) {
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle node = widget;
  while (true) {
    auto ft = node.getKey("/FT");
    if (ft.isName()) return mapFieldType(ft.getName());
    auto parent = parentOf(node);
    if (!parent || !seen.insert(parent->getObjGen()).second) return base::kFieldText;
    node = *parent;
  }
}

// The widget's own name, else the first named ancestor's, except that the kids of a named button
// field stay nameless: they are told apart by position when filling.
std::optional<std::string> extractFieldName(QPDFObjectHandle widget) {
  if (auto own = detail::tryExtractName(widget)) return own;
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle node = widget;
  while (auto parent = parentOf(node)) {
    if (!seen.insert(parent->getObjGen()).second) return std::nullopt;
    node = *parent;
    if (auto name = detail::tryExtractName(node)) {
      auto ft = node.getKey("/FT");
      if (ft.isName() && ft.getName() == "/Btn") return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

FormFieldInfo fieldInfoFromWidget(QPDFObjectHandle ref, QPDFObjectHandle widget, int page, int& unnamedCounter) {
  FormFieldInfo info;
  info.Ident = identOf(ref);
  if (auto name = extractFieldName(widget)) {
    info.Name = *name;
  } else {
    info.Name = fmt::format(kUnnamedFormat, ++unnamedCounter);
  }
  info.Type = extractFieldType(widget);
  if (auto r = detail::extractRect(widget)) {
    info.PosX = (*r)[0];
    info.PosY = (*r)[1];
    info.Width = (*r)[2] - (*r)[0];
    info.Height = (*r)[3] - (*r)[1];
  }
  info.Page = page;
  info.Hidden = detail::hiddenWidget(widget);
  return info;
}

std::vector<FormFieldInfo> extractPageFields(QPDFObjectHandle page, int pageNumber, int& unnamedCounter) {
  std::vector<FormFieldInfo> out;
  std::set<std::string> seenNames;
  std::set<std::string> seenRefs;
  for (auto& ref : detail::pageWidgets(page)) {
    if (!ref.isDictionary() || ref.getKeys().empty()) continue;
    auto info = fieldInfoFromWidget(ref, ref, pageNumber, unnamedCounter);
    if (info.Name.starts_with(kUnnamedPrefix)) {
      if (!seenRefs.insert(info.Ident).second) continue;
    } else if (!seenNames.insert(info.Name).second) {
      continue;
    }
    out.push_back(std::move(info));
  }
  return out;
}

double numberOf(QPDFObjectHandle item) {
  if (item.isInteger()) return static_cast<double>(item.getIntValue());
  if (!item.isReal()) return 0;
  // Parsed here rather than with strtod so that the locale cannot change the digits' meaning.
  std::string text = item.getRealValue();
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) v = item.getNumericValue();
  // A real beyond the range of a double is no usable coordinate: an infinity would turn the width
  // into NaN, which breaks every ordering and lookup keyed on positions.
  return std::isfinite(v) ? v : 0;
}

// In a fillable copy a person corrected, the fields they added come after every other one, in
// their /Fields order, wherever they sit on the pages: each took the next free index when it was
// added, and the indexes before it must not move.
void moveAppendedLast(QPDF& pdf, std::vector<FormFieldInfo>& fields) {
  auto form = pdf.getRoot().getKey("/AcroForm");
  if (!form.isDictionary()) return;
  auto marked = form.getKey(kAppendedKey);
  if (!marked.isBool() || !marked.getBoolValue()) return;
  auto list = form.getKey("/Fields");
  if (!list.isArray()) return;
  std::map<std::string, int> ordinal;
  int n = 0;
  for (auto& f : list.aitems()) {
    ++n;
    auto a = f.getKey(kAppendedKey);
    if (f.isIndirect() && a.isBool() && a.getBoolValue()) ordinal[identOf(f)] = n;
  }
  if (ordinal.empty()) return;
  auto rank = [&](const FormFieldInfo& f) {
    auto it = ordinal.find(f.Ident);
    return it == ordinal.end() ? 0 : it->second;
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const FormFieldInfo& a, const FormFieldInfo& b) { return rank(a) < rank(b); });
}

}  // namespace

namespace detail {

std::vector<QPDFObjectHandle> pageWidgets(QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> out;
  auto annots = page.getKey("/Annots");
  if (!annots.isArray()) return out;
  for (auto& item : annots.aitems()) {
    if (!item.isIndirect() || !item.isDictionary()) continue;
    auto subtype = item.getKey("/Subtype");
    if (subtype.isName() && subtype.getName() == "/Widget") out.push_back(item);
  }
  return out;
}

std::optional<std::string> tryExtractName(QPDFObjectHandle dict) {
  auto t = dict.getKey("/T");
  std::string name;
  if (t.isString()) {
    name = t.getUTF8Value();
  } else if (t.isName()) {
    name = t.getName().substr(1);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

bool hiddenWidget(QPDFObjectHandle widget) {
  // Annotation flags Hidden (bit 2) and NoView (bit 6).
  constexpr long long kHiddenFlags = (1LL << 1) | (1LL << 5);
  auto f = widget.getKey("/F");
  return f.isInteger() && (f.getIntValue() & kHiddenFlags) != 0;
}

std::optional<std::array<double, 4>> extractRect(QPDFObjectHandle dict) {
  auto rect = dict.getKey("/Rect");
  if (rect.isIndirect() || !rect.isArray() || rect.getArrayNItems() != 4) return std::nullopt;
  std::array<double, 4> out{};
  for (int i = 0; i < 4; ++i) out[i] = numberOf(rect.getArrayItem(i));
  return out;
}

}  // namespace detail

// The errors of a document without form fields are the only ones of kind not found: a file that
// cannot be opened or read is an internal failure.
bool IsNoFormFields(const base::Error& err) { return err.Is(base::ErrorKind::NotFound); }

void MapInputFiles(bool map) { mapInputFiles.store(map, std::memory_order_relaxed); }

static base::Result<std::vector<FormFieldInfo>> extractFormFields(const std::string& pdfPath);

base::Result<std::vector<FormFieldInfo>> ExtractFormFields(const std::string& pdfPath) {
  pdfstream::DecodeBudget budget;
  return budget.Bound(extractFormFields(pdfPath));
}

static base::Result<std::vector<FormFieldInfo>> extractFormFields(const std::string& pdfPath) {
  int unnamedCounter = 0;
  // qpdf seeks and reads in small pieces; from memory that costs nothing, from
  // a FILE* it was half of the extraction time on large forms.
  auto read = base::ReadFileContent(pdfPath, mapInputFiles.load(std::memory_order_relaxed));
  if (!read) return base::Wrap(read.error().Message().starts_with("open ") ? kErrOpening : kErrReading, read.error());
  base::FileContent bytes = std::move(*read);
  // Declared after the bytes: qpdf reads from them lazily.
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processMemoryFile(pdfPath.c_str(), bytes.View().data(), bytes.View().size());
  } catch (const std::exception& e) {
    return base::Wrap(kErrReading, base::Foreign(e.what()));
  }
  std::vector<FormFieldInfo> fields;
  const DocumentLimits& limits = Limits();
  try {
    if (auto st = CheckDocumentSize(pdf); !st) return std::unexpected(st.error());
    if (auto st = formFieldsArray(pdf); !st) return base::Wrap(kErrFormFields, st.error());
    const auto& pages = pdf.getAllPages();
    if (static_cast<int64_t>(pages.size()) > limits.MaxPages) {
      return std::unexpected(TooManyPages(static_cast<int64_t>(pages.size()), limits.MaxPages).error());
    }
    for (size_t i = 0; i < pages.size(); ++i) {
      auto pageFields = extractPageFields(pages[i], static_cast<int>(i) + 1, unnamedCounter);
      fields.insert(fields.end(), std::make_move_iterator(pageFields.begin()),
                    std::make_move_iterator(pageFields.end()));
      if (static_cast<int64_t>(fields.size()) > limits.MaxFields)
        return std::unexpected(TooManyFields(limits.MaxFields).error());
    }
    moveAppendedLast(pdf, fields);
  } catch (const std::exception& e) {
    // A damaged object that qpdf cannot recover fails the whole reading.
    return base::Wrap(kErrReading, base::Foreign(e.what()));
  }
  if (fields.empty()) return base::NotFound(kErrNoFormFields);
  return fields;
}

}  // namespace pdfprocessor
