// Blocks used by the configuration tests.
#pragma once

#include <string.h>

#include <mutex>
#include <string>

#include "config.h"

namespace quorvane {
namespace testing_blocks {

// A block with a numeric key "enable", a numeric key "rate" and a text key "text". When
// `answer` is non-zero it rejects every pair with that answer.
class ProbeBlock : public Config {
 public:
  explicit ProbeBlock(const char* type = "LidarClient_Probe", int answer = 0)
      : type_(type), answer_(answer) {}

  const char* get_type() const override { return type_; }
  std::mutex& block_mutex() { return mutex_; }

  std::string last_key() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_key_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  const char* type_;
  int answer_;
  std::string last_key_;
  int calls_ = 0;

 public:
  // Settings: everything from here to the end of the object is copied by copy_from_src.
  int32_t enable = 0;
  double rate = 0.0;
  char text[16] = {};

 protected:
  int set_key_value_(const std::string& key, double value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_key_ = key;
    ++calls_;
    if (answer_ != 0) return answer_;
    if (key == "enable") {
      enable = static_cast<int32_t>(value);
    } else if (key == "rate") {
      rate = value;
    } else {
      return -1;
    }
    return 0;
  }
  int set_key_value_(const std::string& key, std::string value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_key_ = key;
    ++calls_;
    if (answer_ != 0) return answer_;
    if (key != "text" || value.size() >= sizeof text) return -1;
    memcpy(text, value.c_str(), value.size() + 1);
    return 0;
  }
  void* get_start_() override { return &enable; }
  size_t get_size_() override {
    return static_cast<size_t>(reinterpret_cast<char*>(this) + sizeof(*this) -
                               reinterpret_cast<char*>(&enable));
  }
};

}  // namespace testing_blocks
}  // namespace quorvane
