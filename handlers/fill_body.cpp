// The fill endpoints' request body and the Markdown fill's group rule. Kept
// apart from the handlers that use them so that the fuzz target built with
// clang links them without qpdf.
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/field_types.h"
#include "base/json.h"
#include "handlers/fill_internal.h"
#include "shortcode/shortcode.h"

namespace handlers {

// Decodes a JSON array of {"id": integer, "value": string}. Keys match without
// regard to case; unknown keys are ignored; null leaves a zero value. An id must
// be written as an integer that fits 64 bits: 1.0, 1e2 or "1" are refused.
std::optional<std::vector<Answer>> decodeAnswers(const std::string& body) {
  // The parser would skip a byte-order mark; JSON text has none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  base::JSON doc = base::JSON::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<Answer> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return std::nullopt;
  for (const auto& item : doc) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    Answer a;
    for (const auto& [key, value] : item.items()) {
      std::string lower = key;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "id") {
        if (value.is_null()) continue;
        if (value.is_number_unsigned()) {
          if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
          a.ID = static_cast<int64_t>(value.get<uint64_t>());
        } else if (value.is_number_integer()) {
          a.ID = value.get<int64_t>();
        } else {
          return std::nullopt;
        }
      } else if (lower == "value") {
        if (value.is_null()) continue;
        if (!value.is_string()) return std::nullopt;
        a.Value = value.get<std::string>();
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The group type the fill applies: all members must share one identical type.
std::string fillGroupType(const std::vector<int64_t>& members, const std::map<int64_t, shortcode::Field>& byIdx) {
  std::vector<std::string> types;
  for (int64_t idx : members) {
    auto it = byIdx.find(idx);
    if (it != byIdx.end()) types.push_back(it->second.Type);
  }
  if (types.size() < 2) return "";
  for (const auto& t : types) {
    if (t != types[0]) return "";
  }
  static const std::set<std::string> textTypes = {base::kFieldTel,     base::kFieldURL,   base::kFieldDate,
                                                  base::kFieldText,    base::kFieldEmail, base::kFieldNumber,
                                                  base::kFieldTextarea};
  if (textTypes.count(types[0])) return base::kGroupMultiline;
  if (types[0] == base::kFieldRadio) return base::kGroupRadio;
  if (types[0] == base::kFieldButton) return base::kGroupCheckbox;
  return "";
}

}  // namespace handlers
