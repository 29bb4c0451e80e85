#include "lidar_communication.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log.h"

namespace quorvane {

namespace {

// Register and bit that get_ext_packet_format tests.
constexpr uint32_t kExtFormatRegister = 0x1104;
constexpr uint32_t kExtFormatBit = 0x20000;
// Register and bit that set_raw_capture_mode clears, leaving the other bits of the register as
// read.
constexpr uint32_t kRawModeRegister = 0x1004;
constexpr uint32_t kRawModeBit = 0x2;

// Skips a run of white space (none included), as a blank of a scanf pattern does.
const char* skip_space(const char* p) {
  while (isspace((unsigned char)*p)) ++p;
  // Stops at the terminating NUL at the latest, since NUL is not white space. The cast in the loop
  // keeps bytes above 0x7F from reaching isspace as negative values, which would be undefined.
  return p;
}

}  // namespace

// Parsing stops at the first field that does not match. The fields before it keep their values and
// the rest stay zero from the memset, so a failed call still leaves the struct fully defined.
int LidarCommunication::StatusCounters::set(const char* reply) {
  memset(this, 0, sizeof *this);
  // These locals have exactly the types that %lx and %lu write; uint64_t may be a different type
  // on some platforms. up_time is read as hexadecimal, so "up_time=1f" gives 31, while data_sent
  // is decimal.
  unsigned long up = 0, sent = 0;
  int n = sscanf(reply,
                 "time_config=%d up_time=%lx err=0x%x stream_status=%d stream_count=%u "
                 "data_sent=%lu count1=%u count2=%u count3=%u",
                 &time_config, &up, &err, &stream_status, &stream_count, &sent, &count1, &count2,
                 &count3);
  up_time = up;
  data_sent = sent;
  return n == 9 ? 0 : -1;
}

// Only stores settings; the streaming socket stays at -1 until open_streaming. start_port is the
// port number later sent in the start command, separate from the port that commands connect to.
LidarCommunication::LidarCommunication(const char* ip_addr, uint16_t port, uint16_t start_port,
                                       double timeout_sec)
    : NetManager(ip_addr, port, timeout_sec), start_port_(start_port) {}

LidarCommunication::~LidarCommunication() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (streaming_fd_ >= 0) close(streaming_fd_);
  streaming_fd_ = -1;
}

// ---------------------------------------------------------------- configuration values

double LidarCommunication::get_config_section_key_value(const char* section, const char* key,
                                                        double default_value) {
  char* reply = send_command_and_get_reply("%s %s %s", "get_i_config", section, key);
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get %s %s, use default value %f", section, key, default_value);
    return default_value;
  }
  // "[section]", white space, the key, optional white space, "=", a number. Parsed by
  // hand: the section and key are text, never part of a pattern.
  bool ok = false;
  double value = 0;
  const char* p = reply;
  size_t section_len = strlen(section), key_len = strlen(key);
  if (*p == '[' && strncmp(p + 1, section, section_len) == 0 && p[1 + section_len] == ']') {
    p = skip_space(p + 2 + section_len);
    if (key_len > 0 && strncmp(p, key, key_len) == 0) {
      p = skip_space(p + key_len);
      if (*p == '=') {
        p = skip_space(p + 1);
        char* end = nullptr;
        value = strtod(p, &end);
        ok = end != p;
      }
    }
  }
  if (!ok) {
    QUOR_LOG(QUOR_LOG_ERROR, "invalid return for %s %s, %s, use default value %f", section, key, reply,
             default_value);
    value = default_value;
  }
  free(reply);
  return value;
}

int LidarCommunication::set_config_section_key_value(const char* section, const char* key,
                                                     const char* value) {
  timeout_ = 2.0;
  char* reply = send_command_and_get_reply("%s %s %s %s", "set_i_config", section, key, value);
  timeout_ = 0.5;
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot set %s %s to %s", section, key, value);
    return -1;
  }
  free(reply);
  return 0;
}

int LidarCommunication::get_galvo_mode() {
  // The cast drops a fraction. 1 is also the fallback, so a failed query looks the same as a lidar
  // that reports 1.
  return (int)get_config_section_key_value("motor", "galvo_mode", 1);
}

