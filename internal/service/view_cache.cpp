#include "service/view_cache.h"

#include <mutex>
#include <utility>

namespace service {

std::shared_ptr<const std::string> ViewCache::Get(int64_t id, uint64_t version) const {
  std::shared_lock lock(mu_);
  auto it = views_.find(id);
  if (it == views_.end() || it->second.version != version) return nullptr;
  return it->second.body;
}

void ViewCache::Put(int64_t id, uint64_t version, std::string body) {
  auto kept = std::make_shared<const std::string>(std::move(body));
  std::unique_lock lock(mu_);
  // Full: start afresh rather than track use; the views refill at one read each.
  if (views_.size() >= maxEntries_ && !views_.contains(id)) views_.clear();
  views_[id] = View{version, std::move(kept)};
}

}  // namespace service
