// The HTTP checksum functions of the packet reader: thin forwarders to QuorUtils.
#include "quor_lidar_packet_utils.h"
#include "utils.h"

uint32_t QuorPacketReader::calculate_http_crc32(const char* text, uint32_t length,
                                                bool with_separator) {
  return quorvane::QuorUtils::calculate_http_crc32(text, length, with_separator);
}

int QuorPacketReader::verify_http_crc32(const char* url, const char* text) {
  return quorvane::QuorUtils::verify_http_crc32(text, url);
}
