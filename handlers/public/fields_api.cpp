// GET /api/pdf/fields and POST /api/pdf/fill-fields: every field of a document, addressed by
// index whether or not its Markdown places it, for scripts and for the form view's extra fields.
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/field_types.h"
#include "base/foreign.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "handlers/handlers.h"
#include "handlers/public/fill_internal.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "shortcode/shortcode.h"

namespace handlers {

namespace {

constexpr const char* kKindRadio = "radio";
constexpr const char* kKindCheckbox = "checkbox";
constexpr const char* kKindSignature = "signature";
constexpr const char* kKindPushButton = "pushbutton";

// Labels the Markdown's field shortcodes give their fields, by index.
std::map<int64_t, std::string> correctedLabels(const std::vector<shortcode::Field>& fields) {
  std::map<int64_t, std::string> out;
  for (const auto& f : fields) {
    if (auto l = base::TrimSpace(f.Label); !l.empty()) out[f.Idx] = std::string(l);
  }
  return out;
}

// The caption of every entry of details, from the words found on its page (none when they could
// not be read), its tooltip and its name; a label the Markdown gives wins.
std::vector<pdfcontent::FieldCaption> fieldCaptions(const DetailList& details, const LabelList* found,
                                                    const std::map<int64_t, std::string>& corrected) {
  // Boxes that are options of one field: several entries of a button field.
  std::map<std::string, int> buttonEntries;
  for (const auto& d : details) {
    if (d.Kind == kKindRadio || d.Kind == kKindCheckbox) ++buttonEntries[d.FullyQualifiedName];
  }
  std::vector<pdfcontent::FieldCaption> out;
  out.reserve(details.size());
  for (size_t i = 0; i < details.size(); ++i) {
    const auto& d = details[i];
    bool option = (d.Kind == kKindRadio || d.Kind == kKindCheckbox) && buttonEntries[d.FullyQualifiedName] > 1;
    auto caption = pdfcontent::ChooseFieldCaption(
        {d.Tooltip, found && found->size() == details.size() ? (*found)[i] : pdfcontent::FoundLabel{},
         d.FullyQualifiedName.empty() ? d.Info.Name : d.FullyQualifiedName, d.OnState, i, option, d.ButtonCaption});
    if (auto fixed = corrected.find(static_cast<int64_t>(i)); fixed != corrected.end()) caption.Label = fixed->second;
    out.push_back(std::move(caption));
  }
  return out;
}

base::JSON fieldJSON(size_t idx, const pdfprocessor::FieldDetail& d, bool placed,
                     const pdfcontent::FieldCaption& caption) {
  const auto& f = d.Info;
  base::JSON widgets = base::JSON::array();
  for (const auto& p : d.Widgets) widgets.push_back({{"page", p.Page}, {"rect", p.Rect}, {"view", p.View}});
  base::JSON options = nullptr;
  if (f.Type == "choice") {
    options = base::JSON::array();
    for (const auto& o : d.Options) options.push_back({{"export", o.Export}, {"display", o.Display}});
  }
  base::JSON j{
      {"idx", idx},
      {"name", f.Name},
      {"fully_qualified_name", d.FullyQualifiedName},
      {"type", f.Type},
      {"kind", d.Kind},
      {"page", f.Page},
      {"rect", {f.PosX, f.PosY, f.PosX + f.Width, f.PosY + f.Height}},
      {"tooltip", d.Tooltip},
      {"label", caption.Label},
      {"description", caption.Description},
      {"group_label", caption.GroupLabel},
      {"widgets", std::move(widgets)},
      {"max_len", d.MaxLen ? base::JSON(*d.MaxLen) : base::JSON(nullptr)},
      {"multiline", d.Multiline},
      {"comb", d.Comb},
      {"required", d.Required},
      {"read_only", d.ReadOnly},
      {"unlockable", d.Unlockable},
      {"editable", d.Editable},
      {"on_state", d.OnState},
      {"options", std::move(options)},
      {"current_value", d.CurrentValue},
      {"placed", placed},
      {"extracted", d.Extracted},
      {"hidden", d.Info.Hidden},
      {"helper", d.Helper},
      {"room_lines", d.RoomLines ? base::JSON(*d.RoomLines) : base::JSON(nullptr)},
      {"room_chars", d.RoomChars ? base::JSON(*d.RoomChars) : base::JSON(nullptr)},
  };
  addLogicJSON(j, d.Logic);
  // Only a field found on a printed page says so: a form's own fields answer as they always did.
  if (d.Detected) j["detected"] = true;
  return j;
}

// Why an answer cannot be written into this field, or nothing when it can.
std::optional<std::string> refusal(int64_t idx, const pdfprocessor::FieldDetail& d, const std::string& value) {
  if (d.Kind == kKindSignature || d.Kind == kKindPushButton) return fmt::format("field idx {} takes no value", idx);
  // A field the form's own script unlocks takes the answer the person gave it.
  if (d.ReadOnly && !d.Unlockable) return fmt::format("field idx {} is read-only", idx);
  if (d.Helper) return fmt::format("field idx {}: {}", idx, pdfprocessor::kHelperRefusal);
  if (d.MaxLen && base::RuneCount(value) > static_cast<size_t>(*d.MaxLen)) {
    return fmt::format("value of field idx {} is longer than {} characters", idx, *d.MaxLen);
  }
  if (d.Info.Type == "choice" && !value.empty() && !d.Editable) {
    bool known = false;
    for (const auto& o : d.Options) known = known || o.Export == value;
    if (!known) return fmt::format("value of field idx {} is not one of its options", idx);
  }
  return std::nullopt;
}

// The stored file, or nothing after answering 404 when it is gone.
bool requireStoredFile(const StoredDocument& file, Response& w) {
  if (file.Exists()) return true;
  web::WriteError(w, 404, kStoredFileNotFound);
  return false;
}

}  // namespace

void labelAnswers(DocCache& cache, const StoredDocument& file, const std::vector<shortcode::Field>& markdownFields,
                  const std::vector<int64_t>& indices, std::vector<pdfprocessor::FillField>& fill) {
  auto details = cache.Details(file.CacheKey(), file.Path());
  if (!details) return;
  auto found = cache.Labels(file.CacheKey(), file.Path());
  if (!found) {
    base::Logf("field labels for fill failed: {}", found.error());
    return;
  }
  auto captions = fieldCaptions(**details, found->get(), correctedLabels(markdownFields));
  for (size_t i = 0; i < indices.size() && i < fill.size(); ++i) {
    if (indices[i] < 0 || static_cast<size_t>(indices[i]) >= captions.size()) continue;
    const auto& c = captions[static_cast<size_t>(indices[i])];
    // One option of a radio group or a check box of several answers its field's question.
    const auto& d = (**details)[static_cast<size_t>(indices[i])];
    bool button = d.Kind == kKindRadio || d.Kind == kKindCheckbox;
    fill[i].Label = button && !c.GroupLabel.empty() && c.GroupLabel != c.Label ? c.GroupLabel : c.Label;
  }
}

void Handler::Info(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  StoredDocument file(*files_, *pdf);
  if (!requireStoredFile(file, w)) return;
  // The Markdown the form is made from: the page places what the rendered form
  // leaves out (drop-downs) by it.
  SharedText markdown = markdownOf(*pdf, file, MarkdownChoice::Current, w);
  if (!markdown) return;
  // A title that cannot be read is no reason to fail the page: it names itself otherwise.
  auto title = pdfprocessor::ReadDocumentTitle(file.Path());
  if (!title) base::Logf("PDF {}: reading its title failed: {}", pdf->ID, title.error());
  // The language the document declares lets the page mark its text as that language.
  auto lang = pdfprocessor::ReadDocumentLanguage(file.Path());
  if (!lang) base::Logf("PDF {}: reading its language failed: {}", pdf->ID, lang.error());
  web::WriteJSON(w, 200,
                 base::JSON{{"title", title ? pdfcontent::ReadableTitle(*title) : ""},
                            {"markdown", *markdown},
                            {"lang", lang ? *lang : ""}});
}

void Handler::Fields(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"GET"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  StoredDocument file(*files_, *pdf);
  if (!requireStoredFile(file, w)) return;
  SharedText markdown = markdownOf(*pdf, file, MarkdownChoice::Current, w);
  if (!markdown) return;
  auto cached = docCache_->Details(file.CacheKey(), file.Path());
  if (!cached) {
    base::Logf("PDF {}: field list failed: {}", pdf->ID, cached.error());
    web::WriteJSONError(w, 500, PublicErrorText("extracting fields: " + base::PublicText(cached.error())));
    return;
  }
  const DetailList& details = **cached;
  // Without the page's words every field still gets a label, from its tooltip or name.
  auto labels = docCache_->Labels(file.CacheKey(), file.Path());
  if (!labels) base::Logf("PDF {}: field labels failed: {}", pdf->ID, labels.error());
  const LabelList* found = labels && (*labels)->size() == details.size() ? labels->get() : nullptr;
  std::set<int64_t> placed;
  auto markdownFields = shortcode::GetFieldsWithDefaults(*markdown, nullptr);
  for (const auto& f : markdownFields) placed.insert(f.Idx);
  auto captions = fieldCaptions(details, found, correctedLabels(markdownFields));
  base::JSON out = base::JSON::array();
  for (size_t i = 0; i < details.size(); ++i) {
    out.push_back(fieldJSON(i, details[i], placed.count(static_cast<int64_t>(i)) > 0, captions[i]));
  }
  web::WriteJSON(w, 200, out);
}

void Handler::FillFields(const Request& r, Response& w) {
  if (!web::RequireMethod(r, w, {"POST"})) return;
  auto pdf = requireDocument(r, w);
  if (!pdf) return;
  const int64_t id = pdf->ID;
  auto options = readFillOptions(r, w);
  if (!options) return;
  auto values = readAnswers(*pdf, r, w);
  if (!values) return;
  StoredDocument file(*files_, *pdf);
  if (!requireStoredFile(file, w)) return;
  auto cached = docCache_->Details(file.CacheKey(), file.Path());
  if (!cached) {
    base::Logf("PDF {}: field list for fill failed: {}", id, cached.error());
    web::WriteJSONError(w, 500, PublicErrorText("extracting fields: " + base::PublicText(cached.error())));
    return;
  }
  const DetailList& details = **cached;

  std::map<std::string, int> radioOn;  // radio field -> answers that turn one of its widgets on
  std::vector<pdfprocessor::FillField> fill;
  std::vector<int64_t> indices;
  // In index order, so the fill list has one order on every run.
  for (auto& [idx, value] : *values) {
    if (idx < 0 || idx >= static_cast<int64_t>(details.size())) {
      web::WriteJSONError(w, 400, fmt::format("field idx {} not found", idx));
      return;
    }
    const auto& d = details[static_cast<size_t>(idx)];
    if (auto why = refusal(idx, d, value)) {
      web::WriteJSONError(w, 400, *why);
      return;
    }
    if (d.Kind == kKindRadio && value == base::kCheckedValue && ++radioOn[d.FullyQualifiedName] > 1) {
      web::WriteJSONError(w, 400, fmt::format("only one option may be selected in group {}", d.FullyQualifiedName));
      return;
    }
    fill.push_back(fillFieldOf(d.Info, d.Kind == kKindRadio ? kKindRadio : d.Info.Type, std::move(value)));
    indices.push_back(idx);
  }
  // Nothing answered: the document as it is, so that every value it holds is kept exactly.
  if (fill.empty()) {
    auto original = base::ReadFile(file.Path());
    if (!original) {
      base::Logf("PDF {}: reading stored file failed: {}", id, original.error());
      web::WriteJSONError(w, 500, PublicErrorText("reading PDF failed: " + base::PublicText(original.error())));
      return;
    }
    writeFilledPDF(w, id, std::move(*original));
    return;
  }
  if (auto ok = applyFieldLogic(details, indices, fill); !ok) {
    web::WriteJSONError(w, 400, ok.error().Message());
    return;
  }
  // Labels the Markdown corrects; a Markdown that cannot be made leaves the inferred ones.
  std::vector<shortcode::Field> markdownFields;
  if (auto markdown = file.CurrentMarkdown(*pdf, *docCache_)) {
    markdownFields = shortcode::GetFieldsWithDefaults(**markdown, nullptr);
  }
  labelAnswers(*docCache_, file, markdownFields, indices, fill);

  fillAndReply(w, id, file, std::move(fill), *options);
}

}  // namespace handlers
