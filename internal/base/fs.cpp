#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace base {

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("mkdir {}: not a directory", dir);
  }
  auto slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(dir.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", dir, std::strerror(errno));
  }
  return Ok();
}

}  // namespace base
