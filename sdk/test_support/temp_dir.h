// The tests' scratch folder.
#pragma once

#include <string>

namespace quortest {

// A directory made with mkdtemp under /tmp (its name starts with `prefix`), removed with
// everything in it, sub-folders included, on destruction. path() is empty when it could
// not be made.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "quor_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quortest
