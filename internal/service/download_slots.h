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

// Counts the downloads running per origin, so that one slow or looping origin
// cannot take every download worker.
class OriginSlots {
 public:
  explicit OriginSlots(int64_t perOrigin) : perOrigin_(perOrigin) {}
  // A slot, given back when the returned handle is dropped; null when the
  // origin already has all of its downloads running.
  std::shared_ptr<void> TryTake(const std::string& origin);

 private:
  int64_t perOrigin_;
  std::mutex m_;
  std::map<std::string, int64_t> running_;
};

}  // namespace service
