// The default prompt, the user message and the clean-up of the model's answer.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "llm/llm.h"

namespace llm {

namespace {

constexpr const char* kFormattingPromptPath = "prompts/formatting.txt";

constexpr std::string_view kFormatIntro =
    "Here is the markdown text from a PDF form. Clean up formatting anomalies only \u2014 return the ENTIRE "
    "document with no sections omitted. Do not summarize, rewrite, or answer the form.\n\n";
constexpr std::string_view kInstructionsFormat = "<!-- PROMPT_INSTRUCTIONS -->\n{}\n<!-- END_INSTRUCTIONS -->\n\n";
constexpr std::string_view kMarkdownHeading = "## Markdown to clean:\n";
constexpr std::string_view kFence = "```";

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::string errnoText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Result<std::string> readFile(const std::string& path) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return base::Failf("open {}: {}", path, errnoText(errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) return base::Failf("read {}: {}", path, errnoText(errno));
  return out;
}

}  // namespace

base::Result<std::string> LoadDefaultPrompt(const std::string& promptType) {
  if (promptType != kPromptFormatting) return base::Failf("unknown prompt type: {}", promptType);
  auto text = readFile(kFormattingPromptPath);
  if (!text) return base::Wrap(fmt::format("reading default prompt {}", kFormattingPromptPath), text.error());
  return text;
}

std::string BuildFormatMessage(const std::string& markdown, const std::string& userInstructions) {
  std::string out(kFormatIntro);
  if (!userInstructions.empty()) out += fmt::format(fmt::runtime(kInstructionsFormat), userInstructions);
  out += kMarkdownHeading;
  out += markdown;
  return out;
}

namespace {

constexpr const char* kFieldsHeading =
    "## Form fields as the page images show them\n\n"
    "Each line: the placeholder, the label printed beside the box, its kind, its page and where it sits "
    "(left and top edge as percent of the page). Put each placeholder beside its own label.\n\n";
constexpr const char* kPNGDataURL = "data:image/png;base64,";

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kDigits[(n >> k) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += rest == 2 ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

ChatMsg BuildFormatMessageWithPages(const std::string& markdown, const std::string& userInstructions,
                                    const PageContext& pages) {
  ChatMsg msg;
  msg.Role = "user";
  msg.Content = BuildFormatMessage(markdown, userInstructions);
  if (!pages.FieldLines.empty()) {
    // Before the Markdown, which stays the message's end.
    std::string fields = kFieldsHeading;
    for (const auto& line : pages.FieldLines) {
      fields += line;
      fields += '\n';
    }
    fields += '\n';
    msg.Content.insert(msg.Content.size() - markdown.size() - kMarkdownHeading.size(), fields);
  }
  for (const auto& png : pages.PagePNGs) msg.ImageURLs.push_back(kPNGDataURL + base64(png));
  return msg;
}

std::string FormatResponse(const std::string& response) {
  if (response.size() <= kFence.size() || response.compare(0, kFence.size(), kFence) != 0) return response;
  size_t newline = response.find('\n');
  if (newline == std::string::npos) return response;
  size_t start = newline + 1;
  size_t end = response.find(kFence, start);
  if (end == std::string::npos) return response.substr(start);
  return response.substr(start, end - start);
}

}  // namespace llm
