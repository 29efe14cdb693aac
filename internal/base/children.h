// Process groups of the running child processes, so that a shutdown can end
// every one of them before the service exits.
#pragma once

#include <sys/types.h>

#include <functional>

namespace base {

// Runs spawn (which starts a child as the leader of its own process group and
// stores its pid) and records the group, both under one lock, so that a
// shutdown cannot slip between the two. Once KillChildGroups has run, nothing
// is spawned and ECANCELED is returned; otherwise spawn's own result.
int SpawnChildGroup(const std::function<int(pid_t*)>& spawn, pid_t* pid);

// Forgets a group; call it after the child has exited and before it is
// reaped, while its id cannot yet name another process.
void ForgetChildGroup(pid_t pgid);

// Sends SIGKILL to every recorded group and refuses later spawns.
void KillChildGroups();

}  // namespace base