double LidarCommunication::get_motor_speed_config() {
  const char* section = get_current_mode_section();
  if (!section) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to get mode section");
    return -1;
  }
  return get_config_section_key_value(section, "mtr_f_rpm", -1);
}

// Gives 0 both when the lidar says 0 and when the query fails.
double LidarCommunication::get_ptp_time_stamping() {
  return get_config_section_key_value("time", "time_stamping", 0);
}

// ---------------------------------------------------------------- frame rate

double LidarCommunication::get_frame_rate() {
  char model[2];
  if (get_model(model, sizeof model) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to get lidar model");
    return -1;
  }
  if (strcmp(model, "v") == 0 || strcmp(model, "h") == 0) {
    char* reply = send_command_and_get_reply("get_frame_rate");
    if (!reply) {
      QUOR_LOG(QUOR_LOG_WARN, "Failed to get_frame_rate");
      return -1;
    }
    double rate = 0;
    int n = sscanf(reply, "%lf", &rate);
    if (n != 1) {
      QUOR_LOG(QUOR_LOG_ERROR, "Invalid get_frame_rate reply %s", reply);
      rate = -1;
    }
    free(reply);
    return rate;
  }
  const char* section = get_current_mode_section();
  if (!section) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to create section of get frame rate.");
    return -1;
  }
  return get_config_section_key_value(section, "galvo_framerate", 10);
}

// ---------------------------------------------------------------- modes

int LidarCommunication::get_mode_status(QuorLidarMode* mode, QuorLidarMode* pre_mode,
                                        QuorLidarStatus* status) {
  char* reply = send_command_and_get_reply("get_mode");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "Cannot get_mode");
    return -2;
  }
  int last = 0, current = 0, st = 0;
  int n = sscanf(reply, "lastmode=%d mode=%d status=%d", &last, &current, &st);
  if (n < 3) {
    QUOR_LOG(QUOR_LOG_ERROR, "bad reply for get_mode %s", reply);
    free(reply);
    return -2;
  }
  free(reply);
  if (pre_mode) *pre_mode = (QuorLidarMode)last;
  if (mode) *mode = (QuorLidarMode)current;
  if (status) *status = (QuorLidarStatus)st;
  return 0;
}

int LidarCommunication::set_mode(QuorLidarMode mode, QuorLidarMode* mode_before_change,
                                 QuorLidarStatus* status) {
  timeout_ = 5.0;
  char* reply = send_command_and_get_reply("set_mode %d", (int)mode);
  timeout_ = 0.5;
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "Cannot set_mode %d", (int)mode);
    return -2;
  }
  int before = 0, st = 0;
  int n = sscanf(reply, "%d %d", &before, &st);
  if (n < 2) {
    QUOR_LOG(QUOR_LOG_ERROR, "bad reply for set_mode %s", reply);
    free(reply);
    return -2;
  }
  free(reply);
  if (mode_before_change) *mode_before_change = (QuorLidarMode)before;
  if (status) *status = (QuorLidarStatus)st;
  return 0;
}

int LidarCommunication::get_calibration_mode_id(int* id) {
  char* reply = send_command_and_get_reply("calibration_mode_id");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "Cannot get_calibration_mode_id");
    return -2;
  }
  int value = 0;
  int ret = 0;
  if (sscanf(reply, "%d", &value) != 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "bad reply for get_calibration_mode_id %s", reply);
    ret = -2;
  } else if (value != 0 && value != 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "invalid calibration mode id %s", reply);
    ret = -2;
  } else if (id) {
    *id = value;
  }
  free(reply);
  return ret;
}

const char* LidarCommunication::get_mode_section(QuorLidarMode mode) {
  switch ((int)mode) {
    case 4:
      return "shortrange_mode";
    case 5: {
      int id = 0;
      if (get_calibration_mode_id(&id) != 0) {
        QUOR_LOG(QUOR_LOG_ERROR, "Failed to get calibration id.");
        return nullptr;
      }
      return id == 1 ? "calibration_mode" : "calibration_mode_1";
    }
    case 6:
    case 7:
      return "quiet_mode";
    case 10:
      return "exhibition_mode";
    default:
      return "motor";
  }
}

