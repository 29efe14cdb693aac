/*
 * Recognises this machine's own addresses, and hands out download slots counted per origin and in
 * total. A slot is a shared_ptr whose deleter lowers both counts under the mutex, so the
 * OriginSlots must outlive every handle it gave out.
 */
#include "service/download_slots.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace service {

bool IsOwnAddress(const std::string& ip) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
      char v4[INET_ADDRSTRLEN] = {};
      return inet_ntop(AF_INET, &a4, v4, sizeof v4) != nullptr && IsOwnAddress(v4);
    }
  } else if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    uint32_t h = ntohl(a4.s_addr);
    if ((h >> 24) == 127 || h == 0) return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // Compared as text, so ip must be spelled as inet_ntop writes it.
    own = ip == text;
  }
  freeifaddrs(list);
  return own;
}

std::shared_ptr<void> OriginSlots::TryTake(const std::string& origin) {
  {
    std::lock_guard lock(m_);
    auto it = running_.find(origin);
    int64_t n = it == running_.end() ? 0 : it->second;
    if (n >= perOrigin_) return nullptr;
    // With 8 workers and 4 busy, an origin holding one slot is refused, while one holding none
    // goes on.
    if (n > 0 && total_ >= halfBusy_) return nullptr;
    ++running_[origin];
    ++total_;
  }
  // The handle points at the counter's owner only to be non-null; dropping it gives the slot back.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, origin](void*) {
    std::lock_guard lock(m_);
    --total_;
    // Erasing at zero keeps only origins with running downloads in the map.
    if (--running_[origin] == 0) running_.erase(origin);
  });
}

}  // namespace service
