/*
 * Claims job rows under a lease and runs one background thread that renews the leases held here
 * and picks up waiting jobs. Work begun in this process enters through Take, work found waiting
 * through the callback registered with On, and both end in Done. held_ lists what to renew and is
 * shared under mu_; starts_ is read by the thread without a lock, so On must not be called after
 * Run.
 */
#include "service/jobs.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>

#include "base/log.h"

namespace service {

namespace {

// How often waiting jobs are looked for and leases renewed, as a share of the lease.
constexpr int kTicksPerLease = 4;
// Jobs taken over in one look at most, so one look never runs long.
constexpr int kTakeOversPerTick = 16;

// Yields host/pid/16 hex digits; the random part tells a restarted process from its predecessor
// when host and pid repeat.
std::string newOwnerName() {
  std::array<unsigned char, 8> bytes{};
  RAND_bytes(bytes.data(), bytes.size());
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  std::array<char, 256> host{};
  // The last byte stays zero, so a truncated host name is still terminated.
  gethostname(host.data(), host.size() - 1);
  return fmt::format("{}/{}/{}", host.data(), getpid(), hex);
}

}  // namespace

Jobs::Jobs(std::shared_ptr<db::DB> d, std::chrono::seconds lease)
    : db_(std::move(d)), lease_(lease), owner_(newOwnerName()) {}

// Waits for the current round to end, its database calls and callbacks included. Jobs still held
// keep their lease until it runs out.
Jobs::~Jobs() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int64_t Jobs::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<db::Job> Jobs::Take(const std::string& kind, int64_t pdfID) {
  if (auto added = db::EnqueueJob(*db_, kind, pdfID); !added) {
    base::Logf("PDF {}: recording the {} job failed: {}", pdfID, kind, added.error());
    return std::nullopt;
  }
  int64_t now = nowMillis();
  // Leases end at a wall-clock millisecond: a 60 s lease ends at now + 60000.
  auto job = db::ClaimJobFor(*db_, kind, pdfID, owner_, now, now + lease_.count() * 1000);
  if (!job) {
    base::Logf("PDF {}: taking the {} job failed: {}", pdfID, kind, job.error());
    return std::nullopt;
  }
  if (!*job) {
    base::Logf("PDF {}: the {} job is held by another replica", pdfID, kind);
    return std::nullopt;
  }
  // From here on the loop renews the lease, until Done.
  std::lock_guard lock(mu_);
  held_[(*job)->ID] = **job;
  return *job;
}

void Jobs::Done(const db::Job& job) {
  {
    // Leaves held_ before the row ends, so that later rounds do not try to renew it.
    std::lock_guard lock(mu_);
    held_.erase(job.ID);
  }
  if (auto st = db::FinishJob(*db_, job.ID, owner_); !st) {
    base::Logf("PDF {}: ending the {} job failed: {}", job.PDFID, job.Kind, st.error());
  }
}

void Jobs::On(const std::string& kind, Start start) { starts_[kind] = std::move(start); }

void Jobs::Run() {
  // Only with SQLite: on a shared database this would take jobs from replicas still working on
  // them.
  if (db_->Kind() == db::Engine::SQLite) {
    if (auto st = db::ReleaseAllLeases(*db_); !st) base::Logf("Error taking back job leases: {}", st.error());
  }
  if (auto st = db::EnqueueUnfinishedWork(*db_); !st) base::Logf("Error recording unfinished work: {}", st.error());
  thread_ = std::thread([this] { loop(); });
}

void Jobs::loop() {
  // A 60 s lease gives a 15 s tick, so one failed renewal does not yet lose the job.
  const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(lease_) / kTicksPerLease;
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Works on a copy, so that Take and Done need not wait for the database calls below.
    std::map<int64_t, db::Job> held = held_;
    lock.unlock();
    int64_t now = nowMillis();
    for (const auto& [id, job] : held) {
      auto renewed = db::RenewJob(*db_, id, owner_, now + lease_.count() * 1000);
      if (renewed && !*renewed) base::Logf("PDF {}: the {} job's lease was lost", job.PDFID, job.Kind);
      if (!renewed) base::Logf("PDF {}: renewing the {} job's lease failed: {}", job.PDFID, job.Kind, renewed.error());
    }
    for (int i = 0; i < kTakeOversPerTick; ++i) {
      now = nowMillis();
      auto job = db::ClaimJob(*db_, owner_, now, now + lease_.count() * 1000);
      if (!job) {
        base::Logf("Error taking a waiting job: {}", job.error());
        break;
      }
      if (!*job) break;
      auto start = starts_.find((*job)->Kind);
      if (start == starts_.end()) {
        base::Logf("Dropping a job of unknown kind {} (PDF {})", (*job)->Kind, (*job)->PDFID);
        if (auto st = db::FinishJob(*db_, (*job)->ID, owner_); !st) {
          base::Logf("Error dropping the job of unknown kind: {}", st.error());
        }
        // The row was ended first, or it would come up again once its lease ran out.
        continue;
      }
      {
        // Must come before the start: the work may call Done at once, and an entry added after
        // that would be renewed without end.
        std::lock_guard hold(mu_);
        held_[(*job)->ID] = **job;
      }
      base::Logf("PDF {}: taking over the {} job (attempt {})", (*job)->PDFID, (*job)->Kind, (*job)->Attempts);
      // Runs on this thread with mu_ free, so the callback may call Done; a slow one delays the
      // renewals of all held jobs.
      start->second(**job);
    }
    lock.lock();
    cv_.wait_for(lock, tick, [this] { return stop_; });
  }
}

}  // namespace service
