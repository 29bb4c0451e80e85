#include "client_stats.h"

#include "lidar_client.h"

namespace quorvane {

ClientStats::ClientStats(QuorLidarClient* client) : ResourceStats(client) {}

void ClientStats::get_extra_info_(char* buf, size_t buf_size, double) {
  if (buf && buf_size > 0) buf[0] = 0;
}

}  // namespace quorvane
