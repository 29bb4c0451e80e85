// YAML reader of the node's configuration file and the configuration dump.
#include "yaml_tools.h"

#include <stdio.h>

#include <exception>
#include <yaml-cpp/yaml.h>

#include "log.h"

namespace vantor {

const char* const kDefaultLidarIp = "192.168.1.10";

namespace {

// The value of `key` in `map` converted to T, or `fallback` when the map is missing or null,
// the key is absent or the value does not convert. A map of the wrong kind (a scalar) makes
// yaml-cpp throw; the caller handles that.
template <typename T>
T read_value(const YAML::Node& map, const char* key, const T& fallback) {
  if (!map.IsDefined() || map.IsNull()) return fallback;
  return map[key].as<T>(fallback);
}

// Text is taken from a scalar only: a null value (which yaml-cpp would give as "null"), a
// sequence or a map give the fallback.
template <>
std::string read_value<std::string>(const YAML::Node& map, const char* key,
                                    const std::string& fallback) {
  if (!map.IsDefined() || map.IsNull()) return fallback;
  const YAML::Node value = map[key];
  return value.IsDefined() && value.IsScalar() ? value.Scalar() : fallback;
}

void read_lidar(const YAML::Node& lidar, LidarConfig& c) {
  c.replay_rosbag = read_value<bool>(lidar, "replay_rosbag", false);
  c.packet_mode = read_value<bool>(lidar, "packet_mode", false);
  c.aggregate_num = read_value<int32_t>(lidar, "aggregate_num", 20);
  c.frame_id = read_value<std::string>(lidar, "frame_id", "vantor");
  c.packet_topic = read_value<std::string>(lidar, "packet_topic", "/qr_packets");
  c.frame_topic = read_value<std::string>(lidar, "frame_topic", "/qr_points");
  c.lidar_name = read_value<std::string>(lidar, "lidar_name", "vantor");
  c.lidar_ip = read_value<std::string>(lidar, "lidar_ip", kDefaultLidarIp);
  c.port = read_value<int32_t>(lidar, "port", 8010);
  c.udp_port = read_value<int32_t>(lidar, "udp_port", 8010);
  c.reflectance_mode = read_value<bool>(lidar, "reflectance_mode", true);
  c.multiple_return = read_value<int32_t>(lidar, "multiple_return", 1);
  c.continue_live = read_value<bool>(lidar, "continue_live", false);
  c.pcap_file = read_value<std::string>(lidar, "pcap_file", "");
  c.hv_table_file = read_value<std::string>(lidar, "hv_table_file", "");
  c.packet_rate = read_value<int32_t>(lidar, "packet_rate", 10000);
  c.file_rewind = read_value<int32_t>(lidar, "file_rewind", 0);
  c.max_range = read_value<double>(lidar, "max_range", 2000.0);
  c.min_range = read_value<double>(lidar, "min_range", 0.4);
  c.name_value_pairs = read_value<std::string>(lidar, "name_value_pairs", "");
  c.coordinate_mode = read_value<int32_t>(lidar, "coordinate_mode", 3);
  c.transform_enable = read_value<bool>(lidar, "transform_enable", false);
  c.x = read_value<double>(lidar, "x", 0.0);
  c.y = read_value<double>(lidar, "y", 0.0);
  c.z = read_value<double>(lidar, "z", 0.0);
  c.pitch = read_value<double>(lidar, "pitch", 0.0);
  c.yaw = read_value<double>(lidar, "yaw", 0.0);
  c.roll = read_value<double>(lidar, "roll", 0.0);
  c.transform_matrix = read_value<std::string>(lidar, "transform_matrix", "");
}

}  // namespace

int YamlTools::parseConfig(std::string& path, std::vector<LidarConfig>& lidar_configs,
                           CommonConfig& common) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile& e) {
    fprintf(stderr, "Failed to load YAML file: %s\n", e.what());
  } catch (const YAML::ParserException& e) {
    fprintf(stderr, "Failed to parse YAML file: %s\n", e.what());
  } catch (const std::exception& e) {
    fprintf(stderr, "An error occurred: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "An unknown error occurred.\n");
  }
  if (!root.IsDefined() || root.IsNull()) return -1;

  // A file of the wrong shape (a scalar where a map is needed, a map where the lidar list
  // is) makes yaml-cpp throw while the values are read. The lidars are collected aside, so
  // that such a file appends none of them.
  std::vector<LidarConfig> read;
  try {
    const YAML::Node section = root["common"];
    common.log_level = read_value<std::string>(section, "log_level", "info");
    common.fusion_enable = read_value<bool>(section, "fusion_enable", false);
    common.fusion_topic = read_value<std::string>(section, "fusion_topic", "/qr_points_fusion");

    const YAML::Node lidars = root["lidars"];
    if (!lidars.IsDefined()) return -1;
    for (const YAML::Node& element : lidars) {
      LidarConfig config;
      const YAML::Node lidar = element["lidar"];
      read_lidar(lidar, config);
      read.push_back(config);
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "Bad layout of YAML file %s: %s\n", path.c_str(), e.what());
    return -1;
  } catch (...) {
    fprintf(stderr, "Bad layout of YAML file %s\n", path.c_str());
    return -1;
  }
  lidar_configs.insert(lidar_configs.end(), read.begin(), read.end());
  return 0;
}

void YamlTools::printConfig(const LidarConfig& c) {
  QUOR_LOG(6,
           "\n\treplay_rosbag: %d\n\tpacket_mode: %d\n\taggregate_num: %d\n\tframe_id: %s"
           "\n\tpacket_topic: %s\n\tframe_topic: %s\n\tlidar_name: %s\n\tlidar_ip: %s"
           "\n\tport: %d\n\tudp_port: %d\n\treflectance_mode: %d\n\tmultiple_return: %d"
           "\n\tcontinue_live: %d\n\tpcap_file: %s\n\thv_table_file: %s\n\tpacket_rate: %d"
           "\n\tfile_rewind: %d\n\tmax_range: %f\n\tmin_range: %f\n\tname_value_pairs: %s"
           "\n\tcoordinate_mode: %d\n\ttransform_enable: %d\n\tx: %f\n\ty: %f\n\tz: %f"
           "\n\tpitch: %f\n\tyaw: %f\n\troll: %f\n\ttransform_matrix: %s\n\n",
           c.replay_rosbag ? 1 : 0, c.packet_mode ? 1 : 0, c.aggregate_num, c.frame_id.c_str(),
           c.packet_topic.c_str(), c.frame_topic.c_str(), c.lidar_name.c_str(),
           c.lidar_ip.c_str(), c.port, c.udp_port, c.reflectance_mode ? 1 : 0,
           c.multiple_return, c.continue_live ? 1 : 0, c.pcap_file.c_str(),
           c.hv_table_file.c_str(), c.packet_rate, c.file_rewind, c.max_range, c.min_range,
           c.name_value_pairs.c_str(), c.coordinate_mode, c.transform_enable ? 1 : 0, c.x, c.y,
           c.z, c.pitch, c.yaw, c.roll, c.transform_matrix.c_str());
}

}  // namespace vantor
