// Helpers of the packet fuzz targets.
#pragma once

#include <stdint.h>

// Stops the run (the fuzzer reports the input) when `cond` does not hold.
#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

inline uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
