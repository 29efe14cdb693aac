// The chat-completions call over libcurl.

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "llm/llm.h"

namespace llm {

namespace {

constexpr const char* kDefaultModel = "gpt-4o-mini";
// NewClient strips slashes from the end of whichever base address applies, so this one works with
// or without a trailing slash.
constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";
constexpr const char* kChatPath = "/chat/completions";
// Models whose name begins with this take the token limit as max_completion_tokens.
constexpr std::string_view kCompletionTokensPrefix = "gpt-5";
// A configured base address with any other scheme, such as file:, makes the transfer fail.
constexpr const char* kAllowedProtocols = "http,https";
// An answer is a document's Markdown; far below this in practice. The bound
// keeps a misbehaving server from filling the memory.
constexpr size_t kMaxResponseBytes = size_t{64} << 20;

constexpr const char* kKeyNotSet = "OPENAI_API_KEY not set";
constexpr const char* kEmptyResponse = "empty LLM response";
// Any other reason (a length limit, a content filter) means the answer was cut.
constexpr std::string_view kFinishedAnswer = "stop";
// The {:?} prints the reason quoted and escaped, so an absent one shows as "" rather than as a gap
// in the message.
constexpr std::string_view kIncompleteFormat = "LLM answer incomplete (finish_reason {:?})";
// Used when the caller's deadline has passed before anything is sent; a time-out during the
// transfer carries libcurl's own text.
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// Written once at start, before any client; only read after.
Settings settings;

std::string orDefault(const std::string& v, const char* fallback) { return v.empty() ? std::string(fallback) : v; }

// Global initialization runs once per process, and threads arriving meanwhile wait for it. The
// result is kept: after a failure each later call returns false without another attempt.
bool ensureCurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Collects the body of one call. tooLarge lets doChatRaw tell its own size bound from other write
// errors, since libcurl reports both with the same code.
struct Sink {
  std::string body;
  bool tooLarge = false;
};

// libcurl calls this once per chunk, so the body grows over many calls. Returning anything but the
// full length makes curl_easy_perform fail.
size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Tested before appending, so the body never grows past the bound; one of exactly 67108864 bytes
  // is still accepted.
  if (sink->body.size() + len > kMaxResponseBytes) {
    sink->tooLarge = true;
    return 0;  // stops the transfer
  }
  sink->body.append(data, len);
  return len;
}

// A float as JSON with the shortest digits of its own precision (0.1, not
// 0.10000000149011612).
double jsonFloat(float f) {
  // The shortest form of a float, sign and exponent included, takes about 15 characters, so 32
  // suffice and ec needs no check.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminating zero, so the digits go through a string before strtod. For 0.1f
  // the buffer holds "0.1", and the double read from it prints as 0.1 again.
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

const char* kindName(const base::JSON& v) {
  switch (v.type()) {
    case base::JSON::value_t::string:
      return "string";
    case base::JSON::value_t::boolean:
      return "bool";
    case base::JSON::value_t::array:
      return "array";
    case base::JSON::value_t::object:
      return "object";
    case base::JSON::value_t::null:
      return "null";
    // Signed, unsigned and floating values are separate JSON types; the error texts call them all
    // numbers.
    default:
      return "number";
  }
}

// A string member; absent or null reads as empty.
base::Result<std::string> stringMember(const base::JSON& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("cannot read {} as the string {}.{}", kindName(*it), where, key);
  return it->get<std::string>();
}

// Lenient about what is absent, strict about kinds: a missing or null member reads as empty, while
// one of the wrong kind fails the whole decoding. Choices and FinishReasons grow together, one
// entry each per choice, and doChat relies on that when it reads the front of both.
base::Result<ChatResponse> decodeResponse(const base::JSON& doc) {
  ChatResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Failf("cannot read {} as the response object", kindName(doc));
  if (auto it = doc.find("choices"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Failf("cannot read {} as the array choices", kindName(*it));
    for (const auto& choice : *it) {
      ChatMsg msg;
      std::string finish;
      // A null choice still adds an empty message and an empty reason, so it counts as a choice
      // and doChat reports it as incomplete, not as an empty response.
      if (!choice.is_null()) {
        if (!choice.is_object()) return base::Failf("cannot read {} as a choice object", kindName(choice));
        if (auto m = choice.find("message"); m != choice.end() && !m->is_null()) {
          if (!m->is_object()) return base::Failf("cannot read {} as the object message", kindName(*m));
          auto role = stringMember(*m, "role", "message");
          if (!role) return std::unexpected(role.error());
          auto content = stringMember(*m, "content", "message");
          if (!content) return std::unexpected(content.error());
          msg.Role = std::move(*role);
          msg.Content = std::move(*content);
        }
        auto reason = stringMember(choice, "finish_reason", "choice");
        if (!reason) return std::unexpected(reason.error());
        finish = std::move(*reason);
      }
      out.Choices.push_back(std::move(msg));
      out.FinishReasons.push_back(std::move(finish));
    }
  }
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Failf("cannot read {} as the object error", kindName(*it));
    auto message = stringMember(*it, "message", "error");
    if (!message) return std::unexpected(message.error());
    auto type = stringMember(*it, "type", "error");
    if (!type) return std::unexpected(type.error());
    // Set even when both texts are empty: the presence of the object alone makes doChatRaw fail.
    out.Error = ChatError{std::move(*message), std::move(*type)};
  }
  return out;
}

}  // namespace

const std::vector<std::string>& KnownPromptTypes() {
  static const std::vector<std::string> types{std::string(kPromptFormatting)};
  return types;
}

// Takes no lock. A client copies its key, model and address when created, so a later call here
// does not change existing clients.
void Configure(const Settings& s) { settings = s; }

std::string APIKey() { return settings.APIKey; }

std::string Model() { return orDefault(settings.Model, kDefaultModel); }

base::Result<Client> NewClient() {
  std::string key = APIKey();
  if (key.empty()) return base::Fail(kKeyNotSet);
  Client c;
  c.apiKey_ = std::move(key);
  c.model_ = Model();
  std::string baseURL = orDefault(settings.BaseURL, kDefaultBaseURL);
  // A base ending in "/v1/" gives "/v1/chat/completions", not "/v1//chat/completions".
  c.endpoint_ = std::string(base::TrimRightChars(baseURL, "/")) + kChatPath;
  return c;
}

std::string EncodeChatRequest(const ChatRequest& req) {
  base::JSON body = base::JSON::object();
  body["model"] = req.Model;
  base::JSON messages = base::JSON::array();
  for (const auto& m : req.Messages) {
    if (m.ImageURLs.empty()) {
      messages.push_back(base::JSON{{"role", m.Role}, {"content", m.Content}});
      continue;
    }
    // The text part is added even when Content is empty, so a message with two images has three
    // parts.
    base::JSON parts = base::JSON::array();
    parts.push_back(base::JSON{{"type", "text"}, {"text", m.Content}});
    for (const auto& url : m.ImageURLs) {
      parts.push_back(base::JSON{{"type", "image_url"}, {"image_url", base::JSON{{"url", url}}}});
    }
    messages.push_back(base::JSON{{"role", m.Role}, {"content", std::move(parts)}});
  }
  body["messages"] = std::move(messages);
  // Zero stands for "not set" in these three numbers, so a temperature of exactly 0 cannot be
  // requested: the key is left out and the server chooses.
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  if (req.MaxCompletionTokens != 0) body["max_completion_tokens"] = req.MaxCompletionTokens;
  if (req.Temperature != 0) body["temperature"] = jsonFloat(req.Temperature);
  // Invalid UTF-8 in the Markdown becomes U+FFFD instead of failing the call.
  return body.dump(-1, ' ', false, base::JSON::error_handler_t::replace);
}

base::Result<std::string> Client::FormatMarkdown(const Context& ctx, const std::string& systemPrompt,
                                                 const std::string& markdown, const std::string& userInstructions,
                                                 const PageContext* pages) const {
  ChatRequest req;
  req.Model = model_;
  req.Messages.push_back({"system", systemPrompt, {}});
  if (pages) {
    req.Messages.push_back(BuildFormatMessageWithPages(markdown, userInstructions, *pages));
  } else {
    req.Messages.push_back({"user", BuildFormatMessage(markdown, userInstructions), {}});
  }
  // Exactly one of the two limits is set: "gpt-5-mini" sends max_completion_tokens 16000,
  // "gpt-4o-mini" sends max_tokens 16000. The other stays zero and is left out of the body.
  if (base::StartsWith(model_, kCompletionTokensPrefix)) {
    req.MaxCompletionTokens = kMaxTokens;
  } else {
    req.MaxTokens = kMaxTokens;
  }
  req.Temperature = kTemperature;
  return doChat(ctx, req);
}

base::Result<std::string> Client::doChat(const Context& ctx, const ChatRequest& req) const {
  auto resp = doChatRaw(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // Must come before the calls to front() below, which need at least one element.
  if (resp->Choices.empty()) return base::Fail(kEmptyResponse);
  // A cut answer is refused rather than returned, since its Markdown would lack the end of the
  // document. A reason of "length" gives: LLM answer incomplete (finish_reason "length").
  if (resp->FinishReasons.front() != kFinishedAnswer)
    return base::Failf(kIncompleteFormat, resp->FinishReasons.front());
  return std::move(resp->Choices.front().Content);
}

// Encodes the request, sets up a fresh handle, performs the blocking transfer, then checks
// transfer, status, JSON and error object in that order. Most failures are wrapped with the name
// of their stage. payload, errbuf, sink and headerList are locals that libcurl only points to, so
// they must outlive curl_easy_perform.
base::Result<ChatResponse> Client::doChatRaw(const Context& ctx, const ChatRequest& req) const {
  std::string payload;
  try {
    payload = EncodeChatRequest(req);
  } catch (const std::exception& e) {
    return base::Wrap("marshaling request", base::Error(e.what()));
  }

  if (!ensureCurl()) return base::Wrap("creating request", base::Error("initializing libcurl failed"));
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return base::Wrap("creating request", base::Error("curl_easy_init failed"));

  // The cast drops fractions, so less than a millisecond left counts as 0 and is refused below.
  // That matters because libcurl takes a time-out of 0 as no limit at all.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline - std::chrono::steady_clock::now());
  if (ctx.Deadline != std::chrono::steady_clock::time_point::max() && left.count() <= 0) {
    return base::Wrap("HTTP request", base::Error(kDeadlineExceeded));
  }
  auto timeout = std::chrono::milliseconds(kTimeout);
  // The shorter bound wins: with 20 seconds left the limit is 20000 ms, with ten minutes left it
  // stays at 300000 ms. A deadline of max() means none was given.
  if (ctx.Deadline != std::chrono::steady_clock::time_point::max() && left < timeout) timeout = left;

  // The key goes only into this header, never into a message or a log line.
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at the end of the statement.
  headers = curl_slist_append(headers, ("Authorization: Bearer " + apiKey_).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // No 100-continue round trip before a large body.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headerList(headers);
  if (!headers) return base::Wrap("creating request", base::Error("building headers failed"));

  Sink sink;
  // Zeroed so that an empty first byte later shows libcurl wrote no detail, and the general text
  // for the code is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  // Redirects are not followed: the bearer key must not travel to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer here; payload must stay unchanged until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str()) != CURLE_OK) {
    return base::Wrap("creating request", base::Error("invalid URL " + endpoint_));
  }

  CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no status line arrived, which the error handling below uses to tell a failed
  // connection from a broken body.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    // Tested first, since stopping in writeBody shows up only as a general write error.
    if (sink.tooLarge) {
      return base::Wrap("reading response body", base::Error(fmt::format("body exceeds {} bytes", kMaxResponseBytes)));
    }
    // Once the status line arrived, anything but the time-out went wrong
    // while reading the body.
    if (status != 0 && rc != CURLE_OPERATION_TIMEDOUT) return base::Wrap("reading response body", base::Error(text));
    return base::Wrap("HTTP request", base::Error(text));
  }

  // Checked before parsing because the body of a failed call need not be JSON. A redirect such as
  // 302 also ends here.
  if (status != 200) return base::Failf("OpenAI API error (status {}): {}", status, base::CapText(sink.body));

  base::JSON doc;
  // Nesting is measured on the raw text, so a body that is too deep is refused before a tree is
  // built from it.
  if (!base::JSONDepthWithin(sink.body))
    return base::Wrap("parsing response", base::Error(std::string(base::kJSONTooDeep)));
  try {
    doc = base::JSON::parse(sink.body);
  } catch (const std::exception& e) {
    return base::Wrap("parsing response", base::Error(fmt::format("{} (raw: {})", e.what(), base::CapText(sink.body))));
  }
  auto resp = decodeResponse(doc);
  if (!resp) {
    return base::Wrap("parsing response",
                      base::Error(fmt::format("{} (raw: {})", resp.error().Message(), base::CapText(sink.body))));
  }
  // An error object counts even with status 200 and with choices present, so doChat never reads an
  // answer that came with one.
  if (resp->Error) return base::Failf("OpenAI error ({}): {}", resp->Error->Type, resp->Error->Message);
  return resp;
}

}  // namespace llm
