// The fill endpoints' reading of their request and writing of the filled PDF.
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
#include "service/answers.h"
#include "service/stored_document.h"
#include "web/web.h"

namespace handlers {

using namespace service;  // NOLINT(google-build-using-namespace)

// The answers of a fill request for a document already found, or nothing after answering 409
// (the document is not ready) or 400 (a malformed body). The body is freed once read.
std::optional<AnswerValues> readAnswers(const models::PDF& pdf, const web::Request& r, web::Response& w);
// The query options of both fill endpoints, `incremental` and `flatten`, each "1" or "true" to turn
// it on, "0", "false" or absent to leave it off; nothing after answering 400 for any other value.
std::optional<pdfprocessor::FillOptions> readFillOptions(const web::Request& r, web::Response& w);
// The fill entry that writes value into the field info describes, as a field of the given type.
pdfprocessor::FillField fillFieldOf(const pdfprocessor::FormFieldInfo& info, std::string type, std::string value);
// Answers 200 with a filled copy of document id's PDF, shown inline as filled_pdf_<id>.pdf.
void writeFilledPDF(web::Response& w, int64_t id, std::string bytes);
// Writes the fill into a copy of the stored file and answers it as writeFilledPDF does, or
// answers 500 when the fill fails.
void fillAndReply(web::Response& w, int64_t id, const StoredDocument& file, std::vector<pdfprocessor::FillField> fill,
                  const pdfprocessor::FillOptions& options);

}  // namespace handlers
