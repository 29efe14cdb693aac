// File-system helpers.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates dir and its missing parents with the given permission bits (less the
// umask); an existing directory is fine and keeps its own bits.
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace base
