// Record types shared by the database layer and the JSON API, with their JSON
// mapping: keys in declared order, optional values left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace models {

// Where a document stands (pdfs.status): added and waiting, its fields being read, readable, or
// not readable. The text is the one stored and answered.
enum class DocStatus { Pending, Processing, Completed, Failed };
inline constexpr std::string_view StatusText(DocStatus s) {
  switch (s) {
    case DocStatus::Pending:
      return "pending";
    case DocStatus::Processing:
      return "processing";
    case DocStatus::Completed:
      return "completed";
    case DocStatus::Failed:
      break;
  }
  return "failed";
}
// The status of a stored text; nullopt for a text no version wrote.
inline constexpr std::optional<DocStatus> ParseStatus(std::string_view text) {
  for (DocStatus s : {DocStatus::Pending, DocStatus::Processing, DocStatus::Completed, DocStatus::Failed}) {
    if (StatusText(s) == text) return s;
  }
  return std::nullopt;
}

// One row of pdfs.
struct PDF {
  int64_t ID = 0;
  std::string URL;
  std::string MD5Hash;
  std::optional<int64_t> OrgID;
  std::string Status;
  std::string Error;  // omitted from JSON when empty
  std::optional<std::string> CustomMarkdown;
  std::string LLMStatus;
  std::optional<std::string> LLMError;
  base::Time CreatedAt;
};

// One row of form_fields.
struct FormField {
  int64_t ID = 0;
  int64_t PDFID = 0;
  int64_t FieldIndex = 0;
  std::string FieldName;
  std::string Type;
  std::optional<std::string> CustomLabel;
  std::optional<int64_t> GroupID;
  std::optional<std::string> LLMSuggestedType;
};

struct Org {
  int64_t ID = 0;
  std::string Name;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;  // never written to JSON
  base::Time CreatedAt;
};

struct Session {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Token;
  base::Time ExpiresAt;
};

struct MarkdownVersion {
  int64_t ID = 0;
  int64_t PDFID = 0;
  std::string Markdown;  // omitted from JSON when empty (lists carry no text)
  base::Time CreatedAt;
};

struct PromptOverride {
  int64_t ID = 0;
  std::optional<int64_t> OrgID;
  std::optional<int64_t> PDFID;
  std::string PromptType;
  std::string PromptContent;
  bool IsActive = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct PromptVersion {
  int64_t ID = 0;
  int64_t OverrideID = 0;
  std::string Content;
  base::Time CreatedAt;
};

// A document row of the console list.
struct AdminPDF {
  int64_t ID = 0;
  std::string URL;
  std::string Status;
  std::string LLMStatus;
  base::Time CreatedAt;
  int64_t OrgID = 0;
};

struct ViewPDFResponse {
  int64_t ID = 0;
  std::string URL;
  std::string Status;
  std::optional<std::vector<FormField>> FormFields;  // null when absent
  int64_t PageCount = 0;
  base::Time CreatedAt;
};

struct AddPDFResponse {
  int64_t ID = 0;
  std::string Status;
  std::string Error;  // omitted from JSON when empty
};

struct LoginRequest {
  std::string Username;
  std::string Password;
};

struct LoginResponse {
  std::string Token;
};

struct MarkdownRequest {
  std::string Markdown;
};

struct MarkdownResponse {
  std::string Markdown;
};

struct PromptOverrideRequest {
  std::optional<int64_t> OrgID;
  std::optional<int64_t> PDFID;
  std::string PromptType;
  std::string PromptContent;
};

base::JSON ToJSON(const PDF& v);
base::JSON ToJSON(const FormField& v);
base::JSON ToJSON(const Org& v);
base::JSON ToJSON(const User& v);
base::JSON ToJSON(const Session& v);
base::JSON ToJSON(const MarkdownVersion& v);
base::JSON ToJSON(const PromptOverride& v);
base::JSON ToJSON(const PromptVersion& v);
base::JSON ToJSON(const AdminPDF& v);
base::JSON ToJSON(const ViewPDFResponse& v);
base::JSON ToJSON(const AddPDFResponse& v);
base::JSON ToJSON(const LoginRequest& v);
base::JSON ToJSON(const LoginResponse& v);
base::JSON ToJSON(const MarkdownRequest& v);
base::JSON ToJSON(const MarkdownResponse& v);
base::JSON ToJSON(const PromptOverrideRequest& v);

// A list of records is an array; an absent list is null.
template <typename T>
base::JSON ToJSON(const std::vector<T>& list) {
  base::JSON out = base::JSON::array();
  for (const auto& item : list) out.push_back(ToJSON(item));
  return out;
}

template <typename T>
base::JSON ToJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return base::JSON(nullptr);
  return ToJSON(*list);
}

// The body of a prompt override's switch: "active" absent means off.
struct PromptToggleRequest {
  int64_t OverrideID = 0;
  bool Active = false;
};

// The body of a prompt override's deletion.
struct PromptDeleteRequest {
  int64_t ID = 0;
};

// Reads a request body that has already been parsed as JSON. Keys match the
// fields without regard to letter case, unknown keys are ignored, a null value
// leaves the field at its zero value, and a value of the wrong kind is an
// error. A null body gives the zero record.
template <typename T>
base::Result<T> FromJSON(const base::JSON& body);

template <>
base::Result<LoginRequest> FromJSON<LoginRequest>(const base::JSON& body);
template <>
base::Result<MarkdownRequest> FromJSON<MarkdownRequest>(const base::JSON& body);
template <>
base::Result<PromptOverrideRequest> FromJSON<PromptOverrideRequest>(const base::JSON& body);
template <>
base::Result<PromptToggleRequest> FromJSON<PromptToggleRequest>(const base::JSON& body);
template <>
base::Result<PromptDeleteRequest> FromJSON<PromptDeleteRequest>(const base::JSON& body);

// The body of a console user's change of their own password.
struct PasswordChangeRequest {
  std::string CurrentPassword;
  std::string NewPassword;
};
template <>
base::Result<PasswordChangeRequest> FromJSON<PasswordChangeRequest>(const base::JSON& body);

}  // namespace models
