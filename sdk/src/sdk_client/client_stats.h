// Resource statistics of a started lidar client (one object per start).
#pragma once

#include <stddef.h>

#include "resource_stats.h"

namespace quorvane {

class QuorLidarClient;

class ClientStats : public ResourceStats {
 public:
  explicit ClientStats(QuorLidarClient* client);

 protected:
  // Nothing is appended to the summary line.
  void get_extra_info_(char* buf, size_t buf_size, double seconds) override;
};

}  // namespace quorvane