const char* LidarCommunication::get_current_mode_section() {
  QuorLidarMode mode;
  if (get_mode_status(&mode, nullptr, nullptr) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to get mode status.");
    return nullptr;
  }
  return get_mode_section(mode);
}

// ---------------------------------------------------------------- registers

int LidarCommunication::reg_read(uint32_t address, uint32_t* value) {
  char* reply = send_command_and_get_reply("reg_rd %x", address);
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to reg_read 0x%x", address);
    return -1;
  }
  unsigned echoed = 0, v = 0;
  int n = sscanf(reply, "reg_rd: %x %x", &echoed, &v);
  if (n < 2) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to reg_read 0x%x, invalid reply %s", address, reply);
    free(reply);
    return -1;
  }
  free(reply);
  if (value) *value = v;
  return 0;
}

int LidarCommunication::reg_write(uint32_t address, uint32_t value) {
  if (send_command_and_free_reply("reg_wr %x %x", address, value) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to reg_write 0x%x 0x%x", address, value);
    return -1;
  }
  return 0;
}

int LidarCommunication::get_ext_packet_format(bool* is_extended_format) {
  QUOR_CHECK(is_extended_format, "is_extended_format should not be NULL");
  uint32_t value = 0;
  // On a failed read the caller's flag is left untouched.
  if (reg_read(kExtFormatRegister, &value) != 0) return -1;
  *is_extended_format = (value & kExtFormatBit) != 0;
  return 0;
}

int LidarCommunication::set_raw_capture_mode(bool on) {
  if (on) {
    QUOR_LOG(QUOR_LOG_FATAL, "use raw_mode not implemented %d", 1);
    abort();
  }
  uint32_t value = 0;
  if (reg_read(kRawModeRegister, &value) != 0) return -1;
  if (reg_write(kRawModeRegister, value & ~kRawModeBit) != 0) return -2;
  return 0;
}

// ---------------------------------------------------------------- identity and queries

int LidarCommunication::send_command_and_save_reply_(char* buffer, size_t length,
                                                     const char* command) {
  // The command goes through "%s", so a percent sign in it is not taken as a conversion.
  char* reply = send_command_and_get_reply("%s", command);
  if (!reply) return 0;
  size_t n = strlen(reply);
  // The NUL needs room as well: a buffer of 8 takes a reply of at most 7 characters. Nothing is
  // copied when it does not fit.
  if (n + 1 > length) {
    free(reply);
    return -2;
  }
  memcpy(buffer, reply, n + 1);
  free(reply);
  return (int)n;
}

int LidarCommunication::get_fw_version(char* buffer, size_t length) {
  int ret = send_command_and_save_reply_(buffer, length, "get_version");
  // The helper gives 0 for an empty reply as well as for none, so an empty version is reported as
  // -1, a failure.
  if (ret == 0) return -1;
  if (ret == -2) return -3;
  return 0;
}

int LidarCommunication::get_sn(char* buffer, size_t length) {
  char* reply = send_command_and_get_reply("get_sn");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_WARN, "Failed to get_sn");
    return -1;
  }
  timeout_ = 0.5;
  char sn[64];
  int ret = 0;
  if (sscanf(reply, "serial number: %63s", sn) != 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid get_sn reply %s", reply);
    ret = -2;
  } else if (strlen(sn) + 1 > length) {
    ret = -3;
  } else {
    memcpy(buffer, sn, strlen(sn) + 1);
  }
  free(reply);
  return ret;
}

