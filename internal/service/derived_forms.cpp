#include "service/derived_forms.h"

#include <filesystem>

#include "base/log.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"

namespace service {

namespace {

pdfprocessor::DetectedField::Kind kindOf(pagefields::Kind k) {
  using K = pdfprocessor::DetectedField::Kind;
  switch (k) {
    case pagefields::Kind::CheckBox:
      return K::CheckBox;
    case pagefields::Kind::Radio:
      return K::Radio;
    case pagefields::Kind::Signature:
      return K::Signature;
    case pagefields::Kind::Text:
      break;
  }
  return K::Text;
}

std::array<double, 4> cornersOf(const pagefields::Rect& r) { return {r.X0, r.Y0, r.X1, r.Y1}; }

}  // namespace

DerivedForms::DerivedForms(const std::string& pdfDir)
    : dir_((std::filesystem::path(pdfDir) / kDerivedFolder).string()) {}

std::string DerivedForms::CopyPath(const std::string& md5Hash) const {
  return pdfprocessor::StoredPDFPath(dir_, md5Hash);
}

DerivedForms::Form DerivedForms::Known(const std::string& md5Hash) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(md5Hash);
  return it == known_.end() ? Form::Unknown : it->second;
}

void DerivedForms::NoteOwn(const std::string& md5Hash) { remember(md5Hash, Form::Own); }

void DerivedForms::remember(const std::string& md5Hash, Form form) {
  std::lock_guard lock(mu_);
  known_[md5Hash] = form;
}

std::shared_ptr<std::mutex> DerivedForms::lockOf(const std::string& md5Hash) {
  std::lock_guard lock(mu_);
  auto& weak = making_[md5Hash];
  auto held = weak.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    weak = held;
  }
  return held;
}

base::Result<DerivedForms::Form> DerivedForms::Derive(const std::string& md5Hash, const std::string& originalPath) {
  auto hashLock = lockOf(md5Hash);
  std::lock_guard making(*hashLock);
  if (Form known = Known(md5Hash); known == Form::Derived || known == Form::None) return known;
  std::string copy = CopyPath(md5Hash);
  std::error_code ec;
  // Made by an earlier run, or by another replica sharing the folder: the same bytes.
  if (std::filesystem::is_regular_file(copy, ec)) {
    remember(md5Hash, Form::Derived);
    return Form::Derived;
  }
  auto found = pdfcontent::DetectPageFields(originalPath);
  if (!found) {
    // Pages that cannot be read (none at all, a text layer the tool refuses) give no place to
    // fill in; not remembered, since the tool may have failed for a reason of its own.
    base::Logf("Finding fields on the pages of {} failed: {}", md5Hash, found.error());
    return Form::None;
  }
  if (found->empty()) {
    remember(md5Hash, Form::None);
    return Form::None;
  }
  std::vector<pdfprocessor::DetectedField> fields;
  fields.reserve(found->size());
  for (const auto& f : *found) {
    pdfprocessor::DetectedField d{kindOf(f.FieldKind), f.Page, cornersOf(f.Box), f.Multiline, f.Comb, f.MaxLen, {}};
    for (const auto& o : f.Options) d.Options.push_back(cornersOf(o));
    fields.push_back(std::move(d));
  }
  std::filesystem::create_directories(dir_, ec);
  if (ec) return base::Failf("making folder {}: {}", dir_, ec.message());
  if (auto st = pdfprocessor::MakeFillableCopy(originalPath, copy, fields); !st) return std::unexpected(st.error());
  base::Logf("Derived a fillable copy of {} with {} fields found on its pages", md5Hash, fields.size());
  remember(md5Hash, Form::Derived);
  return Form::Derived;
}

int DerivedForms::RemoveUnfinished() {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (name.find(pdfprocessor::kFillableCopyTempInfix) == std::string::npos || !e.is_regular_file(ec)) continue;
    if (std::filesystem::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

DerivedForms::Form DerivedForms::Decide(const std::string& md5Hash, const std::string& originalPath) {
  if (Form known = Known(md5Hash); known != Form::Unknown) return known;
  std::error_code ec;
  if (std::filesystem::is_regular_file(CopyPath(md5Hash), ec)) {
    remember(md5Hash, Form::Derived);
    return Form::Derived;
  }
  auto fields = pdfprocessor::ExtractFormFields(originalPath);
  if (fields) {
    remember(md5Hash, Form::Own);
    return Form::Own;
  }
  if (!pdfprocessor::IsNoFormFields(fields.error())) return Form::Own;
  auto derived = Derive(md5Hash, originalPath);
  if (!derived) {
    base::Logf("Deriving a fillable copy of {} failed: {}", md5Hash, derived.error());
    return Form::Own;
  }
  return *derived;
}

}  // namespace service
