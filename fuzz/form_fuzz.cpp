// Shortcode parsing and the HTML form rendering of arbitrary Markdown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "htmlform/htmlform.h"
#include "shortcode/shortcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view md(reinterpret_cast<const char*>(data), size);
  static const htmlform::DefaultFieldTypes types = {{0, "text"}, {1, "button"}, {2, "choice"}, {3, "signature"}};
  (void)shortcode::Parse(md);
  (void)shortcode::GetFieldsWithDefaults(md, &types);
  (void)htmlform::Render(md, &types);
  (void)htmlform::Render(md, nullptr);
  return 0;
}