int LidarCommunication::get_did(char* buffer, size_t length, const char* name) {
  char* reply = send_command_and_get_reply("get_did %s", name);
  if (!reply) {
    QUOR_LOG(QUOR_LOG_WARN, "Failed to get_did %s", name);
    return -1;
  }
  timeout_ = 0.5;
  size_t total = strlen(reply);
  if (total <= 25) {
    QUOR_LOG(QUOR_LOG_WARN, "DID not in FW?  Reply too short %s", reply);
    free(reply);
    return -2;
  }
  size_t n = total - 25;
  if (length < n + 1) {
    QUOR_LOG(QUOR_LOG_WARN, "DID buffer too small %zu < %zu", length, n);
    free(reply);
    return -3;
  }
  QUOR_LOG(QUOR_LOG_INFO, "get_did %s ==recv==> %s", name, reply);
  memcpy(buffer, reply + 14, n);
  if (buffer[n - 1] == ' ') --n;
  buffer[n] = 0;
  QUOR_LOG(QUOR_LOG_INFO, "get_did %s ==ret==> %s", name, buffer);
  free(reply);
  return 0;
}

int LidarCommunication::get_HW_config(int* hw_config) {
  QUOR_CHECK(hw_config, "hw_config is NULL");
  char* reply = send_command_and_get_reply("get_HW_config");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_WARN, "Failed to get_HW_config");
    return -1;
  }
  int ret = 0;
  if (sscanf(reply, "HW_config: %d", hw_config) != 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid get_HW_config reply %s", reply);
    ret = -2;
  }
  free(reply);
  return ret;
}

int LidarCommunication::get_model(char* buffer, size_t buffer_len) {
  QUOR_CHECK(buffer_len >= 2, "buffer_len too small %zu", buffer_len);
  char* reply = send_command_and_get_reply("get_model");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_WARN, "Failed to get_model");
    return -1;
  }
  char code = 0;
  int ret = 0;
  if (sscanf(reply, "model: %c", &code) != 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid get_model reply %s", reply);
    ret = -3;
  } else {
    buffer[0] = code;
    buffer[1] = 0;
  }
  free(reply);
  return ret;
}

int LidarCommunication::get_reply_info_(char* buffer, size_t length, const char* command) {
  char* reply = send_command_and_get_reply("%s", command);
  if (!reply) {
    QUOR_LOG(QUOR_LOG_WARN, "%s failed", command);
    return -1;
  }
  timeout_ = 0.5;
  size_t n = strlen(reply);
  int ret = 0;
  if (n + 1 > length) {
    ret = -2;
  } else {
    memcpy(buffer, reply, n + 1);
  }
  free(reply);
  return ret;
}

// This and the following wrappers differ only in the command they send. They hand back the reply
// text unparsed, with the result codes of get_reply_info_.
int LidarCommunication::get_board_name(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_hw_part_name");
}
int LidarCommunication::get_fw_sequence(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_fw_seq_number");
}
int LidarCommunication::get_temperature(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_temps");
}
int LidarCommunication::get_detector_temps(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_det_temps");
}
int LidarCommunication::get_motor_speeds(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_motor_speeds");
}
int LidarCommunication::get_internal_motor_config(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_i_config motor");
}
int LidarCommunication::get_galvo_first_period(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_galvo_first_period");
}
int LidarCommunication::get_internal_quiet_config(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_i_config quiet_mode");
}
int LidarCommunication::get_saved_roi_enable(char* buffer, size_t length) {
  return get_reply_info_(buffer, length, "get_i_config saved_roi enable");
}

// ---------------------------------------------------------------- other commands

int LidarCommunication::set_reboot(int value) {
  QUOR_LOG(QUOR_LOG_WARN, "lidar set reboot.");
  return send_command_and_free_reply("reboot %d", value);
}

int LidarCommunication::clear_fw_inner_faults(uint32_t faults) {
  return send_command_and_free_reply("clear_inner_faults %u", faults);
}

int LidarCommunication::set_fw_inner_fault_do(QuorLidarInFault fault) {
  return send_command_and_free_reply("set_inner_fault_do %d", (int)fault);
}

int LidarCommunication::set_vertical_roi(double angle) {
  timeout_ = 2.0;
  // %f writes six decimals, so 12.5 is sent as "set_vertical_roi 12.500000".
  int ret = send_command_and_free_reply("set_vertical_roi %f", angle);
  timeout_ = 0.5;
  return ret;
}

