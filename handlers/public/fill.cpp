// POST /api/pdf/fill: the answers of the HTML form written into a copy of the PDF.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/field_types.h"
#include "base/foreign.h"
#include "base/log.h"
#include "base/strings.h"
#include "handlers/handlers.h"
#include "handlers/public/fill_internal.h"
#include "pdfprocessor/pdfprocessor.h"
#include "shortcode/shortcode.h"

namespace handlers {

std::optional<AnswerValues> readAnswers(const models::PDF& pdf, const Request& r, Response& w) {
  if (pdf.Status != "completed") {
    web::WriteJSONError(w, 409, fmt::format(fmt::runtime(kNotReadyFormat), pdf.Status));
    return std::nullopt;
  }
  auto values = decodeAnswers(r.body);
  // The answers hold what the fill needs: a body at the size limit is not kept beside them.
  r.ReleaseBody();
  if (!values) web::WriteError(w, 400, "invalid JSON body");
  return values;
}

std::optional<pdfprocessor::FillOptions> readFillOptions(const Request& r, Response& w) {
  pdfprocessor::FillOptions options;
  for (auto [name, flag] : {std::pair{"incremental", &options.Incremental}, {"flatten", &options.Flatten}}) {
    std::string v = web::QueryParam(r, name);
    if (v == "1" || v == "true") {
      *flag = true;
    } else if (!v.empty() && v != "0" && v != "false") {
      web::WriteError(w, 400, fmt::format("invalid {} parameter", name));
      return std::nullopt;
    }
  }
  return options;
}

void writeFilledPDF(Response& w, int64_t id, std::string bytes) {
  w.status = 200;
  w.SetHeader("Content-Disposition", fmt::format("inline; filename=filled_pdf_{}.pdf", id));
  w.SetContent(std::move(bytes), "application/pdf");
}

void fillAndReply(Response& w, int64_t id, const StoredDocument& file, std::vector<pdfprocessor::FillField> fill,
                  const pdfprocessor::FillOptions& options) {
  auto bytes = pdfprocessor::FillPDF(file.Path(), std::move(fill), options);
  if (!bytes) {
    base::Logf("PDF {}: fill failed: {}", id, bytes.error());
    // A file past the bounds is refused as it is, not as a fault of ours.
    int status = bytes.error().Is(base::ErrorKind::Invalid) ? 400 : 500;
    web::WriteJSONError(w, status, PublicErrorText("filling PDF failed: " + base::PublicText(bytes.error())));
    return;
  }
  writeFilledPDF(w, id, std::move(*bytes));
}

namespace {

// The next count lines of text from pos, joined by their line feeds (empty for none); pos moves
// to the start of the line after them.
std::string takeLines(const std::string& text, size_t& pos, size_t count) {
  if (count == 0) return "";
  size_t end = pos;
  for (size_t k = 0; k < count; ++k) {
    size_t nl = text.find('\n', end);
    if (nl == std::string::npos) {
      end = text.size();
      break;
    }
    end = k + 1 < count ? nl + 1 : nl;
  }
  std::string out = text.substr(pos, end - pos);
  pos = end + 1;
  return out;
}

using FieldGroups = std::map<std::string, std::vector<int64_t>>;  // group name -> member indexes
using GroupTypes = std::map<std::string, std::string>;            // group name -> fillGroupType

// The error text when the answers break a group's rule: at most one option of a radio group
// selected, at least one of a check-box group.
std::optional<std::string> brokenGroupRule(const FieldGroups& groups, const GroupTypes& types,
                                           const AnswerValues& values) {
  for (const auto& [name, members] : groups) {
    const std::string& type = types.at(name);
    if (type != base::kGroupRadio && type != base::kGroupCheckbox) continue;
    int selected = 0;
    for (int64_t idx : members) {
      auto it = values.find(idx);
      if (it != values.end() && it->second == base::kCheckedValue) ++selected;
    }
    if (type == base::kGroupRadio && selected > 1) {
      return fmt::format("only one option may be selected in group {}", name);
    }
    if (type == base::kGroupCheckbox && selected == 0) {
      return fmt::format("at least one option must be selected in group {}", name);
    }
  }
  return std::nullopt;
}

// A multi-line answer typed into the first member of a multi-line group is spread over the group,
// its lines shared out evenly with the earlier members taking one more.
void spreadMultilineAnswers(const FieldGroups& groups, const GroupTypes& types, AnswerValues& values) {
  for (const auto& [name, members] : groups) {
    if (types.at(name) != base::kGroupMultiline || members.size() < 2) continue;
    // A group whose first member was not answered is left as the document has it.
    auto first = values.find(members[0]);
    if (first == values.end()) continue;
    std::string text = std::move(first->second);
    if (text.empty()) {
      for (size_t k = 1; k < members.size(); ++k) values[members[k]] = "";
      continue;
    }
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    size_t m = members.size();
    size_t q = lines / m;
    size_t rem = lines % m;
    size_t pos = 0;
    for (size_t k = 0; k < m; ++k) values[members[k]] = takeLines(text, pos, q + (k < rem ? 1 : 0));
  }
}

// The fill entries of the answers (values moved out), each typed as its Markdown field, with the
// index each came from; or why an answer cannot be written: an index the Markdown does not place
// or the file does not have.
struct AnswerEntries {
  std::vector<pdfprocessor::FillField> fill;
  std::vector<int64_t> indices;
};
base::Result<AnswerEntries> fillEntries(AnswerValues& values, const std::map<int64_t, shortcode::Field>& byIdx,
                                        const FieldList& pdfFields) {
  AnswerEntries out;
  for (auto& [idx, value] : values) {
    auto it = byIdx.find(idx);
    if (it == byIdx.end()) return base::Failf("field idx {} not found", idx);
    if (idx < 0 || idx >= static_cast<int64_t>(pdfFields.size())) return base::Failf("field idx {} out of range", idx);
    out.fill.push_back(fillFieldOf(pdfFields[static_cast<size_t>(idx)], it->second.Type, std::move(value)));
    out.indices.push_back(idx);
  }
  return out;
}

}  // namespace

pdfprocessor::FillField fillFieldOf(const pdfprocessor::FormFieldInfo& info, std::string type, std::string value) {
  pdfprocessor::FillField ff;
  ff.Name = info.Name;
  ff.Type = std::move(type);
  ff.Value = std::move(value);
  ff.PosX = info.PosX;
  ff.PosY = info.PosY;
  ff.Width = info.Width;
  ff.Height = info.Height;
  ff.Page = info.Page;
  ff.Ident = info.Ident;
  return ff;
}

void Handler::FillPDF(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"POST"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  const int64_t id = pdf->ID;
  auto options = readFillOptions(r, w);
  if (!options) return;
  auto answers = readAnswers(*pdf, r, w);
  if (!answers) return;

  StoredDocument file(*files_, *pdf);
  auto markdown = file.CurrentMarkdown(*pdf, *docCache_);
  if (!markdown) {
    base::Logf("PDF {}: extraction for fill failed: {}", id, markdown.error());
    web::WriteJSONError(w, 500, ExtractionFailedText(markdown.error()));
    return;
  }

  // Kept with the Markdown (read at one go with it on a first request): the fill
  // below is then the only parse of the file this request makes.
  auto cachedFields = docCache_->Fields(file.CacheKey(), file.Path());
  if (!cachedFields) {
    base::Logf("PDF {}: re-extract fields for fill failed: {}", id, cachedFields.error());
    web::WriteJSONError(w, 500,
                        PublicErrorText("extracting field positions: " + base::PublicText(cachedFields.error())));
    return;
  }
  const FieldList* pdfFields = cachedFields->get();

  const htmlform::DefaultFieldTypes defaultTypes = fieldTypeTable(*pdfFields);

  auto mdFields = shortcode::GetFieldsWithDefaults(**markdown, &defaultTypes);
  if (mdFields.empty()) {
    web::WriteError(w, 400, "no form fields found in markdown");
    return;
  }

  std::map<int64_t, shortcode::Field> byIdx;
  FieldGroups groups;
  for (const auto& f : mdFields) {
    byIdx[f.Idx] = f;
    if (!f.Group.empty()) groups[f.Group].push_back(f.Idx);
  }
  // Ordered by index so the fill list has one order on every run.
  AnswerValues& values = *answers;

  GroupTypes groupTypes;
  for (const auto& [name, members] : groups) groupTypes[name] = fillGroupType(members, byIdx);
  if (auto broken = brokenGroupRule(groups, groupTypes, values)) {
    web::WriteJSONError(w, 400, *broken);
    return;
  }
  spreadMultilineAnswers(groups, groupTypes, values);

  auto entries = fillEntries(values, byIdx, *pdfFields);
  if (!entries) {
    web::WriteError(w, 400, entries.error().Message());
    return;
  }
  auto& [fill, indices] = *entries;

  // The form's own checks, stored values, shown text and totals.
  auto details = docCache_->Details(file.CacheKey(), file.Path());
  if (!details) {
    base::Logf("PDF {}: field list for fill failed: {}", id, details.error());
    web::WriteJSONError(w, 500, PublicErrorText("extracting fields: " + base::PublicText(details.error())));
    return;
  }
  if (auto ok = applyFieldLogic(**details, indices, fill); !ok) {
    web::WriteJSONError(w, 400, ok.error().Message());
    return;
  }
  labelAnswers(*docCache_, file, mdFields, indices, fill);

  fillAndReply(w, id, file, std::move(fill), *options);
}

}  // namespace handlers
