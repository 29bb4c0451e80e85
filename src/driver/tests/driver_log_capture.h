// The log records of chosen sources of the node, from any thread, while the capture lives
// (it holds the logger's callback).
#pragma once

#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log.h"

namespace vantortest {

struct Record {
  int level;
  std::string text;
};

class LogCapture {
 public:
  // Keeps the records whose source file name contains one of `sources`.
  explicit LogCapture(std::vector<std::string> sources) : sources_(std::move(sources)) {
    quorvane::QuorLog::get_instance().set_logs_callback(&LogCapture::cb, this);
  }
  ~LogCapture() { quorvane::QuorLog::get_instance().set_logs_callback(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() {
    std::lock_guard<std::mutex> lock(m_);
    return records_;
  }
  // Records of this level and text.
  int count(int level, const std::string& text) {
    int n = 0;
    for (const Record& r : records()) n += r.level == level && r.text == text;
    return n;
  }
  // Records of this text at any level.
  int count(const std::string& text) {
    int n = 0;
    for (const Record& r : records()) n += r.text == text;
    return n;
  }
  bool has(int level, const std::string& text) { return count(level, text) > 0; }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    records_.clear();
  }

 private:
  static void cb(void* ctx, QuorLogLevel level, const char*, const char* header,
                 const char* message) {
    auto* self = static_cast<LogCapture*>(ctx);
    bool wanted = false;
    for (const std::string& s : self->sources_) wanted = wanted || strstr(header, s.c_str());
    if (!wanted) return;
    std::lock_guard<std::mutex> lock(self->m_);
    self->records_.push_back({level, message});
  }

  const std::vector<std::string> sources_;
  std::mutex m_;
  std::vector<Record> records_;
};

}  // namespace vantortest
