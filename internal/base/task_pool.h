// Worker threads running queued tasks: the one pool type of the service, for
// requests, background extraction and the formatting pass alike. Tasks carry
// a share (the client that asked, for requests): tasks of one share run in
// order of submission, and the next worker takes the share with the fewest
// tasks running, the one served longest ago among equals, so that one share's
// flood of tasks only delays its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace base {

// Adds n to the calling thread's niceness (and so to that of the processes it
// starts). Linux keeps one per thread; raising it needs no privilege.
void RaiseThreadNiceness(int n);

class TaskPool {
 public:
  struct Options {
    // Workers running tasks at once.
    int64_t threads = 1;
    // Tasks that may wait beyond one for each idle worker; Submit refuses
    // more. Negative: no bound.
    int64_t queue = -1;
    // Added to the workers' scheduling niceness: background work yields the
    // processor to requests.
    int nice = 0;
    // Workers are started as tasks arrive and end when the queue is empty, so
    // an idle pool holds no thread. They are detached: destroying the pool
    // waits for nothing, and they finish the queue on their own.
    bool onDemand = false;
    // For standing workers: whether destroying the pool runs the tasks still
    // queued (true) or drops them (false). Running tasks are always awaited.
    bool drainOnStop = true;
  };

  explicit TaskPool(Options o);
  TaskPool(int workers, int nice = 0) : TaskPool(Options{.threads = workers, .nice = nice}) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false (and the task dropped) when the queue is full. A
  // task must not throw (callers guard theirs); one that does is dropped.
  bool Submit(std::function<void()> task) { return Submit(std::string(), std::move(task)); }
  // Queues the task under its share. A full queue takes it still when another
  // share holds more waiting tasks than this one: that share's newest task is
  // pushed out, and its `dropped` called (on this thread, without the pool's
  // lock) in place of running it.
  bool Submit(std::string share, std::function<void()> task, std::function<void()> dropped = nullptr);

 private:
  struct Waiting {
    std::function<void()> task;
    std::function<void()> dropped;
  };
  struct Share {
    std::deque<Waiting> waiting;
    size_t running = 0;
    uint64_t servedAt = 0;   // when a worker last took one of its tasks (0: never)
    uint64_t arrivedAt = 0;  // among shares never served, the first to come goes first
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<std::string, Share> shares;  // only shares with tasks waiting or running
    size_t waiting = 0;
    uint64_t clock = 0;
    size_t idle = 0;     // standing workers waiting: they take queued tasks at once
    size_t workers = 0;  // on-demand workers alive
    bool stopping = false;
    // The next task to run, with its share counted as running; s.mu held, something waiting.
    std::function<void()> take(std::string& share);
    void done(const std::string& share);
  };
  static void runTask(std::function<void()>& task);
  static void standingWorker(State& s, bool drain);
  static void onDemandWorker(std::shared_ptr<State> s);

  Options o_;
  // Shared with on-demand workers, which may outlive the pool.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> workers_;
};

}  // namespace base
