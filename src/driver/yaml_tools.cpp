// YAML reader of the node's configuration file and the configuration dump.
#include "yaml_tools.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <exception>
#include <utility>
#include <yaml-cpp/yaml.h>

#include "log.h"

namespace vantor {

const char* const kDefaultLidarIp = "192.168.1.10";

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// The white space that strtof skips before a number.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const char* skip_blanks(const char* s) {
  while (is_blank(*s)) ++s;
  return s;
}

std::string number_text(double v) {
  char text[64];
  snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

void set_flow_style(YAML::Node node) {
  if (!node.IsMap() && !node.IsSequence()) return;
  node.SetStyle(YAML::EmitterStyle::Flow);
  for (YAML::iterator it = node.begin(); it != node.end(); ++it) {
    if (node.IsMap()) {
      set_flow_style(it->second);
    } else {
      set_flow_style(*it);
    }
  }
}

// The node's text for a message, on one line: a scalar as written, anything else in flow
// style.
std::string describe(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar();
  YAML::Node copy = YAML::Clone(node);
  set_flow_style(copy);
  YAML::Emitter out;
  out << copy;
  return out.c_str();
}

// A scalar that is a number beyond the range of a double (yaml-cpp refuses it).
bool out_of_double_range(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const char* text = node.Scalar().c_str();
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  return end != text && *skip_blanks(end) == '\0' && errno == ERANGE && std::isinf(v);
}

// A scalar that is a whole number, but beyond 32 bits.
bool beyond_int32(const YAML::Node& node) {
  long long wide = 0;
  double d = 0;
  if (YAML::convert<long long>::decode(node, wide)) return true;  // int32 failed already
  return YAML::convert<double>::decode(node, d) && std::isfinite(d) && std::floor(d) == d &&
         std::fabs(d) >= 2147483648.0;
}

// The keys of one map of the file, read with the checks above. A map of the wrong kind (a
// scalar) makes yaml-cpp throw; parseConfig handles that.
class YamlFields {
 public:
  YamlFields(const YAML::Node& map, std::string where) : map_(map), where_(std::move(where)) {}

  bool refused() const { return refused_; }

  bool get(const char* key, bool fallback) {
    YAML::Node v;
    if (!value_(key, &v)) return fallback;
    bool out = fallback;
    if (v.IsScalar() && YAML::convert<bool>::decode(v, out)) return out;
    replaced_(key, v, "is not true or false", fallback ? "true" : "false");
    return fallback;
  }

  int32_t get(const char* key, int32_t fallback) {
    YAML::Node v;
    if (!value_(key, &v)) return fallback;
    int32_t out = fallback;
    if (v.IsScalar() && YAML::convert<int32_t>::decode(v, out)) return out;
    const bool too_big = v.IsScalar() && beyond_int32(v);
    replaced_(key, v, too_big ? "does not fit a 32-bit integer" : "is not an integer",
              std::to_string(fallback));
    return fallback;
  }

  double get(const char* key, double fallback) {
    YAML::Node v;
    if (!value_(key, &v)) return fallback;
    double out = fallback;
    if (v.IsScalar() && YAML::convert<double>::decode(v, out)) return out;
    replaced_(key, v, out_of_double_range(v) ? "does not fit a double" : "is not a number",
              number_text(fallback));
    return fallback;
  }

  // Text is taken from a scalar only: a null value (which yaml-cpp would give as "null")
  // gives the fallback silently, a sequence or a map with a line.
  std::string get(const char* key, const char* fallback) {
    YAML::Node v;
    if (!value_(key, &v)) return fallback;
    if (v.IsScalar()) return v.Scalar();
    replaced_(key, v, "is not a text", quoted(fallback));
    return fallback;
  }

  int32_t port(const char* key, int32_t fallback, bool negative_selects_tcp) {
    YAML::Node v;
    if (!value_(key, &v)) return fallback;
    long long wide = 0;
    std::string problem;
    if (v.IsScalar() && YAML::convert<long long>::decode(v, wide)) {
      if (portUsable(wide, negative_selects_tcp, &problem)) return static_cast<int32_t>(wide);
      refuse_(key, v, problem);
      return fallback;
    }
    double d = 0;
    if (v.IsScalar() && YAML::convert<double>::decode(v, d) && std::isfinite(d) &&
        std::floor(d) == d && std::fabs(d) >= kTwoTo63) {
      portUsable(d < 0 ? LLONG_MIN : LLONG_MAX, negative_selects_tcp, &problem);
      refuse_(key, v, problem);
      return fallback;
    }
    replaced_(key, v, "is not an integer", std::to_string(fallback));
    return fallback;
  }

  // One number of the mounting pose: it must be a finite number.
  double pose(const char* key, double fallback) {
    YAML::Node v;
    if (!value_(key, &v)) return fallback;
    double out = fallback;
    if (v.IsScalar() && YAML::convert<double>::decode(v, out)) {
      if (std::isfinite(out)) return out;
      refuse_(key, v, "is not a finite number");
    } else {
      refuse_(key, v, out_of_double_range(v) ? "is not a finite number" : "is not a number");
    }
    return fallback;
  }

  std::string matrix(const char* key) {
    YAML::Node v;
    if (!value_(key, &v)) return "";
    std::string problem;
    if (!v.IsScalar()) {
      refuse_(key, v, "is not a text");
    } else if (v.Scalar().empty() || transformMatrixUsable(v.Scalar(), &problem)) {
      return v.Scalar();
    } else {
      refuse_(key, v, problem);
    }
    return "";
  }

 private:
  // The value of `key`; false when the map is missing or null, the key is absent or its
  // value is null (the key's default then applies without a line).
  bool value_(const char* key, YAML::Node* out) const {
    if (!map_.IsDefined() || map_.IsNull()) return false;
    const YAML::Node v = map_[key];
    if (!v.IsDefined() || v.IsNull()) return false;
    *out = v;
    return true;
  }
  void replaced_(const char* key, const YAML::Node& v, const std::string& problem,
                 const std::string& used) {
    warnValueReplaced(where_, key, describe(v), problem, used);
  }
  void refuse_(const char* key, const YAML::Node& v, const std::string& problem) {
    errorValueRefused(where_, key, describe(v), problem);
    refused_ = true;
  }

  const YAML::Node map_;
  const std::string where_;
  bool refused_ = false;
};

void read_lidar(YamlFields& f, LidarConfig& c) {
  c.replay_rosbag = f.get("replay_rosbag", false);
  c.packet_mode = f.get("packet_mode", false);
  c.aggregate_num = f.get("aggregate_num", int32_t{20});
  c.frame_id = f.get("frame_id", "vantor");
  c.packet_topic = f.get("packet_topic", "/qr_packets");
  c.frame_topic = f.get("frame_topic", "/qr_points");
  c.lidar_name = f.get("lidar_name", "vantor");
  c.lidar_ip = f.get("lidar_ip", kDefaultLidarIp);
  c.port = f.port("port", 8010, false);
  c.udp_port = f.port("udp_port", 8010, true);
  c.reflectance_mode = f.get("reflectance_mode", true);
  c.multiple_return = f.get("multiple_return", int32_t{1});
  c.continue_live = f.get("continue_live", false);
  c.pcap_file = f.get("pcap_file", "");
  c.hv_table_file = f.get("hv_table_file", "");
  c.packet_rate = f.get("packet_rate", int32_t{10000});
  c.file_rewind = f.get("file_rewind", int32_t{0});
  c.max_range = f.get("max_range", 2000.0);
  c.min_range = f.get("min_range", 0.4);
  c.name_value_pairs = f.get("name_value_pairs", "");
  c.coordinate_mode = f.get("coordinate_mode", int32_t{3});
  c.transform_enable = f.get("transform_enable", false);
  c.x = f.pose("x", 0.0);
  c.y = f.pose("y", 0.0);
  c.z = f.pose("z", 0.0);
  c.pitch = f.pose("pitch", 0.0);
  c.yaw = f.pose("yaw", 0.0);
  c.roll = f.pose("roll", 0.0);
  c.transform_matrix = f.matrix("transform_matrix");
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
    YamlFields section(root["common"], "common");
    common.log_level = section.get("log_level", "info");
    common.fusion_enable = section.get("fusion_enable", false);
    common.fusion_topic = section.get("fusion_topic", "/qr_points_fusion");

    const YAML::Node lidars = root["lidars"];
    if (!lidars.IsDefined()) return -1;
    size_t n = 0;
    for (const YAML::Node& element : lidars) {
      const std::string where = "lidars[" + std::to_string(n++) + "]";
      LidarConfig config;
      const YAML::Node lidar = element["lidar"];
      if (!lidar.IsDefined() || lidar.IsNull()) {
        // Most often settings indented one level too little, beside the lidar key.
        QUOR_LOG(QUOR_LOG_WARN, "%s: %s holds no lidar: map, using the defaults of every key", where.c_str(),
                 quoted(describe(element)).c_str());
      }
      YamlFields fields(lidar, where);
      read_lidar(fields, config);
      if (!fields.refused()) read.push_back(config);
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

void warnValueReplaced(const std::string& where, const std::string& key, const std::string& value,
                       const std::string& problem, const std::string& used) {
  QUOR_LOG(QUOR_LOG_WARN, "%s %s: %s %s, using %s", where.c_str(), key.c_str(), quoted(value).c_str(),
           problem.c_str(), used.c_str());
}

void errorValueRefused(const std::string& where, const std::string& key,
                       const std::string& value, const std::string& problem) {
  QUOR_LOG(QUOR_LOG_ERROR, "%s %s: %s %s, the lidar is not started", where.c_str(), key.c_str(),
           quoted(value).c_str(), problem.c_str());
}

bool portUsable(long long value, bool negative_selects_tcp, std::string* problem) {
  if (value >= 0 && value <= 65535) return true;
  if (negative_selects_tcp && value < 0 && value >= INT32_MIN) return true;
  *problem = negative_selects_tcp ? "is not a port (0 to 65535, or negative for TCP)"
                                  : "is not a port (0 to 65535)";
  return false;
}

int readTransformMatrix(const std::string& text, float m[16], bool* rest_blank) {
  for (int k = 0; k < 16; ++k) m[k] = 0;
  const char* s = text.c_str();
  int count = 0;
  while (count < 16) {
    s = skip_blanks(s);
    char* end = nullptr;
    const float v = strtof(s, &end);
    if (end == s) break;
    m[count++] = v;
    s = skip_blanks(end);
    if (*s == '\0') break;
    ++s;  // the separator, which may also follow the last number
  }
  *rest_blank = *skip_blanks(s) == '\0';
  return count;
}

bool transformMatrixUsable(const std::string& text, std::string* problem) {
  float m[16];
  bool rest_blank = false;
  const int count = readTransformMatrix(text, m, &rest_blank);
  bool finite = true;
  for (int k = 0; k < count; ++k) finite = finite && std::isfinite(m[k]);
  if (count >= 12 && rest_blank && finite) return true;
  *problem = "does not parse as a mounting matrix (12 or 16 finite numbers row by row, each "
             "followed by a separator such as a comma)";
  return false;
}

void YamlTools::printConfig(const LidarConfig& c) {
  QUOR_LOG(QUOR_LOG_INFO,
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
