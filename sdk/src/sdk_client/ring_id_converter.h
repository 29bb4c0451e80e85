// The ring-id table of one lidar client: two halves of 256 entries, filled by ring-id
// table packets (item type 102) and read by point conversions and the library interface.
#pragma once

#include <stdint.h>

#include <atomic>

#include "quor_lidar_packet.h"
#include "quor_lidar_packet_utils.h"

namespace quorvane {

class RingIdConverter : public RingIdConverterInterface {
 public:
  static constexpr uint32_t kHalves = 2;
  static constexpr uint32_t kEntries = 256;

  RingIdConverter();

  // With null, clears both halves. Otherwise fills half (byte 48 bit 0) from the 256 bytes
  // at byte 70; a packet whose size does not cover them is ignored. The caller serialises
  // updates; lookups may run at the same time on any thread and see each entry either old
  // or new.
  void update_ring_id_table(QuorDataPacket* pkt);

  // Entry scan_id x 4 + channel of the half; 0 for a half other than 0 and 1 or an index
  // outside the table. `mode` is not used.
  uint16_t get_ring_id(QuorLidarMode mode, uint32_t half, uint32_t scan_id,
                       uint32_t channel) override;

 private:
  std::atomic<uint16_t> ring_id_table_[kHalves][kEntries];
};

}  // namespace quorvane
