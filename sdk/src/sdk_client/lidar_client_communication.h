// A live client's channel to the lidar's HTTP command service: every query and setting is
// one GET on its own connection ("/command/?get_<name>", "/command/?set_<key>=<value>"),
// with the timeout of the "LidarClient_Communication" configuration block.
//
// Results: 0 success; a transfer failure of NetManager::http_get unchanged; -2 for a
// setting answered with a status other than 200 or a reply that does not fit; -3 for a
// query answered with a status other than 200; -1 for a reply that does not parse and for
// a request that is refused before anything is sent (too long, or a character that would
// change the meaning of the request target).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "client_services.h"
#include "config.h"
#include "net_manager.h"
#include "quor_lidar_api.h"

namespace quorvane {

class QuorLidarClient;

class LidarClientCommunicationConfig : public Config {
 public:
  const char* get_type() const override { return "LidarClient_Communication"; }
  // Read under the block's mutex.
  double get_conn_timeout_sec() const;

 protected:
  using Config::set_key_value_;
  // "get_conn_timeout_sec" stores a positive value (anything else is refused with -1: a
  // request without a time limit could block its caller for ever); other keys are
  // accepted and ignored.
  int set_key_value_(const std::string& key, double value) override;
  void* get_start_() override { return &get_conn_timeout_sec_; }
  size_t get_size_() override;

 private:
  double get_conn_timeout_sec_ = 0.5;
};

class LidarClientCommunication : public NetManager {
  friend class LidarClientCommunicationTestSeam;

 public:
  static constexpr size_t kPathSize = 1024;
  static constexpr size_t kBufferSize = 8192;

  // Registers the configuration block with `client`, which must outlive the channel.
  LidarClientCommunication(QuorLidarClient* client, const char* lidar_ip, uint16_t port,
                           double timeout_sec);
  // Without a client: the block is not registered anywhere.
  LidarClientCommunication(const char* lidar_ip, uint16_t port, double timeout_sec);
  ~LidarClientCommunication();
  LidarClientCommunication(const LidarClientCommunication&) = delete;
  LidarClientCommunication& operator=(const LidarClientCommunication&) = delete;

 private:
  // Request primitives.
  int send_set_command_(const char* command);
  // The reply text and its NUL in dst.
  int send_get_command_(const char* name, char* dst, size_t dst_len, const char* value);
  int send_get_command_(const char* name, char* dst, size_t dst_len) {
    return send_get_command_(name, dst, dst_len, nullptr);
  }

 public:
  // Queries.
  // -1 when the reply and its NUL do not fit into `size`.
  int get_attribute(const char* name, char* buffer, size_t size);
  // The whole reply (apart from surrounding white space) must be one number, else -1.
  int get_attribute(const char* name, double* value);
  int get_fw_state(char* buffer, size_t size);
  int get_fw_version(char* buffer, size_t size);
  int get_sn(char* buffer, size_t size);
  int get_model(char* buffer, size_t size);
  // 1 when the reply is not two numbers.
  int get_roi(double* h_roi, double* v_roi);
  int get_mode_status(QuorLidarMode* mode, QuorLidarMode* pre_mode, QuorLidarStatus* status,
                      uint64_t* in_transition_mode_ms);
  // The reply is "data,message,status,address" or "data,message,status,address,x,address2",
  // each field 1 to 32 characters; `ip2` is empty for the short form. Any failure is -1.
  int get_server_udp_ports_ip(int* port_data, int* port_message, int* port_status, char* ip,
                              size_t ip_len, char* ip2, size_t ip2_len);
  int get_debug(QuorLogLevel* level);
  int get_server_udp_raw_port(int* port_raw, char* ip, size_t ip_len);
  // Binary angle-table packet into dst (no NUL added); *received is the byte count.
  int get_anglehv_table(char* dst, size_t dst_len, size_t* received);

  // Settings.
  int set_roi(double h_roi, double v_roi);
  int set_reflectance_mode(QuorReflectanceMode mode);
  int set_return_mode(QuorMultipleReturnMode mode);
  int set_mode(QuorLidarMode mode);
  // The one port for the data, message and status streams.
  int set_server_udp_ports_ip(uint16_t port);
  int set_server_udp_raw_port(uint16_t port);
  int set_faults_save_raw(const std::string& value);
  int set_attribute_string(const char* name, const char* value);
  int set_debug(QuorLogLevel level);
  int set_reboot(int reboot);
  int set_faults_save_raw(size_t value);

 private:
  // Timeout of the next request (the registered block's newest value).
  double get_timeout_sec_();

  // The GET of a command target with the next request's timeout: 0 when the lidar answered
  // 200 (the body at *content, inside `buffer`), the transfer's own failure code, or
  // `refused` for any other status (logged).
  int get_command_target_(const char* path, char* buffer, size_t size, char** content,
                          int* content_length, int refused);
  // Formats a setting and sends it; -1 when the text does not fit.
  int send_set_command_fmt_(const char* format, ...) __attribute__((format(printf, 2, 3)));

  LidarClientCommunicationConfig config_;
  LidarClientCommunicationConfig config_copy_;
  ClientServices client_;
};

}  // namespace quorvane
