// The integer-parameter rule and URL parsing of the intake.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"
#include "web/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)web::ParseIntText(text);
  (void)base::ParseURL(text);
  return 0;
}
