// A loopback web site for the tests that add documents by URL.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace testutil {

// A loopback web server that counts the requests it sees.
class Origin {
 public:
  Origin() {
    server_.Get(R"(/(\w+)\.pdf)", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/pdf");
    });
    // Holds the answer until released: a download that takes as long as the test wants.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 404;
    });
    server_.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.set_redirect(req.get_param_value("to"), 302);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Origin() {
    release = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& name, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/" + name;
  }

  std::map<std::string, std::string> files;
  std::atomic<int> hits{0};
  std::atomic<bool> release{false};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testutil
