// File-system helpers.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates dir and its missing parents with the given permission bits (less the
// umask); an existing directory is fine and keeps its own bits.
Status MakeDirs(const std::string& dir, mode_t mode);

// The whole content of a file, opened close-on-exec; errors read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
