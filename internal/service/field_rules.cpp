// The form's own logic at the edges of the API: written into the field list, and applied to the
// answers of a fill (refusals, stored values, the text drawn, calculated totals).
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "service/answers.h"

namespace service {

namespace {

using pdfprocessor::FieldDetail;
using pdfprocessor::FieldLogic;

bool formats(const FieldLogic& l) { return l.Format && l.Format->Kind != pdfprocessor::kFormatScript; }

// The text to draw for a stored value, when the field's format shows it otherwise.
std::string displayOf(const FieldLogic& l, const std::string& stored) {
  if (!formats(l)) return "";
  std::string shown = pdfprocessor::FormatValue(*l.Format, stored);
  return shown == stored ? "" : shown;
}

}  // namespace

void addLogicJSON(base::JSON& j, const pdfprocessor::FieldLogic& l) {
  if (l.Format) j["format"] = pdfprocessor::FormatJSON(*l.Format, l.Keystroke);
  if (l.Range) j["range"] = pdfprocessor::RangeJSON(*l.Range);
  if (l.Calc) j["calculation"] = pdfprocessor::CalculationJSON(*l.Calc);
}

namespace {

// The value of each field by its full name, as the calculations read them.
using FieldValues = std::map<std::string, std::string>;

// Commits and checks each answer as its field's own format and range require, and records it in
// values; answered gets the fields given a value, unwritten the places in fill (ascending) of
// answers that are not to be written.
base::Status commitAnswers(const std::vector<FieldDetail>& details, const std::vector<int64_t>& indices,
                           std::vector<pdfprocessor::FillField>& fill, FieldValues& values,
                           std::map<std::string, bool>& answered, std::vector<size_t>& unwritten) {
  for (size_t i = 0; i < fill.size() && i < indices.size(); ++i) {
    int64_t idx = indices[i];
    if (idx < 0 || idx >= static_cast<int64_t>(details.size())) continue;
    const auto& d = details[static_cast<size_t>(idx)];
    auto& f = fill[i];
    const auto& l = d.Logic;
    auto refuse = [&](const base::Error& why) {
      return base::Failf("value of field idx {} ({}) refused: {}", idx, d.FullyQualifiedName, why.Message());
    };
    if (d.Helper) {
      // A Markdown written before the field was known as a helper may still place it: an empty
      // answer leaves the form's value alone, any other is refused.
      if (f.Value.empty()) {
        unwritten.push_back(i);
        continue;
      }
      return refuse(base::Error(pdfprocessor::kHelperRefusal));
    }
    if (l.Keystroke) {
      auto stored = pdfprocessor::CommitValue(*l.Keystroke, f.Value);
      if (!stored) return refuse(stored.error());
      f.Value = std::move(*stored);
    }
    if (l.Range) {
      if (auto ok = pdfprocessor::CheckRange(*l.Range, f.Value); !ok) return refuse(ok.error());
    }
    f.Display = displayOf(l, f.Value);
    // A comb shows its format's text one character a cell: text the format makes too long for
    // them could only be drawn across the cell lines. (Over-long plain values are the length rule's
    // affair, which each endpoint applies as it always has.)
    if (d.Comb && d.MaxLen && !f.Display.empty()) {
      if (auto ok = pdfprocessor::CheckCells(f.Display, *d.MaxLen); !ok) return refuse(ok.error());
    }
    values[d.FullyQualifiedName] = f.Value;
    if (!f.Value.empty()) answered[d.FullyQualifiedName] = true;
  }
  return base::Ok();
}

// The calculated fields, once each, in the document's calculation order.
std::vector<const FieldDetail*> calculationOrder(const std::vector<FieldDetail>& details) {
  std::vector<const FieldDetail*> calculated;
  std::map<std::string, bool> seen;
  for (const auto& d : details) {
    const auto& c = d.Logic.Calc;
    if (!c || !c->Order || c->Kind == pdfprocessor::kCalcScript || seen[d.FullyQualifiedName]) continue;
    seen[d.FullyQualifiedName] = true;
    calculated.push_back(&d);
  }
  std::stable_sort(calculated.begin(), calculated.end(), [](const FieldDetail* a, const FieldDetail* b) {
    return *a->Logic.Calc->Order < *b->Logic.Calc->Order;
  });
  return calculated;
}

// The result of each calculated field the person left empty, by its full name; values takes them.
// A viewer runs the whole order again after every entry, so a calculation that reads one later
// in the order catches up; passes are repeated until nothing changes (at most one per calculation).
std::map<std::string, std::string> calculate(const std::vector<const FieldDetail*>& calculated,
                                             std::map<std::string, bool>& answered, FieldValues& values) {
  auto numbersOf = [&](const std::string& name) {
    // A name stands for its field, or for every field under it.
    std::vector<double> out;
    for (auto it = values.lower_bound(name); it != values.end() && it->first.starts_with(name); ++it) {
      if (it->first.size() == name.size() || it->first[name.size()] == '.')
        out.push_back(pdfprocessor::ReadNumber(it->second).value_or(0));
    }
    return out;
  };
  std::map<std::string, std::string> results;
  for (size_t pass = 0; pass <= calculated.size(); ++pass) {
    bool changed = false;
    for (const auto* d : calculated) {
      if (answered[d->FullyQualifiedName]) continue;
      auto result = pdfprocessor::Evaluate(*d->Logic.Calc, numbersOf);
      if (!result) continue;
      std::string text = pdfprocessor::NumberText(*result);
      auto& slot = results[d->FullyQualifiedName];
      changed = changed || slot != text || values[d->FullyQualifiedName] != text;
      slot = text;
      values[d->FullyQualifiedName] = text;
    }
    if (!changed) break;
  }
  return results;
}

}  // namespace

base::Status applyFieldLogic(const std::vector<FieldDetail>& details, const std::vector<int64_t>& answeredIndices,
                             std::vector<pdfprocessor::FillField>& fill) {
  std::vector<int64_t> indices = answeredIndices;
  // The document's own values, then the answers, then each result as it is computed.
  FieldValues values;
  for (const auto& d : details) values.emplace(d.FullyQualifiedName, d.CurrentValue);
  std::map<std::string, bool> answered;
  std::vector<size_t> unwritten;
  if (auto ok = commitAnswers(details, indices, fill, values, answered, unwritten); !ok) return ok;
  for (auto it = unwritten.rbegin(); it != unwritten.rend(); ++it) {
    fill.erase(fill.begin() + static_cast<long>(*it));
    indices.erase(indices.begin() + static_cast<long>(*it));
  }

  std::vector<const FieldDetail*> calculated = calculationOrder(details);
  std::map<std::string, std::string> results = calculate(calculated, answered, values);
  // The form's show/hide rule runs once a field's value is set, with every value then known.
  auto visibility = [&](const FieldDetail& d) -> std::optional<bool> {
    if (!d.Logic.Visibility) return std::nullopt;
    return pdfprocessor::EvaluateHidden(*d.Logic.Visibility, [&](const std::string& name) {
      auto it = values.find(name.empty() ? d.FullyQualifiedName : name);
      return it == values.end() ? std::string() : it->second;
    });
  };
  for (size_t i = 0; i < fill.size() && i < indices.size(); ++i) {
    if (indices[i] >= 0 && indices[i] < static_cast<int64_t>(details.size()))
      fill[i].Hidden = visibility(details[static_cast<size_t>(indices[i])]);
  }
  for (const auto* d : calculated) {
    auto it = results.find(d->FullyQualifiedName);
    if (it == results.end()) continue;
    pdfprocessor::FillField f;
    f.Name = d->Info.Name;
    f.Type = d->Info.Type;
    f.Value = it->second;
    f.Display = displayOf(d->Logic, f.Value);
    f.PosX = d->Info.PosX;
    f.PosY = d->Info.PosY;
    f.Width = d->Info.Width;
    f.Height = d->Info.Height;
    f.Page = d->Info.Page;
    f.Ident = d->Info.Ident;
    f.Hidden = visibility(*d);
    fill.push_back(std::move(f));
  }
  return base::Ok();
}

}  // namespace service
