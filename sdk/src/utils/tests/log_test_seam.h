// The log file's rotation step for its tests: RotateLogFileTestSeam is a friend of
// RotateLogFile and names it without the trailing `_` (log_file_seam(f).log_rotate() is
// f.log_rotate_(), called under the file's lock as write calls it).
#pragma once

#include <mutex>

#include "log.h"

namespace quorvane {

class RotateLogFileTestSeam {
 public:
  explicit RotateLogFileTestSeam(RotateLogFile& f) : f_(f) {}

  int log_rotate() {
    std::lock_guard<std::mutex> lock(f_.lock_);
    return f_.log_rotate_();
  }

 private:
  RotateLogFile& f_;
};

inline RotateLogFileTestSeam log_file_seam(RotateLogFile& f) { return RotateLogFileTestSeam(f); }

}  // namespace quorvane
