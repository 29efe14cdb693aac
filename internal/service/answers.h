// Answers to a fill: the JSON body read into answers by field index, the Markdown fill's group
// rule, and the form's own logic applied to the answers (declared here for the tests and fuzz targets).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pdfprocessor/pdfprocessor.h"
#include "shortcode/shortcode.h"

namespace service {

// The answers of a fill by field index, in index order; a later answer to an index replaces an
// earlier one.
using AnswerValues = std::map<int64_t, std::string>;

// A JSON array of {"id": integer, "value": string}; nothing when malformed. Keys match without
// regard to case; unknown keys are ignored; null leaves a zero value. An id must be written as an
// integer that fits 64 bits: 1.0, 1e2 or "1" are refused.
std::optional<AnswerValues> decodeAnswers(std::string_view body);
// "multiline", "radio_group", "checkbox_group" or "" for the members of one group.
std::string fillGroupType(const std::vector<int64_t>& members, const std::map<int64_t, shortcode::Field>& byIdx);


// Adds "format", "range" and "calculation" to a field's JSON, each only when the field has it.
void addLogicJSON(base::JSON& j, const pdfprocessor::FieldLogic& l);

// Applies the form's own logic to a fill whose answers went to the fields at indices (fill[i] to
// indices[i]): each value is checked by its field's keystroke and range rules, stored as the form
// stores it and given the text its format shows; then each calculated field left empty is computed
// in the document's calculation order and added to the fill. The error names a refused field.
base::Status applyFieldLogic(const std::vector<pdfprocessor::FieldDetail>& details, const std::vector<int64_t>& indices,
                             std::vector<pdfprocessor::FillField>& fill);

}  // namespace service
