#include "base/task_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <tuple>

#include "base/log.h"

namespace base {

void RaiseThreadNiceness(int n) {
  auto tid = static_cast<id_t>(gettid());
  errno = 0;
  int now = getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  (void)setpriority(PRIO_PROCESS, tid, now + n);
}

TaskPool::TaskPool(Options o) : o_(o) {
  if (o_.threads < 1) o_.threads = 1;
  if (o_.onDemand) return;
  for (int64_t i = 0; i < o_.threads; ++i) {
    workers_.emplace_back([s = state_.get(), nice = o_.nice, drain = o_.drainOnStop] {
      if (nice != 0) RaiseThreadNiceness(nice);
      standingWorker(*s, drain);
    });
  }
}

TaskPool::~TaskPool() {
  if (o_.onDemand) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  for (auto& t : workers_) t.join();
}

bool TaskPool::Submit(std::string share, std::function<void()> task, std::function<void()> dropped) {
  State& s = *state_;
  Waiting pushedOut;
  {
    std::lock_guard lock(s.mu);
    if (o_.queue >= 0 && s.waiting >= static_cast<size_t>(o_.queue) + s.idle) {
      auto mine = s.shares.find(share);
      size_t own = mine == s.shares.end() ? 0 : mine->second.waiting.size();
      auto most = s.shares.end();
      for (auto it = s.shares.begin(); it != s.shares.end(); ++it) {
        if (most == s.shares.end() || it->second.waiting.size() > most->second.waiting.size()) most = it;
      }
      if (most == s.shares.end() || most->second.waiting.size() <= own) return false;
      pushedOut = std::move(most->second.waiting.back());
      most->second.waiting.pop_back();
      --s.waiting;
      if (most->second.waiting.empty() && most->second.running == 0) s.shares.erase(most);
    }
    auto [at, fresh] = s.shares.try_emplace(share);
    Share& sh = at->second;
    if (fresh) sh.arrivedAt = ++s.clock;
    sh.waiting.push_back({std::move(task), std::move(dropped)});
    ++s.waiting;
    if (o_.onDemand) {
      // Every worker is busy with a task or about to take one, so below the
      // limit a new task gets a worker of its own.
      if (s.workers < static_cast<size_t>(o_.threads)) {
        try {
          std::thread([state = state_, nice = o_.nice] {
            if (nice != 0) RaiseThreadNiceness(nice);
            onDemandWorker(state);
          }).detach();
          ++s.workers;
        } catch (const std::exception& e) {
          // The task stays queued: a running worker or the next submission takes it.
          Logf("Error starting a background worker: {}", e.what());
        }
      }
    }
  }
  if (!o_.onDemand) s.cv.notify_one();
  if (pushedOut.dropped) {
    try {
      pushedOut.dropped();
    } catch (...) {
      // Like a task, the callback carries its own guard.
    }
  }
  return true;
}

std::function<void()> TaskPool::State::take(std::string& share) {
  auto best = shares.end();
  for (auto it = shares.begin(); it != shares.end(); ++it) {
    const Share& sh = it->second;
    if (sh.waiting.empty()) continue;
    if (best == shares.end()) {
      best = it;
      continue;
    }
    const Share& b = best->second;
    if (std::tie(sh.running, sh.servedAt, sh.arrivedAt) < std::tie(b.running, b.servedAt, b.arrivedAt)) best = it;
  }
  Share& sh = best->second;
  auto task = std::move(sh.waiting.front().task);
  sh.waiting.pop_front();
  --waiting;
  ++sh.running;
  sh.servedAt = ++clock;
  share = best->first;
  return task;
}

void TaskPool::State::done(const std::string& share) {
  auto it = shares.find(share);
  if (it == shares.end()) return;
  if (--it->second.running == 0 && it->second.waiting.empty()) shares.erase(it);
}

void TaskPool::runTask(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // Tasks carry their own guard; this only keeps the worker alive.
  }
  // What the task holds goes now, not when the next one arrives.
  task = nullptr;
}

void TaskPool::standingWorker(State& s, bool drain) {
  std::unique_lock lock(s.mu);
  std::string share;
  for (;;) {
    ++s.idle;
    s.cv.wait(lock, [&s] { return s.stopping || s.waiting > 0; });
    --s.idle;
    if (s.stopping && (!drain || s.waiting == 0)) return;
    auto task = s.take(share);
    lock.unlock();
    runTask(task);
    lock.lock();
    s.done(share);
  }
}

void TaskPool::onDemandWorker(std::shared_ptr<State> s) {
  std::string share;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(s->mu);
      if (s->waiting == 0) {
        --s->workers;
        return;
      }
      task = s->take(share);
    }
    runTask(task);
    std::lock_guard lock(s->mu);
    s->done(share);
  }
}

}  // namespace base
