#include "temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace quortest {

TempDir::TempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data())) path_ = name.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Depth first, without following symbolic links: a link a test made is removed, never
  // what it points to. An entry that cannot be removed does not stop the walk.
  const auto remove_entry = [](const char* p, const struct stat*, int, struct FTW*) {
    remove(p);
    return 0;
  };
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace quortest
