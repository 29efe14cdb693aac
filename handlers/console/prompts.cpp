// The console's prompt endpoints: the default prompts, and the overrides of
// an organisation or of one of its documents with their saved versions.

#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.h"
#include "handlers/handlers.h"
#include "llm/llm.h"

namespace handlers {

namespace {

constexpr const char* kNotFound = "not found";
constexpr const char* kNotTheOrgsDocument = "pdf_id is not a document of org_id";

}  // namespace

ConsolePrompts::ConsolePrompts(std::shared_ptr<db::DB> db, std::shared_ptr<ConsoleSessions> sessions)
    : db_(std::move(db)), sessions_(std::move(sessions)) {}

std::optional<models::PromptOverride> ConsolePrompts::requireOverrideAccess(const models::User& user,
                                                                            int64_t overrideID, Response& w) {
  auto ov = db::GetPromptOverrideByID(*db_, overrideID);
  if (!ov) {
    base::Logf("Error looking up prompt override: {}", ov.error());
    web::WriteJSONError(w, 500, kInternalError);
    return std::nullopt;
  }
  if (!*ov || !(*ov)->OrgID) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return std::nullopt;
  }
  auto in = db::IsUserInOrg(*db_, user.ID, *(*ov)->OrgID);
  if (!in) {
    base::Logf("Error checking organisation membership: {}", in.error());
    web::WriteJSONError(w, 500, kInternalError);
    return std::nullopt;
  }
  if (!*in) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return std::nullopt;
  }
  return std::move(**ov);
}

// The override a switch or a delete acts on: it must exist, belong to an
// organisation (one of no organisation has no one entitled to change it) and
// the user must be a member of that organisation.
std::optional<models::PromptOverride> ConsolePrompts::requireOverrideToChange(const models::User& user,
                                                                              int64_t overrideID,
                                                                              std::string_view lookupFailure,
                                                                              Response& w) {
  auto ov = db::GetPromptOverrideByID(*db_, overrideID);
  if (!ov) {
    base::Logf("{}: {}", lookupFailure, ov.error());
    web::WriteJSONError(w, 500, kInternalError);
    return std::nullopt;
  }
  if (!*ov) {
    web::WriteJSONError(w, 404, kNotFound);
    return std::nullopt;
  }
  if (!(*ov)->OrgID) {
    web::WriteJSONError(w, 400, "invalid override");
    return std::nullopt;
  }
  if (!sessions_->IsMember(user.ID, *(*ov)->OrgID)) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return std::nullopt;
  }
  return std::move(**ov);
}