int LidarCommunication::get_vertical_roi(double* vertical_roi_angle) {
  QUOR_CHECK(vertical_roi_angle, "vertical_roi_angle");
  char* reply = send_command_and_get_reply("get_vertical_roi");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to get_vertical_roi");
    return -1;
  }
  int ret = 0;
  if (sscanf(reply, "%lf", vertical_roi_angle) != 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "Failed to get_vertical_roi, invalid reply %s", reply);
    ret = -2;
  }
  free(reply);
  return ret;
}

int LidarCommunication::get_apd_cal_status(int* status) {
  char* reply = send_command_and_get_reply("get_apdstreamingcal_status");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "Cannot get_apdstreamingcal_status");
    return -2;
  }
  int value = 0;
  int ret = 0;
  if (sscanf(reply, "%d", &value) != 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "bad reply for get_apdstreamingcal_status %s", reply);
    ret = -2;
  } else if (status) {
    *status = value;
  }
  free(reply);
  return ret;
}

// ---------------------------------------------------------------- calibration YAML

int LidarCommunication::get_geo_yaml(char* buffer, size_t length) {
  int capacity = length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length;
  int ret = recv_length_buffer(buffer, capacity, 1, "download_cal_file 0");
  if (ret < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "failed to download_cal_file");
    return -1;
  }
  if (ret <= 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "download_cal_file returns too small %d", ret);
    return -2;
  }
  return 0;
}

// ---------------------------------------------------------------- status counters

int LidarCommunication::get_status(StatusCounters* counters, bool delta) {
  QUOR_CHECK(counters, "counters should not be NULL");
  char* reply = send_command_and_get_reply("get_status");
  if (!reply) {
    QUOR_LOG(QUOR_LOG_ERROR, "Cannot get_status");
    return -2;
  }
  if (counters->set(reply) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Cannot get_status, invalid buffer %s", reply);
    free(reply);
    return -1;
  }
  free(reply);
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_calls_ == 0) {
    first_count2_ = last_count2_ = counters->count2;
    first_count3_ = last_count3_ = counters->count3;
  }
  if (delta) {
    uint32_t raw2 = counters->count2, raw3 = counters->count3;
    counters->count2 = raw2 - last_count2_;
    counters->count3 = raw3 - last_count3_;
    last_count2_ = raw2;
    last_count3_ = raw3;
  }
  ++status_calls_;
  return 0;
}

// ---------------------------------------------------------------- streaming socket

int LidarCommunication::open_streaming() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    QUOR_CHECK(streaming_fd_ == -1, "streaming_fd is already %d", streaming_fd_);
  }
  // Connecting can block, so it runs without the lock. A failed attempt leaves -1 stored, and
  // opening can be tried again.
  int fd = get_connection(0.5, kRecvBufferSize);
  std::lock_guard<std::mutex> lock(mutex_);
  streaming_fd_ = fd >= 0 ? fd : -1;
  return fd >= 0 ? 0 : -1;
}

int LidarCommunication::start_streaming(bool flag) {
  int fd = get_streaming_fd();
  QUOR_CHECK(fd >= 0, "streaming_fd %d is not valid", fd);
  int ret = flag ? send_command_with_fd(fd, nullptr, nullptr, "start %hu", start_port_)
                 : send_command_with_fd(fd, nullptr, nullptr, "start direct %hu", start_port_);
  if (ret < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s cannot send start (%d)", ip_, ret);
    return -10;
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s start command sent", ip_);
  return 0;
}

int LidarCommunication::get_streaming_fd() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The object still owns the descriptor; callers may use it but should close it through
  // close_streaming.
  return streaming_fd_;
}

void LidarCommunication::close_streaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (streaming_fd_ >= 0) close(streaming_fd_);
  // Resetting to -1 makes a second call, or the destructor after it, harmless. Closing the old
  // number again could hit an unrelated descriptor that has since reused it.
  streaming_fd_ = -1;
}

int LidarCommunication::send_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The streaming socket must be closed first; the stop command is sent separately from it.
    QUOR_CHECK(streaming_fd_ == -1, "streaming_fd is already %d", streaming_fd_);
  }
  return send_command_and_free_reply("stop");
}

}  // namespace quorvane
