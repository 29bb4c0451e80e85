// A lidar object for tests: every operation does nothing and succeeds, except the ones a
// test overrides.
#pragma once

#include <string>

#include "lidar_base.h"

// Constructing one neither assigns a handle nor adds it to the registry. The getters return 0
// without writing to their output arguments, so a test that reads those values has to initialise
// them or override the method.
class LidarDouble : public quorvane::QuorLidarBase {
 public:
  explicit LidarDouble(const char* name) : QuorLidarBase(name) {}

  int set_params_file(const char*, const char*) override { return 0; }
  int set_config_name_value(const char*, const char*) override { return 0; }
  int set_reflectance_mode(QuorReflectanceMode) override { return 0; }
  int set_return_mode(QuorMultipleReturnMode) override { return 0; }
  int set_roi(double, double) override { return 0; }
  // Reports success but leaves both values as the caller had them.
  int get_roi(double*, double*) override { return 0; }
  int set_mode(QuorLidarMode, QuorLidarMode*, QuorLidarStatus*) override { return 0; }
  int get_mode_status(QuorLidarMode*, QuorLidarMode*, QuorLidarStatus*, uint64_t*) override {
    return 0;
  }
  int get_anglehv_table(QuorDataPacket*) override { return 0; }
  int get_attribute(const char*, double*) override { return 0; }
  int get_attribute_string(const char*, char*, size_t) override { return 0; }
  int set_attribute_string(const char*, const char*) override { return 0; }
  int set_faults_save_raw(const std::string&) override { return 0; }
  int set_motion_compensation(double*, double*) override { return 0; }
  int thread_setaffinity_np(size_t, const cpu_set_t*, int) override { return 0; }
  int get_fw_state(QuorLidarState*, int*) override { return 0; }
  int get_fw_version(char*, int) override { return 0; }
  int get_sn(char*, int) override { return 0; }
  int get_model(char*, int) override { return 0; }
  int start() override { return 0; }
  void stop() override {}
  void print_stats() override {}
  // Null stands for a lidar without a ring id converter, a case that callers have to handle.
  RingIdConverterInterface* get_ring_id_converter() override { return nullptr; }
  // Discards the counts, so a ResourceStats object under test changes only through direct calls to
  // it.
  void stats_update_packet_bytes(quorvane::ResourceStats::PacketType, size_t, size_t) override {}
  // The state is fixed at STATE_INIT, the one in which a lidar may be closed; start() does not
  // change it.
  int get_state_() override { return STATE_INIT; }
};
