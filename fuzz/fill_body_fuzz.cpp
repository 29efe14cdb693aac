// The fill request body and the group rule applied to the answers. The body's reader is checked
// against nlohmann's parser read the plain way: both must accept the same bodies with the same
// answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "service/answers.h"

namespace {

std::optional<service::AnswerValues> referenceDecode(const std::string& body) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  base::JSON doc = base::JSON::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  service::AnswerValues out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return std::nullopt;
  for (const auto& item : doc) {
    if (item.is_null()) {
      out[0] = "";
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    int64_t id = 0;
    std::string value;
    for (const auto& [key, v] : item.items()) {
      std::string lower = key;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "id") {
        if (v.is_null()) continue;
        if (v.is_number_unsigned()) {
          if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
          id = static_cast<int64_t>(v.get<uint64_t>());
        } else if (v.is_number_integer()) {
          id = v.get<int64_t>();
        } else {
          return std::nullopt;
        }
      } else if (lower == "value") {
        if (v.is_null()) continue;
        if (!v.is_string()) return std::nullopt;
        value = v.get<std::string>();
      }
    }
    out[id] = value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto answers = service::decodeAnswers(body);
  if (answers != referenceDecode(body)) std::abort();
  if (!answers) return 0;
  // Each answer declares a field of a type picked by its value.
  static const char* kTypes[] = {"text", "textarea", "radio", "button", "date", "email", "number", "tel", "url", ""};
  std::map<int64_t, shortcode::Field> byIdx;
  std::vector<int64_t> members;
  for (const auto& [id, value] : *answers) {
    shortcode::Field f;
    f.Idx = id;
    f.Type = kTypes[value.size() % 10];
    byIdx[id] = f;
    members.push_back(id);
  }
  (void)service::fillGroupType(members, byIdx);
  return 0;
}
