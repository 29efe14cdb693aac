// The console's JSON bodies: the nesting bound read before parsing, the parser
// and the request records. A body the bound lets through never parses deeper.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "models/models.h"

namespace {

size_t depthOf(const base::JSON& v) {
  size_t deepest = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& child : v) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::ParseJSONDocument(text);
  if (!doc) return 0;
  if (depthOf(*doc) > base::kMaxJSONDepth) std::abort();
  (void)models::FromJSON<models::LoginRequest>(*doc);
  (void)models::FromJSON<models::MarkdownRequest>(*doc);
  (void)models::FromJSON<models::PromptOverrideRequest>(*doc);
  (void)models::FromJSON<models::PromptToggleRequest>(*doc);
  (void)models::FromJSON<models::PromptDeleteRequest>(*doc);
  return 0;
}
