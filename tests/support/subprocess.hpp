// File: support/subprocess.hpp
//
// Runs a program to completion with a given environment and standard input,
// and collects its exit status and output. For tests that drive the built
// binaries.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velloran::testing {

struct ProcessResult {
  int status = -1;   // exit status; 128 + signal when killed
  std::string out;   // standard output
  std::string err;   // standard error
};

// runProcess(): runs `argv` with exactly `env` as its environment, writes
// `input` to its standard input and closes it. Kills the program after
// `timeoutSeconds`.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& input = "",
                         int timeoutSeconds = 20);

}  // namespace velloran::testing
