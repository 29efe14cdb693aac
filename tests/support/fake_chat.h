// A fake chat-completions service on loopback: answers POST
// /v1/chat/completions through a function the test sets, records every
// request, counts the requests it is working on, and serves files under
// /files/ so a test can add documents by URL from the same server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace testutil {

class FakeChat {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Reply(const base::JSON& request)>;

  struct Recorded {
    std::string authorization;
    std::string contentType;
    base::JSON body;  // null when the body was not JSON
  };

  // Answers every request with the Markdown it was sent, unchanged.
  FakeChat();
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  // The base address a client is given: http://127.0.0.1:<port>/v1
  std::string baseURL() const;
  // The address of a file added with addFile.
  std::string fileURL(const std::string& name) const;

  void setHandler(Handler h);
  // Each reply waits this long before it is sent.
  void setDelay(std::chrono::milliseconds d);
  // While held, replies wait until release().
  void hold();
  void release();

  void addFile(const std::string& name, const std::string& bytes);

  // Waits until at least n requests arrived; false on time-out.
  bool waitForRequests(size_t n, std::chrono::seconds timeout = std::chrono::seconds(60));
  std::vector<Recorded> requests() const;
  // The most requests worked on at the same time.
  int maxInFlight() const { return maxInFlight_; }

  // A 200 answer body with one choice holding content.
  static std::string Answer(const std::string& content);
  // The Markdown of the user message of a request (after its heading line).
  static std::string SentMarkdown(const base::JSON& request);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  std::vector<Recorded> requests_;
  std::map<std::string, std::string> files_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

}  // namespace testutil
