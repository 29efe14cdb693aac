// The answers of document views kept in memory, each with the version of the
// document's row it was read at: a write to the row makes it stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace service {

class ViewCache {
 public:
  explicit ViewCache(size_t maxEntries) : maxEntries_(maxEntries) {}

  // The kept body of document id, when it was kept at this version.
  std::shared_ptr<const std::string> Get(int64_t id, uint64_t version) const;
  // Keeps body as the view of document id at version (read before the row was).
  void Put(int64_t id, uint64_t version, std::string body);

 private:
  struct View {
    uint64_t version = 0;
    std::shared_ptr<const std::string> body;
  };
  const size_t maxEntries_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, View> views_;
};

}  // namespace service
