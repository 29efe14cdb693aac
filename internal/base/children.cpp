#include "base/children.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/errno_text.h"

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// The output pipe, and one read from it.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kReadChunk = size_t{1} << 16;
constexpr size_t kOutputReserve = size_t{1} << 20;

// ---------------------------------------------------------------------------
// Process groups

std::mutex& mu() {
  static std::mutex m;
  return m;
}
// Guarded by mu().
std::set<pid_t>& groups() {
  static std::set<pid_t> g;
  return g;
}
bool stopping = false;

// Runs spawn (which starts a child as the leader of its own process group and
// stores its pid) and records the group, both under one lock, so that a
// shutdown cannot slip between the two. Once KillChildGroups has run, nothing
// is spawned and ECANCELED is returned; otherwise spawn's own result.
int spawnChildGroup(const std::function<int(pid_t*)>& spawn, pid_t* pid) {
  std::lock_guard lock(mu());
  if (stopping) return ECANCELED;
  int rc = spawn(pid);
  if (rc == 0) groups().insert(*pid);
  return rc;
}

// Forgets a group; called after the child has exited and before it is
// reaped, while its id cannot yet name another process.
void forgetChildGroup(pid_t pgid) {
  std::lock_guard lock(mu());
  groups().erase(pgid);
}

// ---------------------------------------------------------------------------
// Handles

// A file descriptor closed on every way out.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  ~FD() { reset(); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  FD read, write;
};

bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

// A file in memory holding bytes, read from its start: the child's standard
// input, which it can read at its own pace while nobody here writes.
Result<int> memoryFile(std::string_view bytes) {
  FD fd(::memfd_create("stdin", MFD_CLOEXEC));
  if (fd.get() < 0) return Fail(fmt::format("creating standard input: {}", ErrnoText(errno)));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("writing standard input: {}", ErrnoText(errno)));
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Fail(fmt::format("writing standard input: {}", ErrnoText(errno)));
  return fd.release();
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// Starting

// Only the three standard streams: client sockets and files that a library
// opened without close-on-exec stay with the service.
void setStreams(SpawnActions& actions, int in, const Pipe& out, const Pipe& err, const ChildOptions& options) {
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions.a, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.a, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.a, err.write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions.a, STDERR_FILENO + 1);
  if (options.Dir) posix_spawn_file_actions_addchdir_np(&actions.a, options.Dir->c_str());
}

