// Provisioning from the command line: organisations, their domains, console
// users with their bcrypt password hashes, and memberships. The service only
// reads these tables; these commands are the way to fill them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

// The default database of the service, relative to its working folder.
inline constexpr const char* kDefaultDBPath = "data/pdf_velmar.db";

// Runs the provisioning command named by args (the arguments after the program
// name, optionally led by "--db PATH"; else on defaultTarget): org ..., user ..., migrate, help.
// Returns the exit status, or nullopt when args name no such command.
std::optional<int> Run(const std::vector<std::string>& args, const std::string& defaultTarget);

// Copies the SQLite database at sqlitePath, with the stored files of the pdfs
// folder beside it, into the empty PostgreSQL database `target` (a libpq
// connection string); returns the exit status.
int Migrate(const std::string& sqlitePath, const std::string& target);

// The usage text of the whole binary.
std::string Usage();

}  // namespace cli
