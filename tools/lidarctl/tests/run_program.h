// Runs a program as a child process with its standard output and error captured, under a
// deadline.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace lidarctl_test {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;
};

inline RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                             double deadline_sec = 60) {
  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  quortest::RunResult run = quortest::run_program(words, deadline_sec);
  RunResult result;
  result.status = run.exit_status;
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  result.timed_out = run.timed_out;
  return result;
}

}  // namespace lidarctl_test
