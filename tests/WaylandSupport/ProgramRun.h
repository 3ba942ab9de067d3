// Runs a program (no shell) and collects its output.
#pragma once

#include <string>
#include <vector>

namespace vexa::test {

struct TProgramResult {
  int Status = -1;  // exit status; -1 when it could not run or was killed
  std::string Out, Err;
};

TProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace vexa::test
