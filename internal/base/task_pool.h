// A fixed set of worker threads running queued tasks in order of submission.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Adds n to the calling thread's niceness (and so to that of the processes it
// starts). Linux keeps one per thread; raising it needs no privilege.
void RaiseThreadNiceness(int n);

class TaskPool {
 public:
  // nice is added to the workers' scheduling niceness: background work
  // yields the processor to requests.
  explicit TaskPool(int workers, int nice = 0);
  // Runs the tasks still queued, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace base
