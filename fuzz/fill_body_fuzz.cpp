// The fill request body and the group rule applied to the answers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "handlers/fill_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answers = handlers::decodeAnswers(std::string(reinterpret_cast<const char*>(data), size));
  if (!answers) return 0;
  // Each answer declares a field of a type picked by its value.
  static const char* kTypes[] = {"text", "textarea", "radio", "button", "date", "email", "number", "tel", "url", ""};
  std::map<int64_t, shortcode::Field> byIdx;
  std::vector<int64_t> members;
  for (const auto& a : *answers) {
    shortcode::Field f;
    f.Idx = a.ID;
    f.Type = kTypes[a.Value.size() % 10];
    byIdx[a.ID] = f;
    members.push_back(a.ID);
  }
  (void)handlers::fillGroupType(members, byIdx);
  return 0;
}
