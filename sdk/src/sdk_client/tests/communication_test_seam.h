// The command channel's request primitives for its tests: LidarClientCommunicationTestSeam
// is a friend of LidarClientCommunication and names them without the trailing `_`
// (communication_seam(comm).send_get_command(...) is comm.send_get_command_(...)).
#pragma once

#include <stddef.h>

#include "lidar_client_communication.h"

namespace quorvane {

class LidarClientCommunicationTestSeam {
 public:
  explicit LidarClientCommunicationTestSeam(LidarClientCommunication& comm) : comm_(comm) {}

  int send_get_command(const char* name, char* dst, size_t dst_len, const char* value) {
    return comm_.send_get_command_(name, dst, dst_len, value);
  }

 private:
  LidarClientCommunication& comm_;
};

inline LidarClientCommunicationTestSeam communication_seam(LidarClientCommunication& comm) {
  return LidarClientCommunicationTestSeam(comm);
}

}  // namespace quorvane
