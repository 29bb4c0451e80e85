// Fuzzes the node's YAML configuration reader: the input is the configuration file (read
// from a memory file by its /proc path, as the node reads its file), then every lidar read
// from it is logged as the node does.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log.h"
#include "yaml_tools.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = [] {
    quor_log_level_g = -1;
    return memfd_create("config.yaml", MFD_CLOEXEC);
  }();
  require(fd >= 0);
  require(ftruncate(fd, 0) == 0);
  require(pwrite(fd, data, size, 0) == (ssize_t)size);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<vantor::LidarConfig> lidars;
  vantor::CommonConfig common;
  const int r = vantor::YamlTools::parseConfig(path, lidars, common);
  require(r == 0 || r == -1);
  if (r == -1) require(lidars.empty());  // a refused file appends no lidar
  for (const vantor::LidarConfig& c : lidars) vantor::YamlTools::printConfig(c);
  return 0;
}
