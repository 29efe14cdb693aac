// File-system helpers.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Creates dir and its missing parents with the given permission bits (less the
// umask); an existing directory is fine and keeps its own bits.
Status MakeDirs(const std::string& dir, mode_t mode);

// True when path names something that exists (following links); false on any error.
bool FileExists(const std::string& path);

// The whole content of a file, opened close-on-exec; errors read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// A file's whole content, held in memory or mapped (ReadFileContent).
class FileContent {
 public:
  FileContent() = default;
  explicit FileContent(std::string text) : text_(std::move(text)) {}
  FileContent(FileContent&& o) noexcept;
  FileContent& operator=(FileContent&& o) noexcept;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  ~FileContent();

  std::string_view View() const;

 private:
  friend Result<FileContent> ReadFileContent(const std::string& path, bool map);
  void unmap();

  std::string text_;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
};

// ReadFile's content; with map set, a regular file is mapped read-only
// instead. A mapping costs a short-lived process far less (no fresh memory
// to fill), but a file that shrinks while mapped ends the process with
// SIGBUS: only for a process that reads files nobody changes under it, or
// can afford that. The same errors as ReadFile.
Result<FileContent> ReadFileContent(const std::string& path, bool map);

}  // namespace base
