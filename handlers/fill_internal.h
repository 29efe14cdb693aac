// The fill endpoints' reading of their request body, and the Markdown fill's
// group rule (declared here for the tests and fuzz targets).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "models/models.h"
#include "pdfprocessor/pdfprocessor.h"
#include "shortcode/shortcode.h"
#include "web/web.h"

namespace handlers {

// The answers of a fill by field index, in index order; a later answer to an index replaces an
// earlier one.
using AnswerValues = std::map<int64_t, std::string>;

// A JSON array of {"id": integer, "value": string}; nothing when malformed. Keys match without
// regard to case; unknown keys are ignored; null leaves a zero value. An id must be written as an
// integer that fits 64 bits: 1.0, 1e2 or "1" are refused.
std::optional<AnswerValues> decodeAnswers(std::string_view body);
// The answers of a fill request for a document already found, or nothing after answering 409
// (the document is not ready) or 400 (a malformed body). The body is freed once read.
std::optional<AnswerValues> readAnswers(const models::PDF& pdf, const web::Request& r, web::Response& w);
// The query options of both fill endpoints, `incremental` and `flatten`, each "1" or "true" to turn
// it on, "0", "false" or absent to leave it off; nothing after answering 400 for any other value.
std::optional<pdfprocessor::FillOptions> readFillOptions(const web::Request& r, web::Response& w);
// The fill entry that writes value into the field info describes, as a field of the given type.
pdfprocessor::FillField fillFieldOf(const pdfprocessor::FormFieldInfo& info, std::string type, std::string value);
class StoredDocument;
// Answers 200 with a filled copy of document id's PDF, shown inline as filled_pdf_<id>.pdf.
void writeFilledPDF(web::Response& w, int64_t id, std::string bytes);
// Writes the fill into a copy of the stored file and answers it as writeFilledPDF does, or
// answers 500 when the fill fails.
void fillAndReply(web::Response& w, int64_t id, const StoredDocument& file, std::vector<pdfprocessor::FillField> fill,
                  const pdfprocessor::FillOptions& options);
// "multiline", "radio_group", "checkbox_group" or "" for the members of one group.
std::string fillGroupType(const std::vector<int64_t>& members, const std::map<int64_t, shortcode::Field>& byIdx);

class DocCache;
// Gives each answer (fill[i], for the field at indices[i]) the caption a visitor reads for its
// field, the question of its group for an option, which the filled file gets as /TU where the form
// names the field in none. Labels the Markdown's field shortcodes give win. Without the page's
// words (the text tool failed) the answers go unlabelled.
void labelAnswers(DocCache& cache, const StoredDocument& file, const std::vector<shortcode::Field>& markdownFields,
                  const std::vector<int64_t>& indices, std::vector<pdfprocessor::FillField>& fill);

// Adds "format", "range" and "calculation" to a field's JSON, each only when the field has it.
void addLogicJSON(base::JSON& j, const pdfprocessor::FieldLogic& l);

// Applies the form's own logic to a fill whose answers went to the fields at indices (fill[i] to
// indices[i]): each value is checked by its field's keystroke and range rules, stored as the form
// stores it and given the text its format shows; then each calculated field left empty is computed
// in the document's calculation order and added to the fill. The error names a refused field.
base::Status applyFieldLogic(const std::vector<pdfprocessor::FieldDetail>& details, const std::vector<int64_t>& indices,
                             std::vector<pdfprocessor::FillField>& fill);

}  // namespace handlers
