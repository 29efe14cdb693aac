#include "base/children.h"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace base {

namespace {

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

}  // namespace

int SpawnChildGroup(const std::function<int(pid_t*)>& spawn, pid_t* pid) {
  std::lock_guard lock(mu());
  if (stopping) return ECANCELED;
  int rc = spawn(pid);
  if (rc == 0) groups().insert(*pid);
  return rc;
}

void ForgetChildGroup(pid_t pgid) {
  std::lock_guard lock(mu());
  groups().erase(pgid);
}

void KillChildGroups() {
  std::lock_guard lock(mu());
  stopping = true;
  for (pid_t g : groups()) ::kill(-g, SIGKILL);
}

}  // namespace base
