// Client of the lidar's maintenance service: every operation sends one text command on a
// new connection and reads its reply, or runs a length-prefixed transfer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "net_manager.h"
#include "quor_lidar_packet.h"

// Inner fault of the lidar firmware; values as the lidar defines them.
enum QuorLidarInFault : int32_t {};

namespace quorvane {

class LidarCommunication : public NetManager {
 public:
  // The reply of "get_status".
  struct StatusCounters {
    int32_t time_config;
    uint64_t up_time;
    uint32_t stream_count;
    int32_t stream_status;
    uint64_t data_sent;
    uint32_t err;
    uint32_t count1;
    uint32_t count2;
    uint32_t count3;
    // 0 when all nine fields were read, else -1 (all fields are zeroed first).
    int set(const char* reply);
  };

  LidarCommunication(const char* ip_addr, uint16_t port, uint16_t start_port, double timeout_sec);
  // Closes a streaming socket that is still open.
  ~LidarCommunication();
  LidarCommunication(const LidarCommunication&) = delete;
  LidarCommunication& operator=(const LidarCommunication&) = delete;

  // Internal configuration.
  double get_config_section_key_value(const char* section, const char* key, double default_value);
  int set_config_section_key_value(const char* section, const char* key, const char* value);
  int get_galvo_mode();
  double get_motor_speed_config();
  double get_ptp_time_stamping();

  double get_frame_rate();

  // Modes.
  int get_mode_status(QuorLidarMode* mode, QuorLidarMode* pre_mode, QuorLidarStatus* status);
  int set_mode(QuorLidarMode mode, QuorLidarMode* mode_before_change, QuorLidarStatus* status);
  int get_calibration_mode_id(int* id);
  const char* get_mode_section(QuorLidarMode mode);
  const char* get_current_mode_section();

  // Registers.
  int reg_read(uint32_t address, uint32_t* value);
  int reg_write(uint32_t address, uint32_t value);
  int get_ext_packet_format(bool* is_extended_format);
  int set_raw_capture_mode(bool on);

  // Identity and plain queries.
  int get_fw_version(char* buffer, size_t length);
  int get_sn(char* buffer, size_t length);
  int get_did(char* buffer, size_t length, const char* name);
  int get_HW_config(int* hw_config);
  int get_model(char* buffer, size_t buffer_len);
  int get_board_name(char* buffer, size_t length);
  int get_fw_sequence(char* buffer, size_t length);
  int get_temperature(char* buffer, size_t length);
  int get_detector_temps(char* buffer, size_t length);
  int get_motor_speeds(char* buffer, size_t length);
  int get_internal_motor_config(char* buffer, size_t length);
  int get_galvo_first_period(char* buffer, size_t length);
  int get_internal_quiet_config(char* buffer, size_t length);
  int get_saved_roi_enable(char* buffer, size_t length);

  // Other commands.
  int set_reboot(int value);
  int clear_fw_inner_faults(uint32_t faults);
  int set_fw_inner_fault_do(QuorLidarInFault fault);
  int set_vertical_roi(double angle);
  int get_vertical_roi(double* vertical_roi_angle);
  int get_apd_cal_status(int* status);

  // The calibration YAML, NUL-terminated, into `buffer` (the payload must be shorter than
  // `length`).
  int get_geo_yaml(char* buffer, size_t length);

  // With `delta`, count2 and count3 become the growth since the previous delta reading.
  int get_status(StatusCounters* counters, bool delta);

  // Streaming socket: closed -> open -> started -> closed.
  int open_streaming();
  // Sends "start %hu" (flag true) or "start direct %hu" with the start port.
  int start_streaming(bool flag);
  int get_streaming_fd();
  void close_streaming();
  int send_stop();

 private:
  // The reply copied into `buffer`: its length; 0 without a reply; -2 when it does not fit.
  int send_command_and_save_reply_(char* buffer, size_t length, const char* command);
  // The reply copied into `buffer`: 0; -1 without a reply; -2 when it does not fit.
  int get_reply_info_(char* buffer, size_t length, const char* command);

  uint16_t start_port_;
  uint32_t first_count2_ = 0;
  uint32_t first_count3_ = 0;
  uint32_t last_count2_ = 0;
  uint32_t last_count3_ = 0;
  uint64_t status_calls_ = 0;
  std::mutex mutex_;
  int streaming_fd_ = -1;
};

}  // namespace quorvane
