// Packet utilities of the library interface: thin forwarders to the packet routines.
#include "log.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"

namespace {
// Angle records start this many bytes into an angle-table packet.
constexpr size_t kAnglehvTableOffset = 80;
}  // namespace

extern "C" {

// A result of 0 stands for a refused type, so a caller has to test for it before using the size
// for an allocation.
size_t quor_lidar_get_data_packet_size(QuorItemType item_type, uint32_t item_count,
                                       QuorMultipleReturnMode return_mode) {
  // The size rule ends the process for a type it has no size for; a caller's type is
  // refused here instead.
  if (!quor_item_type_in(static_cast<uint32_t>(item_type), kQuorPointItemTypeMask)) {
    QUOR_LOG(QUOR_LOG_ERROR, "bad type = %d, no data packet size", static_cast<int>(item_type));
    return 0;
  }
  return QuorDataPacketUtils::get_data_packet_size(item_type, item_count,
                                                   static_cast<uint32_t>(return_mode));
}

uint32_t quor_lidar_get_max_points_count(const QuorDataPacket* pkt) {
  // The C interface takes pointers while the packet routines take references, so the pointer is
  // checked before it is dereferenced; the functions below follow the same order.
  QUOR_CHECK(pkt, "pkt");
  if (!quor_item_type_in(pkt->type, kQuorPointItemTypeMask)) {
    QUOR_LOG(QUOR_LOG_WARN, "invalid type %u, no points", static_cast<unsigned>(pkt->type));
    return 0;
  }
  return QuorDataPacketUtils::get_max_points_count(*pkt);
}

// Converts without an angle table: the table argument is null. dst and dst_size are passed on
// without a check here.
bool quor_lidar_convert_to_xyz_pointcloud(const QuorDataPacket* src, QuorDataPacket* dst,
                                          size_t dst_size, bool crc_disable) {
  QUOR_CHECK(src, "src");
  return QuorDataPacketUtils::convert_to_xyz_pointcloud(*src, dst, dst_size, crc_disable,
                                                        nullptr, nullptr, false);
}

bool quor_lidar_convert_to_xyz_pointcloud2(const QuorDataPacket* src, QuorDataPacket* dst,
                                           size_t dst_size, bool crc_disable,
                                           const QuorDataPacket* anglehv_table) {
  QUOR_CHECK(src, "src");
  // The cast to a byte pointer comes before the addition, so the offset counts 80 bytes and not 80
  // packets. A null table has to stay null: adding the offset to it would give a pointer that no
  // longer compares as null. With a null table the call passes on the same arguments as
  // quor_lidar_convert_to_xyz_pointcloud.
  const char* table =
      anglehv_table ? reinterpret_cast<const char*>(anglehv_table) + kAnglehvTableOffset
                    : nullptr;
  return QuorDataPacketUtils::convert_to_xyz_pointcloud(*src, dst, dst_size, crc_disable,
                                                        nullptr, table, false);
}

bool quor_lidar_check_data_packet(const QuorDataPacket* pkt, size_t size) {
  QUOR_CHECK(pkt, "pkt");
  // size is handed on as the caller gave it; nothing here compares it with the packet.
  return QuorDataPacketUtils::check_data_packet(*pkt, size);
}

bool quor_lidar_check_status_packet(const QuorStatusPacket* pkt, size_t size) {
  QUOR_CHECK(pkt, "pkt");
  return QuorDataPacketUtils::check_status_packet(*pkt, size);
}

int quor_lidar_printf_status_packet(const QuorStatusPacket* pkt, char* buffer,
                                    size_t buffer_size) {
  QUOR_CHECK(pkt, "pkt");
  return QuorDataPacketUtils::printf_status_packet(*pkt, buffer, buffer_size);
}

bool quor_lidar_check_status_packet_fault(const QuorStatusPacket* pkt) {
  QUOR_CHECK(pkt, "pkt");
  return QuorDataPacketUtils::check_status_packet_fault(*pkt);
}

bool quor_lidar_check_status_packet_fault_id(const QuorStatusPacket* pkt, int fault_id) {
  QUOR_CHECK(pkt, "pkt");
  // fault_id is passed on without a range check at this level.
  return QuorDataPacketUtils::check_status_packet_fault_id(*pkt, fault_id);
}

int quor_lidar_correct_imu_status(const QuorStatusPacket* pkt, QuorStatusPacket* out_pkt,
                                  bool flag) {
  QUOR_CHECK(pkt, "pkt");
  QUOR_CHECK(out_pkt, "out_pkt");
  // The routine's bool becomes 1 for true and 0 for false, so this int must not be read like the
  // result codes of the lidar's command channel, where 0 means success.
  return QuorDataPacketUtils::fix_imu_status(*pkt, *out_pkt, flag) ? 1 : 0;
}

}  // extern "C"
