#include "base/fs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"

namespace base {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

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
    return Failf("mkdir {}: {}", dir, ErrnoText(errno));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, ErrnoText(err));
    }
  }
  ::close(fd);
  return out;
}

FileContent::FileContent(FileContent&& o) noexcept
    : text_(std::move(o.text_)), map_(std::exchange(o.map_, nullptr)), mapSize_(std::exchange(o.mapSize_, 0)) {}

FileContent& FileContent::operator=(FileContent&& o) noexcept {
  if (this != &o) {
    unmap();
    text_ = std::move(o.text_);
    map_ = std::exchange(o.map_, nullptr);
    mapSize_ = std::exchange(o.mapSize_, 0);
  }
  return *this;
}

FileContent::~FileContent() { unmap(); }

void FileContent::unmap() {
  if (map_) ::munmap(map_, mapSize_);
  map_ = nullptr;
  mapSize_ = 0;
}

std::string_view FileContent::View() const {
  if (map_) return {static_cast<const char*>(map_), mapSize_};
  return text_;
}

Result<FileContent> ReadFileContent(const std::string& path, bool map) {
  if (map) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // Populated at once: one call instead of a fault for every page.
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      ::close(fd);
      if (p != MAP_FAILED) {
        FileContent c;
        c.map_ = p;
        c.mapSize_ = static_cast<size_t>(st.st_size);
        return c;
      }
    } else {
      ::close(fd);
    }
    // Empty, not a regular file, or not mappable: read as usual.
  }
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return FileContent(std::move(*text));
}

}  // namespace base
