// Feeds arbitrary responses to the HTTP response reader in arbitrary pieces.
// Input: byte 0 picks the buffer size, byte 1 seeds the piece sizes, the rest is the
// response as the lidar would send it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "net_manager.h"
#include "net_test_seam.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t off;
  uint32_t seed;
};

long read_source(void* ctx, char* dst, size_t length) {
  Source* s = static_cast<Source*>(ctx);
  if (s->off >= s->size) return 0;
  s->seed = s->seed * 1103515245u + 12345u;
  size_t n = 1 + (s->seed >> 16) % 64;
  if (n > length) n = length;
  if (n > s->size - s->off) n = s->size - s->off;
  memcpy(dst, s->data + s->off, n);
  s->off += n;
  return (long)n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor_log_level_g = -1;  // keep the run quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t buffer_size = 2 + (size_t)data[0] * 8;
  Source src{data + 2, size - 2, 0, data[1]};
  // Exactly the buffer, so that the sanitizer sees any access past it.
  std::vector<char> buffer(buffer_size);
  int status = 0;
  char* content = nullptr;
  int length = 0;
  int ret = quorvane::NetManagerTestSeam::http_read_response(read_source, &src, -1,
                                                             "/command/?get_x", buffer.data(),
                                                             buffer_size, &status, &content,
                                                             &length);
  if (ret == 0) {
    // The body lies inside the buffer and the text is terminated.
    if (content < buffer.data() || content + length > buffer.data() + buffer_size - 1) __builtin_trap();
    if (memchr(buffer.data(), 0, buffer_size) == nullptr) __builtin_trap();
  }
  return 0;
}
