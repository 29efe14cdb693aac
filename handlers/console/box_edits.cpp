// The console's corrections of the boxes found on a printed form's pages: the boxes as they stand
// with their versions, adding a box drawn on a page, removing one, and going back to a version.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/log.h"
#include "base/timeutil.h"
#include "handlers/handlers.h"
#include "service/box_editor.h"

namespace handlers {

namespace {

// Lets console users correct the boxes of a document through the box editor and reports the state
// that results. Each handler checks access first, then reads the JSON body where there is one and
// tests its shape before calling the editor. The three changing handlers end in answerBoxChange,
// which turns a result or an error into the response. Boxes are named by their field index and
// states by a version number, where 0 is the boxes as found.
constexpr std::string_view kBadBox = "the body must give page, view (four numbers from 0 to 1) and kind";
constexpr std::string_view kBadIdx = "the body must give idx, the box's field index";
constexpr std::string_view kBadVersion = "the body must give version, a version number (0: the boxes as found)";

// The body's value under key, matched without regard to case.
const base::JSON* member(const base::JSON& body, std::string_view key) {
  // Returns a pointer into body, valid only while body lives. If two keys differ only in case, the
  // first one in iteration order wins. Callers make sure that body is an object.
  for (const auto& [k, v] : body.items()) {
    // The sizes are compared first because std::equal reads as many characters of key as k has.
    bool same = k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
                  // The casts are needed: tolower is undefined for negative values, which a plain
                  // char can hold for bytes above 127.
                  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                });
    if (same) return &v;
  }
  return nullptr;
}

// A missing key and a value of another type both give nullopt; 3.0 and "3" are not integers here.
std::optional<int64_t> intMember(const base::JSON& body, std::string_view key) {
  const base::JSON* v = member(body, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

base::JSON changeJSON(std::string_view status, const service::BoxChange& c) {
  base::JSON out{{"status", status}, {"version", c.Edits.Version}};
  // A negative index means the change has no single box to name, so the key is left out.
  if (c.Idx >= 0) out["idx"] = c.Idx;
  if (c.MarkdownVersionID) out["markdown_version_id"] = *c.MarkdownVersionID;
  return out;
}

}  // namespace

// The common end of adding, removing and restoring. Only internal and database failures are
// logged; other errors concern the request itself and just go back to the client.
void ConsoleDocuments::answerBoxChange(const models::PDF& pdf, const base::Result<service::BoxChange>& change,
                                       std::string_view status, Response& w) {
  if (!change) {
    if (change.error().Is(base::ErrorKind::Internal) || change.error().Is(base::ErrorKind::Unavailable)) {
      base::Logf("PDF {}: box edit failed: {}", pdf.ID, change.error());
    }
    web::WriteJSONErrorOf(w, change.error());
    return;
  }
  // A change that altered nothing is still a success, but it is reported as "unchanged" in place
  // of the caller's word.
  web::WriteJSON(w, 200, changeJSON(change->Unchanged ? "unchanged" : status, *change));
}

void ConsoleDocuments::Boxes(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"GET"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  auto state = boxes_->State(pdf);
  // Without its file nothing can be corrected; the console shows the pages' own error.
  if (!state && state.error().Is(base::ErrorKind::NotFound)) {
    web::WriteJSON(w, 200, base::JSON{{"editable", false}, {"reason", state.error().Message()}});
    return;
  }
  if (!state) {
    if (!state.error().Is(base::ErrorKind::NotFound))
      base::Logf("PDF {}: reading box edits failed: {}", pdf.ID, state.error());
    web::WriteJSONErrorOf(w, state.error());
    return;
  }
  // A second reason for editable being false, also sent with 200: the document was read, but its
  // boxes are not open to correction.
  if (!state->Editable) {
    web::WriteJSON(w, 200, base::JSON{{"editable", false}, {"reason", service::kOwnFieldsNotEditable}});
    return;
  }
  base::JSON added = base::JSON::array();
  for (const auto& a : state->Edits.Added) {
    // A box that was added and later removed stays in this list with removed set to true. If box
    // 12 was added and then removed, it appears here and its index is also in the removed list
    // below.
    added.push_back({{"idx", a.Idx},
                     {"page", a.Page},
                     {"rect", a.Rect},
                     {"kind", a.Kind},
                     {"removed", state->Edits.Removed.contains(a.Idx)}});
  }
  base::JSON removed = base::JSON::array();
  for (int64_t i : state->Edits.Removed) removed.push_back(i);
  base::JSON versions = base::JSON::array();
  for (const auto& v : state->Versions) {
    versions.push_back({{"version", v.Version},
                        {"created_at", base::FormatRFC3339(v.CreatedAt)},
                        {"added", v.Added},
                        {"removed", v.Removed}});
  }
  web::WriteJSON(w, 200,
                 base::JSON{{"editable", true},
                            {"found", state->Found},
                            {"version", state->Edits.Version},
                            {"added", std::move(added)},
                            {"removed", std::move(removed)},
                            {"versions", std::move(versions)}});
}

void ConsoleDocuments::AddBox(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"POST"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  auto body = readJSONBody(r, w);
  if (!body) return;
  // 0 stands for a page that is missing, not an integer or in a body that is no object; the test
  // for page > 0 then refuses them all.
  const int64_t page = body->is_object() ? intMember(*body, "page").value_or(0) : 0;
  const base::JSON* view = body->is_object() ? member(*body, "view") : nullptr;
  const base::JSON* kind = body->is_object() ? member(*body, "kind") : nullptr;
  std::array<double, 4> corners{};
  // The upper bound protects the cast to int further down: without it page 4294967297 would turn
  // into page 1. The kind may be absent, but if present it must be a string.
  bool ok = page > 0 && page <= std::numeric_limits<int>::max() && view && view->is_array() && view->size() == 4 &&
            (!kind || kind->is_string());
  // Stops at the first entry that is not a number. Whole numbers such as 0 and 1 pass as well as
  // fractions.
  for (size_t i = 0; ok && i < 4; ++i) {
    ok = (*view)[i].is_number();
    if (ok) corners[i] = (*view)[i].get<double>();
  }
  if (!ok) {
    web::WriteJSONError(w, 400, kBadBox);
    return;
  }
  // Without a kind the box is added as "text".
  answerBoxChange(pdf, boxes_->Add(pdf, static_cast<int>(page), corners, kind ? kind->get<std::string>() : "text"),
                  "added", w);
}

void ConsoleDocuments::RemoveBox(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"POST"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  auto body = readJSONBody(r, w);
  if (!body) return;
  // A body that is not an object is answered exactly like one without idx.
  auto idx = body->is_object() ? intMember(*body, "idx") : std::nullopt;
  if (!idx) {
    web::WriteJSONError(w, 400, kBadIdx);
    return;
  }
  answerBoxChange(pdf, boxes_->Remove(pdf, *idx), "removed", w);
}

void ConsoleDocuments::RestoreBoxes(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"POST"});
  if (!access) return;
  const models::PDF& pdf = access->second;
  auto body = readJSONBody(r, w);
  if (!body) return;
  auto version = body->is_object() ? intMember(*body, "version") : std::nullopt;
  // 0 is a valid version and brings back the boxes as found, so only a missing or negative number
  // is refused.
  if (!version || *version < 0) {
    web::WriteJSONError(w, 400, kBadVersion);
    return;
  }
  answerBoxChange(pdf, boxes_->Restore(pdf, *version), "restored", w);
}

}  // namespace handlers
