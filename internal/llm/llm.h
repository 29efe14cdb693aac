// The link to a language model over the chat-completions API: one request that
// asks the model to clean the Markdown generated from a PDF form, the default
// prompt, the user message and the clean-up of the answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace llm {

// The prompt type of the formatting pass, the only one there is.
inline constexpr std::string_view kPromptFormatting = "formatting";
// Every prompt type with a default prompt file, in the order they are listed.
const std::vector<std::string>& KnownPromptTypes();

// The caller's deadline for one call; the call gives up when it passes.
struct Context {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();

  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return Context{std::chrono::steady_clock::now() + d};
  }
};

struct ChatMsg {
  std::string Role;
  std::string Content;
  // Images sent with the text (URLs, data: URLs included); with any, the content is sent as
  // parts: the text, then one image part each.
  std::vector<std::string> ImageURLs;
};

// What a vision model may see beside the Markdown: the pages drawn as PNG, and a line per field
// (index, label, kind, position) so that each placeholder can go beside its own label.
struct PageContext {
  std::vector<std::string> PagePNGs;
  std::vector<std::string> FieldLines;
};

// The request body. Zero numbers are left out of the JSON.
struct ChatRequest {
  std::string Model;
  std::vector<ChatMsg> Messages;
  int MaxTokens = 0;
  int MaxCompletionTokens = 0;
  float Temperature = 0;
};

struct ChatError {
  std::string Message;
  std::string Type;
};

// What is read from an answer; other keys are ignored.
struct ChatResponse {
  std::vector<ChatMsg> Choices;            // the message of each choice
  std::vector<std::string> FinishReasons;  // of each choice: "stop" when the model ended its answer itself
  std::optional<ChatError> Error;
};

// The chat-completions client. Holds only read-only settings, so one client
// may serve several tasks at once; each call uses its own connection.
class Client {
 public:
  // Whole-request bound: connecting, sending and reading the whole answer.
  static constexpr std::chrono::seconds kTimeout{300};
  static constexpr int kMaxTokens = 16000;
  static constexpr float kTemperature = 0.1f;

  // Asks the model to clean markdown under systemPrompt (sent even when
  // empty); userInstructions may be empty. Returns the model's answer as is.
  // With pages, the user message also carries the page images and the field lines.
  base::Result<std::string> FormatMarkdown(const Context& ctx, const std::string& systemPrompt,
                                           const std::string& markdown, const std::string& userInstructions,
                                           const PageContext* pages = nullptr) const;

  const std::string& Model() const { return model_; }
  // Where requests go: the base address with /chat/completions.
  const std::string& Endpoint() const { return endpoint_; }

 private:
  friend base::Result<Client> NewClient();
  Client() = default;

  // The first choice's content; no choice at all is an error.
  base::Result<std::string> doChat(const Context& ctx, const ChatRequest& req) const;
  // One POST; any status but 200, an undecodable body and an error object in
  // the body are errors.
  base::Result<ChatResponse> doChatRaw(const Context& ctx, const ChatRequest& req) const;

  std::string apiKey_;
  std::string model_;
  std::string endpoint_;
};

// The model service: key, model and address, set once at start (Configure) before any client.
struct Settings {
  std::string APIKey;  // empty: the formatting pass is off
  std::string Model;   // empty: "gpt-4o-mini"
  std::string BaseURL; // empty: the public service, "https://api.openai.com/v1"
};
void Configure(const Settings& settings);

// The model service's key; empty when none is set.
std::string APIKey();
// The model asked for: the one set, else "gpt-4o-mini".
std::string Model();

// A client of the configured service; an error when no key is set.
base::Result<Client> NewClient();

// The request as JSON text, keys in the order model, messages, max_tokens,
// max_completion_tokens, temperature.
std::string EncodeChatRequest(const ChatRequest& req);

// The content of prompts/formatting.txt for "formatting", unchanged and read
// on every call.
base::Result<std::string> LoadDefaultPrompt(const std::string& promptType);

// The user message: the fixed request, the instructions when there are any,
// then the Markdown.
std::string BuildFormatMessage(const std::string& markdown, const std::string& userInstructions);

// The user message with the pages' field lines after it, and the page images as data URLs.
ChatMsg BuildFormatMessageWithPages(const std::string& markdown, const std::string& userInstructions,
                                    const PageContext& pages);

// The Markdown of an answer: a code fence wrapping the whole answer is
// removed (fences inside it are kept). An answer that opens a fence and does
// not close it at its end is not one whole Markdown text: an error.
base::Result<std::string> FormatResponse(const std::string& response);

}  // namespace llm
