// Input decoding shared by the maintenance tool's fuzz targets.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace lidarctl_fuzz {

inline void require(bool ok) {
  if (!ok) abort();
}

// The peer's replies from data[pos..size): records of a 16-bit little-endian length and that
// many bytes (the last one cut to what is left), at most `max` of them.
inline std::vector<std::string> read_replies(const uint8_t* data, size_t size, size_t pos, size_t max) {
  std::vector<std::string> replies;
  while (pos + 2 <= size && replies.size() < max) {
    size_t len = (size_t)data[pos] | (size_t)data[pos + 1] << 8;
    pos += 2;
    if (len > size - pos) len = size - pos;
    replies.emplace_back(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  }
  return replies;
}

}  // namespace lidarctl_fuzz
