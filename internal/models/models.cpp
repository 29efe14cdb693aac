#include "models/models.h"

#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace models {

using base::JSON;

namespace {

void putTime(JSON& out, const char* key, const base::Time& t) { out[key] = base::FormatRFC3339(t); }

template <typename T>
void putOptional(JSON& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

void putNonEmpty(JSON& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

}  // namespace

JSON ToJSON(const PDF& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["url"] = v.URL;
  out["md5_hash"] = v.MD5Hash;
  putOptional(out, "org_id", v.OrgID);
  out["status"] = v.Status;
  putNonEmpty(out, "error", v.Error);
  putOptional(out, "custom_markdown", v.CustomMarkdown);
  out["llm_status"] = v.LLMStatus;
  putOptional(out, "llm_error", v.LLMError);
  putTime(out, "created_at", v.CreatedAt);
  return out;
}

JSON ToJSON(const FormField& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["pdf_id"] = v.PDFID;
  out["field_index"] = v.FieldIndex;
  out["field_name"] = v.FieldName;
  out["type"] = v.Type;
  putOptional(out, "custom_label", v.CustomLabel);
  putOptional(out, "group_id", v.GroupID);
  putOptional(out, "llm_suggested_type", v.LLMSuggestedType);
  return out;
}

JSON ToJSON(const Org& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["name"] = v.Name;
  putTime(out, "created_at", v.CreatedAt);
  putTime(out, "updated_at", v.UpdatedAt);
  return out;
}

JSON ToJSON(const User& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["username"] = v.Username;
  putTime(out, "created_at", v.CreatedAt);
  return out;
}

JSON ToJSON(const Session& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["user_id"] = v.UserID;
  out["token"] = v.Token;
  putTime(out, "expires_at", v.ExpiresAt);
  return out;
}

JSON ToJSON(const MarkdownVersion& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["pdf_id"] = v.PDFID;
  putNonEmpty(out, "markdown", v.Markdown);
  putTime(out, "created_at", v.CreatedAt);
  return out;
}

JSON ToJSON(const PromptOverride& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  putOptional(out, "org_id", v.OrgID);
  putOptional(out, "pdf_id", v.PDFID);
  out["prompt_type"] = v.PromptType;
  out["prompt_content"] = v.PromptContent;
  out["is_active"] = v.IsActive;
  putTime(out, "created_at", v.CreatedAt);
  putTime(out, "updated_at", v.UpdatedAt);
  return out;
}

JSON ToJSON(const PromptVersion& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["override_id"] = v.OverrideID;
  out["prompt_content"] = v.Content;
  putTime(out, "created_at", v.CreatedAt);
  return out;
}

JSON ToJSON(const AdminPDF& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["url"] = v.URL;
  out["status"] = v.Status;
  out["llm_status"] = v.LLMStatus;
  putTime(out, "created_at", v.CreatedAt);
  out["org_id"] = v.OrgID;
  return out;
}

JSON ToJSON(const ViewPDFResponse& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["url"] = v.URL;
  out["status"] = v.Status;
  out["form_fields"] = ToJSON(v.FormFields);
  out["page_count"] = v.PageCount;
  putTime(out, "created_at", v.CreatedAt);
  return out;
}

JSON ToJSON(const AddPDFResponse& v) {
  JSON out = JSON::object();
  out["id"] = v.ID;
  out["status"] = v.Status;
  putNonEmpty(out, "error", v.Error);
  return out;
}

JSON ToJSON(const LoginRequest& v) {
  JSON out = JSON::object();
  out["username"] = v.Username;
  out["password"] = v.Password;
  return out;
}

JSON ToJSON(const LoginResponse& v) {
  JSON out = JSON::object();
  out["token"] = v.Token;
  return out;
}

JSON ToJSON(const MarkdownRequest& v) {
  JSON out = JSON::object();
  out["markdown"] = v.Markdown;
  return out;
}

JSON ToJSON(const MarkdownResponse& v) {
  JSON out = JSON::object();
  out["markdown"] = v.Markdown;
  return out;
}

JSON ToJSON(const PromptOverrideRequest& v) {
  JSON out = JSON::object();
  putOptional(out, "org_id", v.OrgID);
  putOptional(out, "pdf_id", v.PDFID);
  out["prompt_type"] = v.PromptType;
  out["prompt_content"] = v.PromptContent;
  return out;
}

// Request decoding.

namespace {

// Case folding for key matching. Besides ASCII letters, the Kelvin sign and the
// long s fold onto 'k' and 's', as they do under Unicode simple folding; no
// other code point folds onto an ASCII letter.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

bool keyMatches(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    if (foldRune(base::DecodeRune(key, i)) != foldRune(base::DecodeRune(field, j))) return false;
  }
  return i == key.size() && j == field.size();
}

const char* kindName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::object:
      return "object";
    case JSON::value_t::null:
      return "null";
    default:
      return "number";
  }
}

