// Folders for failure tests.
#pragma once

#include <string>

namespace vexa::test {

// A folder in which this process cannot create files: ABase/locked made
// read-only when the process runs as a user; for root, whom permissions do
// not stop, /sys, whose file system refuses new files.
std::string UnwritableFolder(const std::string& ABase);

// The system's reason why a new file cannot be created in AFolder (tried
// with a file that is removed again); empty when it can.
std::string CreateFileError(const std::string& AFolder);

}  // namespace vexa::test