void ConsolePrompts::GetPrompts(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"GET"});
  if (!user) return;
  auto orgID = web::ReadIntParam(r, "org_id");
  if (orgID.State == web::ParamState::Missing) {
    web::WriteJSONError(w, 400, "missing org_id");
    return;
  }
  if (orgID.State == web::ParamState::Invalid) {
    web::WriteJSONError(w, 400, "invalid org_id");
    return;
  }
  if (!sessions_->IsMember(user->ID, orgID.Value)) {
    web::WriteJSONError(w, 403, kAccessDenied);
    return;
  }
  auto overrides = db::ListPromptOverridesForOrg(*db_, orgID.Value);
  if (!overrides) {
    base::Logf("Error listing prompts: {}", overrides.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  base::JSON defaults = base::JSON::object();
  for (const auto& type : llm::KnownPromptTypes()) {
    if (auto text = llm::LoadDefaultPrompt(type)) defaults[type] = std::move(*text);
  }
  base::JSON body = base::JSON::object();
  body["defaults"] = std::move(defaults);
  body["overrides"] = models::ToJSON(*overrides);
  web::WriteJSON(w, 200, body);
}

void ConsolePrompts::SavePrompt(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"POST"});
  if (!user) return;
  auto req = readJSONBody<models::PromptOverrideRequest>(r, w);
  if (!req) return;
  if (req->PromptType.empty() || req->PromptContent.empty()) {
    web::WriteJSONError(w, 400, "missing prompt_type or prompt_content");
    return;
  }
  // Only a prompt the formatting pass reads may be overridden: any other would be stored and never used.
  const auto& known = llm::KnownPromptTypes();
  if (std::find(known.begin(), known.end(), req->PromptType) == known.end()) {
    web::WriteJSONError(w, 400, fmt::format("unknown prompt_type: must be one of {}", fmt::join(known, ", ")));
    return;
  }
  int64_t orgID = 0;
  std::optional<int64_t> pdfID;
  if (req->OrgID) {
    if (!sessions_->IsMember(user->ID, *req->OrgID)) {
      web::WriteJSONError(w, 403, kAccessDenied);
      return;
    }
    orgID = *req->OrgID;
    if (req->PDFID) {
      // A document named beside the organisation must be one of its own.
      auto doc = sessions_->RequirePDFAccessByID(*user, *req->PDFID);
      if (!doc) {
        web::WriteJSONError(w, 403, kAccessDenied);
        return;
      }
      if (!doc->OrgID || *doc->OrgID != orgID) {
        web::WriteJSONError(w, 400, kNotTheOrgsDocument);
        return;
      }
      pdfID = doc->ID;
    }
  } else if (req->PDFID) {
    auto doc = sessions_->RequirePDFAccessByID(*user, *req->PDFID);
    if (!doc || !doc->OrgID) {
      web::WriteJSONError(w, 403, kAccessDenied);
      return;
    }
    orgID = *doc->OrgID;
    pdfID = doc->ID;
  } else {
    web::WriteJSONError(w, 400, "must specify org_id or pdf_id");
    return;
  }
  auto id = db::SavePromptOverride(*db_, orgID, pdfID, req->PromptType, req->PromptContent);
  if (!id) {
    base::Logf("Error saving prompt: {}", id.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  if (auto v = db::CreatePromptVersion(*db_, *id, req->PromptContent); !v) {
    base::Logf("Error creating prompt version for override {}: {}", *id, v.error());
  }
  web::WriteJSON(w, 200, base::JSON{{"status", "saved"}, {"override_id", *id}});
}

void ConsolePrompts::TogglePromptOverride(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"POST"});
  if (!user) return;
  auto req = readJSONBody<models::PromptToggleRequest>(r, w);
  if (!req) return;
  if (req->OverrideID == 0) {
    web::WriteJSONError(w, 400, "missing override_id");
    return;
  }
  if (!requireOverrideToChange(*user, req->OverrideID, "Error getting prompt override", w)) return;
  if (auto st = db::TogglePromptOverride(*db_, req->OverrideID, req->Active); !st) {
    base::Logf("Error toggling prompt override: {}", st.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  web::WriteJSON(w, 200, base::JSON{{"status", "toggled"}});
}

void ConsolePrompts::DeletePrompt(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"POST"});
  if (!user) return;
  auto req = readJSONBody<models::PromptDeleteRequest>(r, w);
  if (!req) return;
  if (req->ID == 0) {
    web::WriteJSONError(w, 400, "missing id");
    return;
  }
  if (!requireOverrideToChange(*user, req->ID, "Error looking up prompt override", w)) return;
  if (auto st = db::DeletePromptOverride(*db_, req->ID); !st) {
    base::Logf("Error deleting prompt: {}", st.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  web::WriteJSON(w, 200, base::JSON{{"status", "deleted"}});
}

void ConsolePrompts::ListPromptVersions(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"GET"});
  if (!user) return;
  auto overrideID = web::ReadIntParam(r, "override_id");
  if (overrideID.State == web::ParamState::Missing) {
    web::WriteJSONError(w, 400, "missing override_id");
    return;
  }
  if (overrideID.State == web::ParamState::Invalid) {
    web::WriteJSONError(w, 400, "invalid override_id");
    return;
  }
  if (!requireOverrideAccess(*user, overrideID.Value, w)) return;
  auto versions = db::ListPromptVersions(*db_, overrideID.Value);
  if (!versions) {
    base::Logf("Error listing prompt versions: {}", versions.error());
    web::WriteJSONError(w, 500, kInternalError);
    return;
  }
  web::WriteJSON(w, 200, models::ToJSON(*versions));
}

void ConsolePrompts::GetPromptVersion(const Request& r, Response& w) {
  auto user = sessions_->RequireConsole(r, w, {"GET"});
  if (!user) return;
  auto versionID = web::ReadIntParam(r, "version_id");
  if (versionID.State == web::ParamState::Missing) {
    web::WriteJSONError(w, 400, "missing version_id");
    return;
  }
  if (versionID.State == web::ParamState::Invalid) {
    web::WriteJSONError(w, 400, "invalid version_id");
    return;
  }
  auto version = db::GetPromptVersion(*db_, versionID.Value);
  if (!version) {
    base::Logf("Error getting prompt version: {}", version.error());
    web::WriteJSONError(w, 404, "version not found");
    return;
  }
  if (!requireOverrideAccess(*user, version->OverrideID, w)) return;
  web::WriteJSON(w, 200, models::ToJSON(*version));
}

}  // namespace handlers
