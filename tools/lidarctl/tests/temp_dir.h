// A temporary directory removed with its content, and small file helpers.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lidarctl_test {

// Creates a fresh directory under /tmp and owns it: the destructor deletes the whole tree, so
// results must be read while the object lives.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lidarctl_test_XXXXXX";
    // mkdtemp fills in the six X in place; when it fails, path_ stays empty and the destructor
    // removes nothing.
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failure through ec instead of throwing from a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty list, not an exception.
    for (auto& e : std::filesystem::directory_iterator(path_, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace lidarctl_test
