// The field and group types that the PDF side, the Markdown, the form and the
// fill share.
#pragma once

#include <string_view>

namespace base {

// Read from a PDF.
inline constexpr const char* kFieldText = "text";
inline constexpr const char* kFieldButton = "button";
inline constexpr const char* kFieldChoice = "choice";
inline constexpr const char* kFieldSignature = "signature";
// Used further by Markdown shortcodes and forms.
inline constexpr const char* kFieldTextarea = "textarea";
inline constexpr const char* kFieldRadio = "radio";
inline constexpr const char* kFieldDate = "date";
inline constexpr const char* kFieldEmail = "email";
inline constexpr const char* kFieldNumber = "number";
inline constexpr const char* kFieldTel = "tel";
inline constexpr const char* kFieldURL = "url";

// The answer that checks a box or chooses a radio option, as the form's check boxes send it.
inline constexpr std::string_view kCheckedValue = "1";

// Groups of fields.
inline constexpr const char* kGroupMultiline = "multiline";
inline constexpr const char* kGroupRadio = "radio_group";
inline constexpr const char* kGroupCheckbox = "checkbox_group";

}  // namespace base