// Its own process group, so that a time-out or a shutdown also ends anything
// it started; none of the service's blocked or ignored signals.
void setGroupAndSignals(SpawnAttr& attr) {
  posix_spawnattr_setpgroup(&attr.a, 0);
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  posix_spawnattr_setsigmask(&attr.a, &noSignals);
  posix_spawnattr_setsigdefault(&attr.a, &allSignals);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::vector<char*> pointersOf(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Sleeps until the child may have ended or the deadline passed. A pidfd wakes
// us the moment it exits; without one (old kernels) poll in short steps.
void waitForExit(pid_t pid, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    ::close(pfd);
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// ---------------------------------------------------------------------------
// Collecting

// Reads the child's standard output and error into out until both close; both at once, as a
// child blocked on a full error pipe would otherwise never finish its output. Returns why it
// stopped early (the time limit, the output bound, a read error), or empty.
std::string drainOutput(FD& outRead, FD& errRead, ChildRun& out, Clock::time_point deadline, int timeoutSeconds,
                        int64_t maxOutputBytes, const std::function<void(std::string_view)>& onStdout) {
  std::string failure;
  FD* fds[2] = {&outRead, &errRead};
  std::string* sinks[2] = {&out.Stdout, &out.Stderr};
  // Room for the output of most documents at once: growing by copies costs more than the pages never touched.
  out.Stdout.reserve(kOutputReserve);
  int64_t received = 0;
  while (failure.empty() && (fds[0]->get() >= 0 || fds[1]->get() >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failure = fmt::format("timed out after {}s", timeoutSeconds);
      break;
    }
    pollfd pfds[2];
    for (int i = 0; i < 2; ++i) pfds[i] = {fds[i]->get(), POLLIN, 0};  // poll skips fd -1
    int n = ::poll(pfds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0) {
      if (errno != EINTR) failure = fmt::format("reading output: {}", ErrnoText(errno));
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfds[i].fd < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Read straight into the text, past its end; what did not arrive is cut off again.
      std::string& sink = *sinks[i];
      const size_t had = sink.size();
      ssize_t got = 0;
      int readErrno = 0;
      sink.resize_and_overwrite(had + kReadChunk, [&](char* p, size_t) {
        got = ::read(pfds[i].fd, p + had, kReadChunk);
        readErrno = errno;
        return had + (got > 0 ? static_cast<size_t>(got) : 0);
      });
      if (got > 0) {
        if (static_cast<int64_t>(got) > maxOutputBytes - received) {
          sink.resize(had);
          failure = fmt::format("output exceeds {} bytes", maxOutputBytes);
          break;
        }
        received += got;
        if (i == 0 && onStdout) onStdout(sink);
      } else if (got == 0 || readErrno != EINTR) {
        fds[i]->reset();
      }
    }
  }
  return failure;
}

// Waits, within the time limit, for a child that closed its output to end: the limit holds until
// it does. It is only looked at here, not reaped: until the group is forgotten its id must not be
// freed for another process. Returns why it was not seen to end, or empty once it has.
std::string awaitExit(pid_t pid, Clock::time_point deadline, int timeoutSeconds) {
  for (;;) {
    siginfo_t info{};
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) {
      return "";
    } else if (w < 0 && errno != EINTR) {
      return fmt::format("waiting: {}", ErrnoText(errno));
    } else if (Clock::now() >= deadline) {
      return fmt::format("timed out after {}s", timeoutSeconds);
    } else if (w == 0) {
      waitForExit(pid, deadline);
    }
  }
}

}  // namespace

StartedChild::StartedChild(StartedChild&& o) noexcept
    : status_(std::move(o.status_)),
      pid_(std::exchange(o.pid_, -1)),
      outFD_(std::exchange(o.outFD_, -1)),
      errFD_(std::exchange(o.errFD_, -1)),
      timeoutSeconds_(o.timeoutSeconds_),
      maxOutputBytes_(o.maxOutputBytes_),
      deadline_(o.deadline_) {}

StartedChild::~StartedChild() {
  if (outFD_ >= 0) ::close(outFD_);
  if (errFD_ >= 0) ::close(errFD_);
  if (pid_ > 0) {
    // Never collected: ended here, so that it neither runs on nor stays a zombie.
    ::kill(-pid_, SIGKILL);
    forgetChildGroup(pid_);
    int status = 0;
    reap(pid_, &status);
  }
}

StartedChild StartChild(const ChildOptions& options) {
  StartedChild child;
  child.timeoutSeconds_ = options.TimeoutSeconds;
  child.maxOutputBytes_ = options.MaxOutputBytes;
  if (options.Argv.empty()) {
    child.status_ = Fail("exec: no program");
    return child;
  }
  Pipe outPipe, errPipe;
  if (!makePipe(outPipe) || !makePipe(errPipe)) {
    child.status_ = Fail(fmt::format("creating pipes: {}", ErrnoText(errno)));
    return child;
  }
  // Room for much output (a whole form's words from pdftotext), so that the
  // child seldom waits for a reader that is busy elsewhere; the default stays
  // where the system refuses.
  ::fcntl(outPipe.write.get(), F_SETPIPE_SZ, kPipeBytes);
  FD in;
  if (options.Stdin) {
    auto fd = memoryFile(*options.Stdin);
    if (!fd) {
      child.status_ = std::unexpected(fd.error());
      return child;
    }
    in.reset(*fd);
  }

  SpawnActions actions;
  setStreams(actions, in.get(), outPipe, errPipe, options);
  SpawnAttr attr;
  setGroupAndSignals(attr);
  std::vector<char*> args = pointersOf(options.Argv);
  std::vector<char*> env;
  if (options.Env) env = pointersOf(*options.Env);
  char** envp = options.Env ? env.data() : environ;
  pid_t pid = 0;
  int rc =
      spawnChildGroup([&](pid_t* p) { return posix_spawnp(p, args[0], &actions.a, &attr.a, args.data(), envp); }, &pid);
  if (rc != 0) {
    child.status_ = Fail(fmt::format("exec: \"{}\": {}", options.Argv[0], ErrnoText(rc)));
    return child;
  }
  child.pid_ = pid;
  // posix_spawn has no resource limits of its own and the limit must not bind
  // this process, so it is set on the child from here. posix_spawn returns
  // once the child has replaced itself by the program (glibc's child shares
  // this thread's memory until its exec), so the limit is in place a few
  // microseconds into the program's start, long before it reads its input.
  if (options.MaxMemoryBytes > 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.MaxMemoryBytes);
    if (::prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0 && errno != ESRCH) {
      // A child that cannot be bounded is not left running unbounded.
      int err = errno;
      ::kill(-pid, SIGKILL);
      forgetChildGroup(pid);
      int status = 0;
      reap(pid, &status);
      child.pid_ = -1;
      child.status_ = Fail(fmt::format("limiting the memory of \"{}\": {}", options.Argv[0], ErrnoText(err)));
      return child;
    }
  }
  child.deadline_ = Clock::now() + std::chrono::seconds(options.TimeoutSeconds);
  child.outFD_ = outPipe.read.release();
  child.errFD_ = errPipe.read.release();
  return child;  // the write ends close here: the child holds its own
}

ChildRun FinishChild(StartedChild& child, const std::function<void(std::string_view)>& onStdout) {
  ChildRun out;
  if (!child.status_) {
    out.Outcome = std::move(child.status_);
    return out;
  }
  FD outRead(std::exchange(child.outFD_, -1));
  FD errRead(std::exchange(child.errFD_, -1));
  const pid_t pid = std::exchange(child.pid_, -1);
  const int timeoutSeconds = child.timeoutSeconds_;

  std::string failure =
      drainOutput(outRead, errRead, out, child.deadline_, timeoutSeconds, child.maxOutputBytes_, onStdout);
  outRead.reset();
  errRead.reset();
  if (failure.empty()) failure = awaitExit(pid, child.deadline_, timeoutSeconds);
  const bool exited = failure.empty();

  // The group is killed before the child is reaped, while its id still names it.
  if (!exited) ::kill(-pid, SIGKILL);
  forgetChildGroup(pid);
  int status = 0;
  reap(pid, &status);
  if (WIFEXITED(status)) out.ExitCode = WEXITSTATUS(status);
  if (!failure.empty()) {
    out.Outcome = Fail(failure);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.Outcome = Fail(describeStatus(status));
  }
  return out;
}

ChildRun RunChild(const ChildOptions& options) {
  StartedChild child = StartChild(options);
  return FinishChild(child);
}

void KillChildGroups() {
  std::lock_guard lock(mu());
  stopping = true;
  for (pid_t g : groups()) ::kill(-g, SIGKILL);
}

}  // namespace base
