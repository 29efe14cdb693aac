#include "support/fake_chat.h"

namespace testutil {

namespace {
constexpr std::string_view kMarkdownHeading = "## Markdown to clean:\n";
constexpr int kServerThreads = 48;
}  // namespace

FakeChat::FakeChat() {
  handler_ = [](const base::JSON& req) { return Reply{200, Answer(SentMarkdown(req))}; };
  // Enough threads that a client opening too many requests at once is seen doing so.
  server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    int now = ++inFlight_;
    for (int seen = maxInFlight_; now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    Recorded rec{req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                 base::JSON::parse(req.body, nullptr, false)};
    if (rec.body.is_discarded()) rec.body = nullptr;
    Handler h;
    std::chrono::milliseconds delay;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(rec);
      cv_.notify_all();
      h = handler_;
      delay = delay_;
    }
    std::this_thread::sleep_for(delay);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !held_; });
    }
    Reply reply = h(rec.body);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
    --inFlight_;
  });
  server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = files_.find(req.matches[1]);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/pdf");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeChat::~FakeChat() {
  release();
  server_.stop();
  thread_.join();
}

std::string FakeChat::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::string FakeChat::fileURL(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
}

void FakeChat::setHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeChat::setDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void FakeChat::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeChat::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeChat::addFile(const std::string& name, const std::string& bytes) {
  std::lock_guard lock(mu_);
  files_[name] = bytes;
}

bool FakeChat::waitForRequests(size_t n, std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<FakeChat::Recorded> FakeChat::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeChat::Answer(const std::string& content) {
  base::JSON body = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       base::JSON::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})}};
  return body.dump();
}

std::string FakeChat::SentMarkdown(const base::JSON& request) {
  if (!request.is_object() || !request.contains("messages") || request["messages"].size() < 2) return {};
  const auto& content = request["messages"][1]["content"];
  std::string user;
  // Sent as parts (text and images), the text is the first part.
  if (content.is_string()) {
    user = content.get<std::string>();
  } else if (content.is_array() && !content.empty() && content[0].is_object()) {
    user = content[0].value("text", "");
  }
  auto at = user.find(kMarkdownHeading);
  return at == std::string::npos ? std::string() : user.substr(at + kMarkdownHeading.size());
}

}  // namespace testutil
