// Origins of the URLs the intake downloads, and the slots that bound the
// downloads running per origin.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/url.h"

namespace service {

// True when ip (numeric, as a connection reports it) is one of this machine's
// own addresses: loopback, unspecified, or an address of a local interface.
bool IsOwnAddress(const std::string& ip);

// Counts the downloads running per origin, so that slow or looping origins
// cannot take every download worker: one origin runs at most perOrigin at
// once, and an origin already downloading may start another only while fewer
// than half the workers are busy. Once half are, each origin holds one worker
// at most, so slow origins fill the pool only when there are nearly as many of
// them as workers, and a new origin finds one free until then.
class OriginSlots {
 public:
  OriginSlots(int64_t perOrigin, int64_t workers) : perOrigin_(perOrigin), halfBusy_(workers / 2) {}
  // A slot, given back when the returned handle is dropped; null when the
  // origin already has its share running.
  std::shared_ptr<void> TryTake(const std::string& origin);

 private:
  int64_t perOrigin_;
  int64_t halfBusy_;  // downloads running from which an origin gets no second
  std::mutex m_;
  std::map<std::string, int64_t> running_;
  int64_t total_ = 0;
};

}  // namespace service
