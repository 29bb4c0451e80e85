// Settings of the node: the common block and one block per lidar, and the YAML reader that
// fills them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vantor {

// The lidar's factory default address, the default of `lidar_ip` in both readers.
extern const char* const kDefaultLidarIp;

struct CommonConfig {
  std::string log_level;  // "info", "warn" or "error"; any other text counts as "info"
  bool fusion_enable = false;
  std::string fusion_topic;
};

// One lidar. The fields after `index` are the configuration keys, in the order of the
// YAML reader, the parameter reader and printConfig.
struct LidarConfig {
  int32_t index = 0;  // position in the node's list; set by the node, not by a reader
  bool replay_rosbag = false;
  bool packet_mode = false;
  int32_t aggregate_num = 0;
  std::string frame_id;
  std::string packet_topic;
  std::string frame_topic;
  std::string lidar_name;
  std::string lidar_ip;
  int32_t port = 0;
  int32_t udp_port = 0;
  bool reflectance_mode = false;
  int32_t multiple_return = 0;
  bool continue_live = false;
  std::string pcap_file;
  std::string hv_table_file;
  int32_t packet_rate = 0;
  int32_t file_rewind = 0;
  double max_range = 0.0;
  double min_range = 0.0;
  std::string name_value_pairs;
  int32_t coordinate_mode = 0;
  bool transform_enable = false;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
  double roll = 0.0;
  std::string transform_matrix;
};

// Checks of the settings shared by both readers. A value that cannot be used is logged with
// where it was found (`where`, e.g. "lidars[0]" or "parameter"), its key and its text: a WARN
// line when its default is used instead, an ERROR line when the lidar is refused (a port out
// of range, a mounting matrix or pose that does not parse), which the readers then leave out.
void warnValueReplaced(const std::string& where, const std::string& key, const std::string& value,
                       const std::string& problem, const std::string& used);
void errorValueRefused(const std::string& where, const std::string& key,
                       const std::string& value, const std::string& problem);
// A port value: 0 to 65535, or any negative 32-bit value where `negative_selects_tcp`
// (udp_port). Otherwise false with the problem's text.
bool portUsable(long long value, bool negative_selects_tcp, std::string* problem);
// Reads the text of `transform_matrix` into m (row by row): numbers, each followed by one
// separator character that is not blank (optional after the last); blanks before a number
// or a separator are skipped; reading stops at the first number that cannot be read, and
// the numbers not read stay 0. Returns how many were read (at most 16); *rest_blank tells
// whether nothing but blanks follows where the reading stopped.
int readTransformMatrix(const std::string& text, float m[16], bool* rest_blank);
// Whether a non-empty `transform_matrix` text parses as the mounting matrix: 12 numbers (the
// top three rows) or more, all finite, and nothing else; otherwise false with the problem.
bool transformMatrixUsable(const std::string& text, std::string* problem);

class YamlTools {
 public:
  // Reads the YAML file at `path`: fills `common` and appends one LidarConfig per element of
  // the `lidars` sequence, except for lidars refused for a value they cannot use (logged at
  // ERROR; values replaced by their default are logged at WARN). 0, or -1 (with one line on
  // standard error where the file cannot be loaded or has the wrong shape) when the file
  // gives no usable root, no `lidars` entry, or cannot be read as the expected layout; on -1
  // no lidar is appended.
  static int parseConfig(std::string& path, std::vector<LidarConfig>& lidar_configs,
                         CommonConfig& common);
  // Logs one configuration at INFO.
  static void printConfig(const LidarConfig& config);
};

}  // namespace vantor
