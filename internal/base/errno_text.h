// The text of an errno value.
#pragma once

#include <string>
#include <system_error>

namespace base {

// "No such file or directory"; safe in any thread, unlike strerror.
inline std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace base
