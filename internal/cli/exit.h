// Exit statuses and error output shared by the commands.
#pragma once

#include <string>

namespace cli {

// A usage error: the usage text on standard error, exit status 2.
inline constexpr int kUsageStatus = 2;

// Writes "pdf-velmar: <message>" to standard error; returns exit status 1.
int Fail(const std::string& message);

}  // namespace cli
