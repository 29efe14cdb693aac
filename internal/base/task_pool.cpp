#include "base/task_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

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

bool TaskPool::Submit(std::function<void()> task) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (o_.queue >= 0 && s.queue.size() >= static_cast<size_t>(o_.queue) + s.idle) return false;
    s.queue.push_back(std::move(task));
    if (o_.onDemand) {
      // Every worker is busy with a task or about to take one, so below the
      // limit a new task gets a worker of its own.
      if (s.running >= static_cast<size_t>(o_.threads)) return true;
      try {
        std::thread([state = state_, nice = o_.nice] {
          if (nice != 0) RaiseThreadNiceness(nice);
          onDemandWorker(state);
        }).detach();
        ++s.running;
      } catch (const std::exception& e) {
        // The task stays queued: a running worker or the next submission takes it.
        Logf("Error starting a background worker: {}", e.what());
      }
      return true;
    }
  }
  s.cv.notify_one();
  return true;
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
  for (;;) {
    ++s.idle;
    s.cv.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
    --s.idle;
    if (s.stopping && (!drain || s.queue.empty())) return;
    auto task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    runTask(task);
    lock.lock();
  }
}

void TaskPool::onDemandWorker(std::shared_ptr<State> s) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(s->mu);
      if (s->queue.empty()) {
        --s->running;
        return;
      }
      task = std::move(s->queue.front());
      s->queue.pop_front();
    }
    runTask(task);
  }
}

}  // namespace base
