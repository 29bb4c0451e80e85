// Fuzzes the status packet utilities: 674 packet bytes from the input, then the text
// buffer size, a fault id and the IMU flag from the bytes after them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "quor_lidar_packet_utils.h"

namespace {
void require(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (quor_log_level_g = 0, true);
  (void)quiet;

  alignas(8) uint8_t raw[674] = {0};
  memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  const uint8_t* extra = size > sizeof raw ? data + sizeof raw : nullptr;
  const size_t extra_len = extra ? size - sizeof raw : 0;
  auto byte = [&](size_t i) -> uint8_t { return i < extra_len ? extra[i] : 0; };

  const QuorStatusPacket& pkt = *reinterpret_cast<const QuorStatusPacket*>(raw);

  // Text: an exact-size heap buffer, so any write past it is caught.
  const size_t buf_size = ((size_t)byte(0) | ((size_t)byte(1) << 8)) % 2200;
  char* buf = buf_size ? static_cast<char*>(malloc(buf_size)) : nullptr;
  const int32_t n = QuorDataPacketUtils::printf_status_packet(pkt, buf, buf_size);
  if (buf_size == 0) {
    require(n == -1);
  } else {
    require(n >= 0 && (size_t)n < buf_size && buf[n] == '\0' && strlen(buf) == (size_t)n);
  }
  free(buf);
  if (buf_size == 0) {
    char one;
    require(QuorDataPacketUtils::printf_status_packet(pkt, &one, 0) == -1);
  }

  // Faults: any id that reports a fault implies a fault word is set.
  int32_t id;
  const uint8_t id_bytes[4] = {byte(2), byte(3), byte(4), byte(5)};
  memcpy(&id, id_bytes, sizeof id);
  const bool any = QuorDataPacketUtils::check_status_packet_fault(pkt);
  for (int probe : {id, id % 130, -(id & 0xff)}) {
    if (QuorDataPacketUtils::check_status_packet_fault_id(pkt, probe)) require(any && probe >= 0 && probe <= 126);
  }

  // IMU: copy and in place agree.
  const bool flag = byte(6) & 1;
  alignas(8) uint8_t out[674];
  alignas(8) uint8_t same[674];
  memcpy(same, raw, sizeof same);
  const bool r1 = QuorDataPacketUtils::fix_imu_status(pkt, *reinterpret_cast<QuorStatusPacket*>(out), flag);
  QuorStatusPacket& in_place = *reinterpret_cast<QuorStatusPacket*>(same);
  const bool r2 = QuorDataPacketUtils::fix_imu_status(in_place, in_place, flag);
  require(r1 == r2 && r1 == (raw[15] == 0));
  require(memcmp(out, same, sizeof out) == 0);
  return 0;
}
