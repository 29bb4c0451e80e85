// The open functions of the library interface: each builds a lidar client, enters it in
// the handle registry and returns its handle. Arguments that cannot make a working client
// (an unknown protocol among them) are refused with -1 before construction, so no handle is
// used up by them.
#include <fcntl.h>
#include <string.h>

#include "lidar_client.h"
#include "log.h"
#include "quor_lidar_api.h"
#include "utils.h"

using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;

namespace {

// The command channel keeps at most 63 characters of an address.
constexpr size_t kMaxAddressLength = 63;

bool address_usable(const char* lidar_ip) {
  if (!lidar_ip || !lidar_ip[0]) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot open lidar without an address");
    return false;
  }
  if (strnlen(lidar_ip, kMaxAddressLength + 1) > kMaxAddressLength) {
    QUOR_LOG(QUOR_LOG_ERROR, "lidar address too long: %.64s...", lidar_ip);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int quor_lidar_open_live(const char* name, const char* lidar_ip, uint16_t port, int protocol,
                         uint16_t udp_port) {
  bool use_tcp = false;
  switch (protocol) {
    case 1:
      QUOR_LOG(QUOR_LOG_INFO, "raw_tcp not supported, force to use pcs_tcp");
      use_tcp = true;
      break;
    case 2:
      QUOR_LOG(QUOR_LOG_ERROR, "NOT IMPLEMENTED: protocol %d, cannot open lidar", protocol);
      return -1;
    case 3:
      use_tcp = true;
      break;
    case 4:
      use_tcp = false;
      break;
    default:
      QUOR_LOG(QUOR_LOG_ERROR, "invalid protocol %d", protocol);
      return -1;
  }
  if (!address_usable(lidar_ip)) return -1;
  QuorLidarClient* l = new QuorLidarClient(name, lidar_ip, port, use_tcp, udp_port);
  return QuorLidarBase::add_lidar(l);
}

int quor_lidar_open_file(const char* name, const char* filename, bool raw_format, int play_rate,
                         int rewind, int64_t skip) {
  if (!filename || !filename[0]) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot open file without a name");
    return -1;
  }
  // The source record keeps 255 characters; a longer path would name another file.
  if (strnlen(filename, sizeof(QuorLidarSourceCtx::filename)) >=
      sizeof(QuorLidarSourceCtx::filename)) {
    QUOR_LOG(QUOR_LOG_ERROR, "file name too long: %.64s...", filename);
    return -1;
  }
  if (play_rate < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid play rate entered %d", play_rate);
    return -1;
  }
  int fd = quorvane::QuorUtils::open_file(filename, O_RDONLY, 0);
  if (fd < 0) return -1;
  quorvane::QuorUtils::close_fd(fd);
  if (raw_format) QUOR_LOG(QUOR_LOG_WARN, "quor_raw file not supported, force to use quor_pc file");
  QuorLidarClient* l = new QuorLidarClient(name, filename, play_rate, rewind, skip);
  return QuorLidarBase::add_lidar(l);
}

int quor_lidar_open_ctx(const char* name, void* ctx) {
  if (!ctx) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot open lidar without a source");
    return -1;
  }
  QuorLidarSourceCtx record;
  memcpy(&record, ctx, sizeof record);
  // A descriptor names no command port, which a live source needs: only file and pcap
  // sources are opened this way.
  if (record.source_type != SOURCE_FILE && record.source_type != SOURCE_PCAP) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot open source type %d from a source descriptor", record.source_type);
    return -1;
  }
  if (record.play_rate < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid play rate entered %d", record.play_rate);
    return -1;
  }
  record.ip[sizeof record.ip - 1] = 0;
  record.filename[sizeof record.filename - 1] = 0;
  QuorLidarClient* l = new QuorLidarClient(name, &record);
  return QuorLidarBase::add_lidar(l);
}

}  // extern "C"
