// The package's version and the text of --version, the same for every program.
#pragma once

#include <string>

// VEXA_PACKAGE_VERSION comes from the build (the project's version) for the
// programs that print it.
#ifndef VEXA_PACKAGE_VERSION
#error "VEXA_PACKAGE_VERSION is defined by the build for the programs"
#endif

namespace vexa {

inline const char* PackageVersion() { return VEXA_PACKAGE_VERSION; }

// "PROGRAM (Vexa Screen Recorder) VERSION" followed by the copyright and
// licence lines, as GNU programs print them.
inline std::string VersionText(const char* AProgram) {
  return std::string(AProgram) + " (Vexa Screen Recorder) " + VEXA_PACKAGE_VERSION +
         "\n"
         "Copyright (C) 2026 The Vexa Screen Recorder developers.\n"
         "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace vexa
