// Child processes: started from an argument vector, never through a shell, each
// as the leader of its own process group. The groups of running children are
// recorded, so that a shutdown can end every one of them before the service
// exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Written with designated initializers; the empty braces let one leave a field
// out without g++'s missing-initializer warning.
struct ChildOptions {
  std::vector<std::string> Argv{};   // Argv[0] is looked up on this process's PATH
  std::optional<std::string> Dir{};  // the working directory; else this process's
  // "NAME=value" entries in place of this process's environment.
  std::optional<std::vector<std::string>> Env{};
  // The bytes of standard input, from a file in memory (no pipe to keep fed);
  // else /dev/null.
  std::optional<std::string> Stdin{};
  int TimeoutSeconds = 120;                     // from the start to the exit
  int64_t MaxOutputBytes = int64_t{256} << 20;  // both output streams together
  // The child's address space (RLIMIT_AS) at most (a setting for the tools that
  // read documents); 0: no bound. Past it the child's allocations fail and it ends.
  int64_t MaxMemoryBytes = 0;
};

struct ChildRun {
  // Ok, or why not: a start failure, the time limit, the output bound, a
  // signal or a non-zero exit ("exit status 3").
  Status Outcome;
  int ExitCode = -1;  // the exit status of a child that exited, else -1
  std::string Stdout;
  std::string Stderr;
};

// A child started by StartChild, until FinishChild collects it: its process
// and the read ends of its two output streams. One never collected is killed
// and reaped when this goes.
class StartedChild {
 public:
  StartedChild() = default;
  StartedChild(StartedChild&& o) noexcept;
  StartedChild& operator=(StartedChild&&) = delete;
  ~StartedChild();

 private:
  friend StartedChild StartChild(const ChildOptions& options);
  friend ChildRun FinishChild(StartedChild& child, const std::function<void(std::string_view)>& onStdout);

  Status status_;  // a start failure; nothing below is set then
  pid_t pid_ = -1;
  int outFD_ = -1;
  int errFD_ = -1;
  int timeoutSeconds_ = 0;
  int64_t maxOutputBytes_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

// Starts options.Argv with an empty signal mask, default signal actions and
// only the three standard descriptors, in its own process group; the caller
// may work while it runs. Once KillChildGroups has run, nothing is started.
StartedChild StartChild(const ChildOptions& options);

// Collects the child: captures its two output streams separately, waits for
// it to exit, and kills its process group once the time limit is reached or
// the output exceeds its bound. onStdout, when given, sees the standard output
// received so far after each read of it.
ChildRun FinishChild(StartedChild& child, const std::function<void(std::string_view)>& onStdout = {});

// StartChild and FinishChild in one.
ChildRun RunChild(const ChildOptions& options);

// Sends SIGKILL to every running child's group and refuses later starts.
void KillChildGroups();

}  // namespace base
