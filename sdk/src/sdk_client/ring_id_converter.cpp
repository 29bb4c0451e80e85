/*
 * Holds the ring-id table in relaxed atomics, so one updater can rewrite it while conversions look
 * entries up without a lock; a lookup during an update may meet a mix of old and new entries.
 */
#include "ring_id_converter.h"

#include "log.h"

namespace quorvane {

RingIdConverter::RingIdConverter() {
  for (auto& half : ring_id_table_) {
    for (auto& entry : half) entry.store(0, std::memory_order_relaxed);
  }
}

void RingIdConverter::update_ring_id_table(QuorDataPacket* pkt) {
  if (pkt == nullptr) {
    for (auto& half : ring_id_table_) {
      for (auto& entry : half) entry.store(0, std::memory_order_relaxed);
    }
    return;
  }
  const uint32_t size = pkt->common.size;
  if (size < kQuorDataPacketHeaderSize + kEntries) {
    QUOR_LOG(QUOR_LOG_WARN, "ring id table packet too short: %u bytes", size);
    return;
  }
  const uint32_t h = pkt->ring_id_table_half();
  const uint8_t* table = reinterpret_cast<const uint8_t*>(pkt->payload());
  for (uint32_t i = 0; i < kEntries; ++i) {
    ring_id_table_[h][i].store(table[i], std::memory_order_relaxed);
  }
}

uint16_t RingIdConverter::get_ring_id(QuorLidarMode, uint32_t half, uint32_t scan_id,
                                      uint32_t channel) {
  if (half >= kHalves) return 0;
  // Widened to 64 bits so that a huge scan_id cannot wrap back into the table: 0x40000000 with
  // channel 0 gives index 4294967296 and returns 0, not entry 0.
  const uint64_t index = static_cast<uint64_t>(scan_id) * 4 + channel;
  if (index >= kEntries) return 0;
  return ring_id_table_[half][index].load(std::memory_order_relaxed);
}

}  // namespace quorvane