constexpr const char* kTypeErrorFormat = "json: cannot unmarshal {} into field {}.{} of type {}";

struct FieldDecoder {
  const char* key;
  std::function<base::Status(const JSON&, std::string_view typeName)> set;
};

FieldDecoder stringField(const char* key, std::string& out) {
  return {key, [key, &out](const JSON& v, std::string_view typeName) -> base::Status {
            if (v.is_null()) return base::Ok();
            if (!v.is_string()) return base::Failf(kTypeErrorFormat, kindName(v), typeName, key, "string");
            out = v.get<std::string>();
            return base::Ok();
          }};
}

FieldDecoder optionalIntField(const char* key, std::optional<int64_t>& out) {
  return {key, [key, &out](const JSON& v, std::string_view typeName) -> base::Status {
            if (v.is_null()) {
              out.reset();
              return base::Ok();
            }
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              out = v.get<int64_t>();
              return base::Ok();
            }
            if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
              out = static_cast<int64_t>(v.get<uint64_t>());
              return base::Ok();
            }
            return base::Failf(kTypeErrorFormat, kindName(v), typeName, key, "int64");
          }};
}

FieldDecoder intField(const char* key, int64_t& out) {
  return {key, [key, &out](const JSON& v, std::string_view typeName) -> base::Status {
            std::optional<int64_t> value;
            if (auto st = optionalIntField(key, value).set(v, typeName); !st) return st;
            if (value) out = *value;
            return base::Ok();
          }};
}

FieldDecoder boolField(const char* key, bool& out) {
  return {key, [key, &out](const JSON& v, std::string_view typeName) -> base::Status {
            if (v.is_null()) return base::Ok();
            if (!v.is_boolean()) return base::Failf(kTypeErrorFormat, kindName(v), typeName, key, "bool");
            out = v.get<bool>();
            return base::Ok();
          }};
}

template <typename T>
base::Result<T> decodeObject(const JSON& body, std::string_view typeName, T& out,
                             const std::vector<FieldDecoder>& fields) {
  if (body.is_null()) return out;
  if (!body.is_object())
    return base::Failf("json: cannot unmarshal {} into value of type {}", kindName(body), typeName);
  // Object members in document order, so a later duplicate wins.
  for (const auto& [key, value] : body.items()) {
    for (const auto& f : fields) {
      if (!keyMatches(key, f.key)) continue;
      if (auto st = f.set(value, typeName); !st) return std::unexpected(st.error());
      break;
    }
  }
  return out;
}

}  // namespace

template <>
base::Result<LoginRequest> FromJSON<LoginRequest>(const JSON& body) {
  LoginRequest out;
  return decodeObject(body, "LoginRequest", out,
                      {stringField("username", out.Username), stringField("password", out.Password)});
}

template <>
base::Result<MarkdownRequest> FromJSON<MarkdownRequest>(const JSON& body) {
  MarkdownRequest out;
  return decodeObject(body, "MarkdownRequest", out, {stringField("markdown", out.Markdown)});
}

template <>
base::Result<PromptOverrideRequest> FromJSON<PromptOverrideRequest>(const JSON& body) {
  PromptOverrideRequest out;
  return decodeObject(body, "PromptOverrideRequest", out,
                      {optionalIntField("org_id", out.OrgID), optionalIntField("pdf_id", out.PDFID),
                       stringField("prompt_type", out.PromptType), stringField("prompt_content", out.PromptContent)});
}

template <>
base::Result<PromptToggleRequest> FromJSON<PromptToggleRequest>(const JSON& body) {
  PromptToggleRequest out;
  return decodeObject(body, "PromptToggleRequest", out,
                      {intField("override_id", out.OverrideID), boolField("active", out.Active)});
}

template <>
base::Result<PromptDeleteRequest> FromJSON<PromptDeleteRequest>(const JSON& body) {
  PromptDeleteRequest out;
  return decodeObject(body, "PromptDeleteRequest", out, {intField("id", out.ID)});
}

template <>
base::Result<PasswordChangeRequest> FromJSON<PasswordChangeRequest>(const JSON& body) {
  PasswordChangeRequest out;
  return decodeObject(
      body, "PasswordChangeRequest", out,
      {stringField("current_password", out.CurrentPassword), stringField("new_password", out.NewPassword)});
}

}  // namespace models
