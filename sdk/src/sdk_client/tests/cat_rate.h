// `cat file > /dev/null` timed, for the replay benchmarks: the rate of reading the same file
// from the page cache without the library, printed beside the library's rate.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace benchcat {

// Seconds one `cat path > /dev/null` took, or a negative value when cat failed.
inline double cat_seconds(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execlp("cat", "cat", path.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Median of the seconds recorded for one side of the comparison.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line: the library's and cat's MB/s over `bytes` and their ratio.
inline void print_ratio(const char* what, double bytes, const std::vector<double>& library_s,
                        const std::vector<double>& cat_s) {
  const double l = median(library_s), c = median(cat_s);
  if (l <= 0 || c <= 0) {
    printf("%s: not measured\n", what);
    return;
  }
  printf("%s: library %.0f MB/s, cat %.0f MB/s, library/cat %.3f (medians of %zu and %zu runs)\n",
         what, bytes / l / 1e6, bytes / c / 1e6, c / l, library_s.size(), cat_s.size());
}

}  // namespace benchcat
