// The YAML reader of the node's configuration over real files, and the configuration dump.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver_log_capture.h"
#include "lidar_config_defaults.h"
#include "log.h"
#include "raw_packet_file.h"
#include "yaml_tools.h"

using quortest::TempDir;
using vantor::CommonConfig;
using vantor::LidarConfig;
using vantor::YamlTools;

namespace {

// Writes `text` as the file `name` of `dir` and returns its path.
std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string file = dir.file(name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the parser can open it as soon as the path is returned. Binary mode keeps the line
  // ends as given.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

const char kFull[] =
    "common:\n"
    "  log_level: warn\n"
    "  fusion_enable: true\n"
    "  fusion_topic: /fused\n"
    "lidars:\n"
    "  - lidar:\n"
    "      replay_rosbag: true\n"
    "      packet_mode: yes\n"
    "      aggregate_num: 7\n"
    "      frame_id: front\n"
    "      packet_topic: /front/packets\n"
    "      frame_topic: /front/points\n"
    "      lidar_name: front\n"
    "      lidar_ip: 127.0.0.1\n"
    "      port: 8011\n"
    "      udp_port: -1\n"
    "      reflectance_mode: false\n"
    "      multiple_return: 2\n"
    "      continue_live: true\n"
    "      pcap_file: /tmp/a.pcap\n"
    "      hv_table_file: /tmp/t.bin\n"
    "      packet_rate: 500\n"
    "      file_rewind: 3\n"
    "      max_range: 120.5\n"
    "      min_range: 1.25\n"
    "      name_value_pairs: a/x=1,b/y=2\n"
    "      coordinate_mode: 1\n"
    "      transform_enable: true\n"
    "      x: 1.5\n"
    "      y: -2\n"
    "      z: 0.25\n"
    "      pitch: 0.1\n"
    "      yaw: 90\n"
    "      roll: -0.5\n"
    "      transform_matrix: '1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1'\n"
    "    ignored_key: 1\n"
    "  - lidar:\n"
    "      lidar_name: rear\n"
    "      udp_port: 8020\n";

struct Case {
  const char* name;
  const char* text;  // null: no such file
  int result;
  const char* stderr_start;  // start of the loader's standard-error output; "" for none
  std::function<void(const std::vector<LidarConfig>&, const CommonConfig&)> check;
  // The reader's log records (level, text) in order: values replaced by their default
  // (WARN) and lidars refused (ERROR).
  std::vector<std::pair<int, std::string>> lines = {};
};

// Standard error without the log records of the reader (the logger writes its WARN and
// ERROR records there too).
std::string without_log_records(const std::string& err) {
  std::istringstream in(err);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.find(" yaml_tools.cpp:") == std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace

const std::string kMatrixProblem =
    "does not parse as a mounting matrix (12 or 16 finite numbers row by row, each followed by "
    "a separator such as a comma), the lidar is not started";

TEST(YamlToolsTest, ParseConfigTable) {
  const auto none = [](const std::vector<LidarConfig>& l, const CommonConfig&) {
    EXPECT_TRUE(l.empty());
  };
  const auto one_default = [](const std::vector<LidarConfig>& l, const CommonConfig& c) {
    ASSERT_EQ(l.size(), 1u);
    vantortest::expect_default_lidar_config(l[0], "/");
    EXPECT_EQ(l[0].index, 0);  // untouched
    EXPECT_EQ(c.log_level, "info");
    EXPECT_FALSE(c.fusion_enable);
    EXPECT_EQ(c.fusion_topic, "/qr_points_fusion");
  };
  const std::vector<Case> cases = {
      {"missing file", nullptr, -1, "Failed to load YAML file: ", none},
      {"bad yaml", "lidars: [ {lidar: \n", -1, "Failed to parse YAML file: ", none},
      {"empty file", "", -1, "", none},
      {"null document", "~\n", -1, "", none},
      {"only common", "common:\n  log_level: error\n", -1, "",
       [](const std::vector<LidarConfig>& l, const CommonConfig& c) {
         EXPECT_TRUE(l.empty());
         EXPECT_EQ(c.log_level, "error");  // filled before the lidar list is looked for
         EXPECT_EQ(c.fusion_topic, "/qr_points_fusion");
       }},
      {"lidars without value", "lidars:\n", 0, "", none},
      {"empty lidar list", "lidars: []\n", 0, "", none},
      // Settings beside the lidar key instead of under it are not silently lost.
      {"entry without lidar key", "lidars:\n  - other: 1\n", 0, "", one_default,
       {{4, "lidars[0]: '{other: 1}' holds no lidar: map, using the defaults of every key"}}},
      {"lidar key without value", "lidars:\n  - lidar:\n    port: 9\n", 0, "", one_default,
       {{4, "lidars[0]: '{lidar: ~, port: 9}' holds no lidar: map, using the defaults of every "
            "key"}}},
      {"empty lidar map", "lidars:\n  - lidar: {}\n", 0, "", one_default},
      {"values of the wrong type",
       "lidars:\n  - lidar:\n      udp_port: abc\n      aggregate_num: 2.5\n"
       "      port: [1, 2]\n      frame_id: [a, b]\n      reflectance_mode: maybe\n"
       "      max_range: far\n      lidar_name: {a: 1}\n      coordinate_mode: 3x\n",
       0, "", one_default,
       {{4, "lidars[0] aggregate_num: '2.5' is not an integer, using 20"},
        {4, "lidars[0] frame_id: '[a, b]' is not a text, using 'vantor'"},
        {4, "lidars[0] lidar_name: '{a: 1}' is not a text, using 'vantor'"},
        {4, "lidars[0] port: '[1, 2]' is not an integer, using 8010"},
        {4, "lidars[0] udp_port: 'abc' is not an integer, using 8010"},
        {4, "lidars[0] reflectance_mode: 'maybe' is not true or false, using true"},
        {4, "lidars[0] max_range: 'far' is not a number, using 2000"},
        {4, "lidars[0] coordinate_mode: '3x' is not an integer, using 3"}}},
      {"numbers that do not fit",
       "common:\n  fusion_enable: 2\n  log_level: [warn]\n"
       "lidars:\n  - lidar:\n      aggregate_num: 99999999999\n      packet_rate: -3000000000\n"
       "      max_range: 1e400\n      min_range: -1e999\n      file_rewind: 1e12\n",
       0, "",
       [](const std::vector<LidarConfig>& l, const CommonConfig& c) {
         ASSERT_EQ(l.size(), 1u);
         vantortest::expect_default_lidar_config(l[0], "/");
         EXPECT_EQ(c.log_level, "info");
         EXPECT_FALSE(c.fusion_enable);
       },
       {{4, "common log_level: '[warn]' is not a text, using 'info'"},
        {4, "common fusion_enable: '2' is not true or false, using false"},
        {4, "lidars[0] aggregate_num: '99999999999' does not fit a 32-bit integer, using 20"},
        {4, "lidars[0] packet_rate: '-3000000000' does not fit a 32-bit integer, using 10000"},
        {4, "lidars[0] file_rewind: '1e12' does not fit a 32-bit integer, using 0"},
        {4, "lidars[0] max_range: '1e400' does not fit a double, using 2000"},
        {4, "lidars[0] min_range: '-1e999' does not fit a double, using 0.4"}}},
      // A port out of range, a mounting pose or matrix that does not parse: that lidar is
      // refused, the others are kept.
      {"refused lidars",
       "lidars:\n"
       "  - lidar: {lidar_name: a, port: -1}\n"
       "  - lidar: {lidar_name: b, udp_port: 70000}\n"
       "  - lidar: {lidar_name: c, port: 99999999999, udp_port: 1e30}\n"
       "  - lidar: {lidar_name: kept, port: 65535, udp_port: -5}\n"
       "  - lidar: {lidar_name: d, yaw: .nan, x: .inf, roll: left, z: 1e999, pitch: [1]}\n"
       "  - lidar: {lidar_name: e, transform_matrix: '1,0,0,5'}\n"
       "  - lidar: {lidar_name: f, transform_matrix: 'abc'}\n"
       "  - lidar: {lidar_name: g, transform_matrix: '1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1,9'}\n"
       "  - lidar: {lidar_name: h, transform_matrix: '1,0,0,5,0,1,0,0,0,0,1,nan'}\n"
       "  - lidar: {lidar_name: i, transform_matrix: [1, 0]}\n"
       "  - lidar: {lidar_name: twelve, transform_matrix: '1,0,0,5,0,1,0,0,0,0,1,0,'}\n"
       "  - lidar: {lidar_name: sixteen, transform_matrix: ' 1 ,0,0,5;0,1,0,0,0,0,1,0,0,0,0,1, '}\n",
       0, "",
       [](const std::vector<LidarConfig>& l, const CommonConfig&) {
         ASSERT_EQ(l.size(), 3u);
         EXPECT_EQ(l[0].lidar_name, "kept");
         EXPECT_EQ(l[0].port, 65535);
         EXPECT_EQ(l[0].udp_port, -5);  // TCP
         EXPECT_EQ(l[1].lidar_name, "twelve");
         EXPECT_EQ(l[1].transform_matrix, "1,0,0,5,0,1,0,0,0,0,1,0,");
         EXPECT_EQ(l[2].lidar_name, "sixteen");
       },
       {{2, "lidars[0] port: '-1' is not a port (0 to 65535), the lidar is not started"},
        {2, "lidars[1] udp_port: '70000' is not a port (0 to 65535, or negative for TCP), the "
            "lidar is not started"},
        {2, "lidars[2] port: '99999999999' is not a port (0 to 65535), the lidar is not started"},
        {2, "lidars[2] udp_port: '1e30' is not a port (0 to 65535, or negative for TCP), the "
            "lidar is not started"},
        {2, "lidars[4] x: '.inf' is not a finite number, the lidar is not started"},
        {2, "lidars[4] z: '1e999' is not a finite number, the lidar is not started"},
        {2, "lidars[4] pitch: '[1]' is not a number, the lidar is not started"},
        {2, "lidars[4] yaw: '.nan' is not a finite number, the lidar is not started"},
        {2, "lidars[4] roll: 'left' is not a number, the lidar is not started"},
        {2, "lidars[5] transform_matrix: '1,0,0,5' " + kMatrixProblem},
        {2, "lidars[6] transform_matrix: 'abc' " + kMatrixProblem},
        {2, "lidars[7] transform_matrix: '1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1,9' " + kMatrixProblem},
        {2, "lidars[8] transform_matrix: '1,0,0,5,0,1,0,0,0,0,1,nan' " + kMatrixProblem},
        {2, "lidars[9] transform_matrix: '[1, 0]' is not a text, the lidar is not started"}}},
      {"null and empty strings",
       "lidars:\n  - lidar:\n      frame_id:\n  - lidar:\n      frame_id: ''\n", 0, "",
       [](const std::vector<LidarConfig>& l, const CommonConfig&) {
         ASSERT_EQ(l.size(), 2u);
         EXPECT_EQ(l[0].frame_id, "vantor");
         EXPECT_EQ(l[1].frame_id, "");
       }},
      {"infinite ranges", "lidars:\n  - lidar:\n      max_range: .inf\n      min_range: -.Inf\n",
       0, "",
       [](const std::vector<LidarConfig>& l, const CommonConfig&) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_TRUE(std::isinf(l[0].max_range) && l[0].max_range > 0);
         EXPECT_TRUE(std::isinf(l[0].min_range) && l[0].min_range < 0);
       }},
      {"two lidars in order", kFull, 0, "",
       [](const std::vector<LidarConfig>& l, const CommonConfig& c) {
         EXPECT_EQ(c.log_level, "warn");
         EXPECT_TRUE(c.fusion_enable);
         EXPECT_EQ(c.fusion_topic, "/fused");
         ASSERT_EQ(l.size(), 2u);
         const LidarConfig& a = l[0];
         EXPECT_TRUE(a.replay_rosbag);
         EXPECT_TRUE(a.packet_mode);
         EXPECT_EQ(a.aggregate_num, 7);
         EXPECT_EQ(a.frame_id, "front");
         EXPECT_EQ(a.packet_topic, "/front/packets");
         EXPECT_EQ(a.frame_topic, "/front/points");
         EXPECT_EQ(a.lidar_name, "front");
         EXPECT_EQ(a.lidar_ip, "127.0.0.1");
         EXPECT_EQ(a.port, 8011);
         EXPECT_EQ(a.udp_port, -1);
         EXPECT_FALSE(a.reflectance_mode);
         EXPECT_EQ(a.multiple_return, 2);
         EXPECT_TRUE(a.continue_live);
         EXPECT_EQ(a.pcap_file, "/tmp/a.pcap");
         EXPECT_EQ(a.hv_table_file, "/tmp/t.bin");
         EXPECT_EQ(a.packet_rate, 500);
         EXPECT_EQ(a.file_rewind, 3);
         EXPECT_EQ(a.max_range, 120.5);
         EXPECT_EQ(a.min_range, 1.25);
         EXPECT_EQ(a.name_value_pairs, "a/x=1,b/y=2");
         EXPECT_EQ(a.coordinate_mode, 1);
         EXPECT_TRUE(a.transform_enable);
         EXPECT_EQ(a.x, 1.5);
         EXPECT_EQ(a.y, -2.0);
         EXPECT_EQ(a.z, 0.25);
         EXPECT_EQ(a.pitch, 0.1);
         EXPECT_EQ(a.yaw, 90.0);
         EXPECT_EQ(a.roll, -0.5);
         EXPECT_EQ(a.transform_matrix, "1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1");
         EXPECT_EQ(l[1].lidar_name, "rear");
         EXPECT_EQ(l[1].udp_port, 8020);
         EXPECT_EQ(l[1].frame_topic, "/qr_points");
       }},
      // Files of the wrong shape make yaml-cpp throw while the values are read.
      {"root is a scalar", "hello\n", -1, "Bad layout of YAML file ", none},
      {"common is a scalar", "common: 5\nlidars: []\n", -1, "Bad layout of YAML file ", none},
      {"lidar list is a map", "lidars:\n  lidar:\n    port: 1\n", -1, "Bad layout of YAML file ",
       none},
      {"element is a scalar", "lidars:\n  - lidar: {}\n  - 5\n", -1, "Bad layout of YAML file ",
       none},
      {"lidar value is a scalar", "lidars:\n  - lidar: 5\n", -1, "Bad layout of YAML file ",
       none},
  };

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.text ? write(dir, "c" + std::to_string(n++) + ".yaml", c.text)
                              : dir.path() + "/missing.yaml";
    std::vector<LidarConfig> lidars;
    CommonConfig common;
    std::vector<std::pair<int, std::string>> lines;
    testing::internal::CaptureStderr();
    int r;
    {
      vantortest::LogCapture capture({"yaml_tools"});
      r = YamlTools::parseConfig(path, lidars, common);
      for (const vantortest::Record& record : capture.records())
        lines.emplace_back(record.level, record.text);
    }
    const std::string err = without_log_records(testing::internal::GetCapturedStderr());
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(lines, c.lines);
    if (*c.stderr_start) {
      EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    c.check(lidars, common);
  }
}

TEST(YamlToolsTest, AppendsWithoutClearing) {
  TempDir dir;
  std::string path = write(dir, "two.yaml", kFull);
  // One entry is present beforehand, so the two lidars of the file land at positions 1 and 2 and
  // the size becomes 3. A caller that wants only the file's lidars must pass an empty list.
  std::vector<LidarConfig> lidars(1);
  lidars[0].lidar_name = "kept";
  CommonConfig common;
  ASSERT_EQ(YamlTools::parseConfig(path, lidars, common), 0);
  ASSERT_EQ(lidars.size(), 3u);
  EXPECT_EQ(lidars[0].lidar_name, "kept");
  EXPECT_EQ(lidars[1].lidar_name, "front");
  EXPECT_EQ(lidars[2].lidar_name, "rear");
}

TEST(YamlToolsTest, PrintConfigLogsEveryFieldAtInfo) {
  TempDir dir;
  std::string path = write(dir, "two.yaml", kFull);
  std::vector<LidarConfig> lidars;
  CommonConfig common;
  ASSERT_EQ(YamlTools::parseConfig(path, lidars, common), 0);

  std::vector<vantortest::Record> lines;
  const int32_t saved_level = quor_log_level_g;
  {
    // Only this source's records: other parts of the library may log meanwhile.
    vantortest::LogCapture capture({"yaml_tools"});
    quor_log_level_g = 6;
    for (const LidarConfig& c : lidars) YamlTools::printConfig(c);
    quor_log_level_g = 4;  // "warn": the dump is left out
    YamlTools::printConfig(lidars[0]);
    lines = capture.records();
  }
  quor_log_level_g = saved_level;

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 6);
  // The logger drops one trailing line end of the message.
  EXPECT_EQ(lines[0].text,
            "\n\treplay_rosbag: 1\n\tpacket_mode: 1\n\taggregate_num: 7\n\tframe_id: front"
            "\n\tpacket_topic: /front/packets\n\tframe_topic: /front/points\n\tlidar_name: front"
            "\n\tlidar_ip: 127.0.0.1\n\tport: 8011\n\tudp_port: -1\n\treflectance_mode: 0"
            "\n\tmultiple_return: 2\n\tcontinue_live: 1\n\tpcap_file: /tmp/a.pcap"
            "\n\thv_table_file: /tmp/t.bin\n\tpacket_rate: 500\n\tfile_rewind: 3"
            "\n\tmax_range: 120.500000\n\tmin_range: 1.250000\n\tname_value_pairs: a/x=1,b/y=2"
            "\n\tcoordinate_mode: 1\n\ttransform_enable: 1\n\tx: 1.500000\n\ty: -2.000000"
            "\n\tz: 0.250000\n\tpitch: 0.100000\n\tyaw: 90.000000\n\troll: -0.500000"
            "\n\ttransform_matrix: 1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1\n");
  EXPECT_NE(lines[1].text.find("\n\tlidar_name: rear\n"), std::string::npos);
}
