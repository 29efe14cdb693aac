// Background work as rows any replica may take: extraction of a new document
// and the formatting pass. The replica that starts a piece of work holds the
// job under a lease it renews while the work runs; a replica that dies stops
// renewing, and once the lease has run out another replica takes the job and
// does the work again. A job is never held by two replicas at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/db.h"

namespace service {

inline constexpr const char* kJobExtract = "extract";
inline constexpr const char* kJobFormat = "format";

class Jobs {
 public:
  // Starts the work of a job taken over from elsewhere; the work calls Done when it ends.
  using Start = std::function<void(const db::Job&)>;

  Jobs(std::shared_ptr<db::DB> d, std::chrono::seconds lease);
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Records the job and takes it for this replica; nullopt when another
  // replica holds it (it is doing the work) or the database failed (logged).
  std::optional<db::Job> Take(const std::string& kind, int64_t pdfID);
  // The work of a job ended, whatever its outcome: the job goes.
  void Done(const db::Job& job);

  // How to start each kind of job found waiting (set before Run).
  void On(const std::string& kind, Start start);
  // Records work an older version left unfinished, then renews this
  // replica's leases and takes over jobs whose lease ran out, until destroyed.
  // With the embedded database this process is the only one, so the leases of
  // its previous run are let go at once.
  void Run();

  const std::string& Owner() const { return owner_; }

 private:
  void loop();
  int64_t nowMillis() const;

  std::shared_ptr<db::DB> db_;
  const std::chrono::seconds lease_;
  const std::string owner_;
  std::map<std::string, Start> starts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, db::Job> held_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace service
