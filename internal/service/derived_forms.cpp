/*
 * Decides for each stored PDF whether it is read as it is or through a copy whose form fields were
 * found on its pages, and makes that copy. Decide is the way in for a file not seen yet: it tries
 * memory, then the disk, then the file's own fields, and hands a file without any to Derive.
 * DeriveEdited starts from a copy made already and applies a person's corrections, which the two
 * JSON functions turn to and from text. mu_ guards both maps and is held briefly; a mutex per copy
 * is held through the slow work.
 */
#include "service/derived_forms.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/json.h"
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

// Callers that overlap on one key get the same mutex. The map holds it weakly, so it lives as long
// as some caller keeps the returned pointer. The key is a hash from Derive and a path from
// DeriveEdited. mu_ is free again on return, before the caller locks the mutex, so slow work on
// one file does not hold up lookups of others.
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
  // hashLock is declared first and so destroyed last: the mutex outlives the guard that unlocks
  // it.
  std::lock_guard making(*hashLock);
  // Asked under the lock, so a caller that waited finds the first one's answer here. Own and
  // Unknown do not stop the derivation.
  if (Form known = Known(md5Hash); known == Form::Derived || known == Form::None) return known;
  std::string copy = CopyPath(md5Hash);
  std::error_code ec;
  // Made by an earlier run, or by another replica sharing the folder: the same bytes.
  if (std::filesystem::is_regular_file(copy, ec)) {
    remember(md5Hash, Form::Derived);
    return Form::Derived;
  }
  auto found = pdfcontent::DetectPageFields(originalPath, copy);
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
  // A failure here is returned and not remembered, so the next call tries again.
  if (auto st = pdfprocessor::MakeFillableCopy(originalPath, copy, fields); !st) return std::unexpected(st.error());
  base::Logf("Derived a fillable copy of {} with {} fields found on its pages", md5Hash, fields.size());
  remember(md5Hash, Form::Derived);
  return Form::Derived;
}

// Goes by the name and the file type, so it cannot tell a leftover from a copy being made now. A
// folder that does not exist yet gives an empty walk and 0.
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
  // A copy that cannot be made leaves the file to be read as it is; Own is not remembered, so a
  // later call derives again.
  if (!derived) {
    base::Logf("Deriving a fillable copy of {} failed: {}", md5Hash, derived.error());
    return Form::Own;
  }
  return *derived;
}

// The id is in the name because two documents with the same bytes may carry different corrections,
// and each version gets a file of its own instead of changing an earlier one.
std::string DerivedForms::EditedCopyPath(const std::string& md5Hash, int64_t pdfID, int64_t version) const {
  return pdfprocessor::StoredPDFPath(dir_, fmt::format("{}-{}-{}", md5Hash, pdfID, version));
}

base::Result<std::string> DerivedForms::DeriveEdited(const std::string& md5Hash, const std::string& originalPath,
                                                     const std::string& baseCopyPath, int64_t pdfID,
                                                     const BoxEdits& edits) {
  std::string path = EditedCopyPath(md5Hash, pdfID, edits.Version);
  auto pathLock = lockOf(path);
  std::lock_guard making(*pathLock);
  std::error_code ec;
  // A version's edits never change once stored: a copy made for it by anyone is the same.
  if (std::filesystem::is_regular_file(path, ec)) return path;
  // The found fields are read from their copy, not found again: the indexes are that copy's.
  auto found = pdfprocessor::ExtractFormFields(baseCopyPath);
  if (!found) return base::Wrap("reading the found fields", found.error());
  std::vector<std::string> hide;
  // Removed mixes found and added indexes. With 10 fields found, Removed {3, 11} hides found field
  // 3 by its Ident here; 11 is past the end, is skipped, and hides the added box with Idx 11
  // below.
  for (int64_t idx : edits.Removed) {
    if (idx >= 0 && static_cast<size_t>(idx) < found->size()) hide.push_back((*found)[static_cast<size_t>(idx)].Ident);
  }
  std::vector<pdfprocessor::DetectedField> added;
  for (const auto& a : edits.Added) {
    pdfprocessor::DetectedField d;
    d.FieldKind =
        a.Kind == "checkbox" ? pdfprocessor::DetectedField::Kind::CheckBox : pdfprocessor::DetectedField::Kind::Text;
    d.Page = a.Page;
    d.Rect = a.Rect;
    d.Multiline = a.Kind == "textarea";
    // A removed added box is still written, hidden, so the boxes after it keep their indexes.
    d.Hidden = edits.Removed.contains(a.Idx);
    added.push_back(d);
  }
  if (auto st = pdfprocessor::EditFillableCopy(baseCopyPath, path, hide, added); !st) {
    return std::unexpected(st.error());
  }
  base::Logf("Derived the corrected copy {} of {} for document {}", edits.Version, md5Hash, pdfID);
  return path;
}

std::string BoxEditsJSON(const BoxEdits& edits) {
  base::JSON added = base::JSON::array();
  for (const auto& a : edits.Added) {
    added.push_back({{"idx", a.Idx}, {"page", a.Page}, {"rect", a.Rect}, {"kind", a.Kind}});
  }
  base::JSON removed = base::JSON::array();
  // Removed is a set, so the indexes come out ascending whatever order they were removed in.
  for (int64_t i : edits.Removed) removed.push_back(i);
  return base::JSON{{"added", std::move(added)}, {"removed", std::move(removed)}}.dump();
}

base::Result<BoxEdits> ParseBoxEdits(const std::string& json, int64_t version) {
  // Parsing without exceptions gives a discarded value for broken text, which is not an object
  // either, so one check covers both.
  auto v = base::JSON::parse(json, nullptr, false);
  if (!v.is_object()) return base::Fail("box edits are not a JSON object");
  BoxEdits out;
  out.Version = version;
  try {
    // A missing list counts as empty, but a missing or wrongly typed member of a box throws and
    // fails the whole text, so no partly read edits are returned.
    for (const auto& a : v.value("added", base::JSON::array())) {
      AddedBox b;
      b.Idx = a.at("idx").get<int64_t>();
      b.Page = a.at("page").get<int>();
      b.Rect = a.at("rect").get<std::array<double, 4>>();
      b.Kind = a.at("kind").get<std::string>();
      out.Added.push_back(std::move(b));
    }
    for (const auto& r : v.value("removed", base::JSON::array())) out.Removed.insert(r.get<int64_t>());
  } catch (const std::exception& e) {
    return base::Failf("reading box edits: {}", e.what());
  }
  return out;
}

}  // namespace service
