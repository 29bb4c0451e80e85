// The node object and the ROS adapter.
#include "ros1_driver_adapter.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>

#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>

#include "quor_lidar_api.h"

namespace {

// Turns the node's settings into one adapter per lidar and moves data between each driver and its
// ROS topics. Settings come from a config file or, without one, from private parameters; each
// adapter then advertises its topics and hooks itself into its driver's callbacks. Without packet
// mode or replay, finished clouds go straight from the driver to the frame topic. With either, raw
// packets are grouped into scan messages, and a subscriber on the same packet topic rebuilds
// clouds from them in the driver's own cloud. Both routes publish through one function, which
// checks the stamp.
constexpr const char* kLogger = "ros.vantor";

// Once roscpp shuts down, rosconsole prints nothing more: from then on the bridge writes
// to standard error, so the records of the shutdown and teardown are not lost.
std::atomic<bool> g_console_closed{false};

// The private parameters of one lidar, read with the checks of the YAML reader: a parameter
// that exists but does not read as the field's type is logged with its default; a port out
// of range and a mounting pose or matrix that does not parse refuse the lidar.
class ParamFields {
 public:
  explicit ParamFields(ros::NodeHandle& nh) : nh_(nh) {}

  bool refused() const { return refused_; }

  template <typename T>
  void get(const char* key, T& out, const T& fallback) {
    out = fallback;
    if (!nh_.hasParam(key)) return;
    XmlRpc::XmlRpcValue raw;
    nh_.getParam(key, raw);
    T value;
    // roscpp reads a floating-point parameter as an integer by rounding it, also one that
    // does not fit.
    if (!(std::is_same<T, int>::value && beyond_int32_(raw)) && nh_.getParam(key, value)) {
      out = value;
      return;
    }
    vantor::warnValueReplaced("parameter", std::string("~") + key, describe_(raw),
                              problem_(raw, out), used_(fallback));
  }
  void get(const char* key, std::string& out, const char* fallback) {
    get<std::string>(key, out, std::string(fallback));
  }

  void port(const char* key, int32_t& out, int32_t fallback, bool negative_selects_tcp) {
    out = fallback;
    if (!nh_.hasParam(key)) return;
    XmlRpc::XmlRpcValue raw;
    nh_.getParam(key, raw);
    long long wide = 0;
    int value = 0;
    if (beyond_int32_(raw)) {
      wide = static_cast<double>(raw) < 0 ? LLONG_MIN : LLONG_MAX;
    } else if (nh_.getParam(key, value)) {
      wide = value;
    } else {
      vantor::warnValueReplaced("parameter", std::string("~") + key, describe_(raw),
                                "is not an integer", std::to_string(fallback));
      return;
    }
    std::string problem;
    if (vantor::portUsable(wide, negative_selects_tcp, &problem)) {
      out = static_cast<int32_t>(wide);
    } else {
      refuse_(key, raw, problem);
    }
  }

  void pose(const char* key, double& out) {
    out = 0.0;
    if (!nh_.hasParam(key)) return;
    double value = 0.0;
    if (!nh_.getParam(key, value)) {
      XmlRpc::XmlRpcValue raw;
      nh_.getParam(key, raw);
      refuse_(key, raw, "is not a number");
    } else if (!std::isfinite(value)) {
      XmlRpc::XmlRpcValue raw;
      nh_.getParam(key, raw);
      refuse_(key, raw, "is not a finite number");
    } else {
      out = value;
    }
  }

  void matrix(const char* key, std::string& out) {
    out.clear();
    if (!nh_.hasParam(key)) return;
    std::string text;
    std::string problem;
    XmlRpc::XmlRpcValue raw;
    nh_.getParam(key, raw);
    if (!nh_.getParam(key, text)) {
      refuse_(key, raw, "is not a text");
    } else if (text.empty() || vantor::transformMatrixUsable(text, &problem)) {
      out = text;
    } else {
      refuse_(key, raw, problem);
    }
  }

 private:
  static std::string describe_(XmlRpc::XmlRpcValue& raw) {
    if (raw.getType() == XmlRpc::XmlRpcValue::TypeString) return static_cast<std::string&>(raw);
    std::ostringstream text;
    raw.write(text);
    return text.str();
  }
  // A floating-point value that does not round to a 32-bit integer.
  static bool beyond_int32_(XmlRpc::XmlRpcValue& raw) {
    if (raw.getType() != XmlRpc::XmlRpcValue::TypeDouble) return false;
    const double d = static_cast<double>(raw);
    return !(d > -2147483648.5 && d < 2147483647.5);
  }
  static std::string problem_(XmlRpc::XmlRpcValue&, const std::string&) { return "is not a text"; }
  static std::string problem_(XmlRpc::XmlRpcValue&, bool) { return "is not true or false"; }
  static std::string problem_(XmlRpc::XmlRpcValue&, double) { return "is not a number"; }
  static std::string problem_(XmlRpc::XmlRpcValue& raw, int) {
    return beyond_int32_(raw) ? "does not fit a 32-bit integer" : "is not an integer";
  }
  static std::string used_(const std::string& v) { return "'" + v + "'"; }
  static std::string used_(bool v) { return v ? "true" : "false"; }
  static std::string used_(int v) { return std::to_string(v); }
  static std::string used_(double v) {
    char text[64];
    snprintf(text, sizeof text, "%g", v);
    return text;
  }
  void refuse_(const char* key, XmlRpc::XmlRpcValue& raw, const std::string& problem) {
    vantor::errorValueRefused("parameter", std::string("~") + key, describe_(raw), problem);
    refused_ = true;
  }

  ros::NodeHandle& nh_;
  bool refused_ = false;
};

}  // namespace

void ROSNode::parseParams() {
  ParamFields f(*private_nh_);
  f.get("log_level", common_.log_level, "info");
  common_.fusion_enable = false;

  vantor::LidarConfig c;
  f.get("replay_rosbag", c.replay_rosbag, false);
  f.get("packet_mode", c.packet_mode, false);
  f.get("aggregate_num", c.aggregate_num, 20);
  f.get("frame_id", c.frame_id, "vantor");
  f.get("packet_topic", c.packet_topic, "qr_packets");
  f.get("frame_topic", c.frame_topic, "qr_points");
  f.get("lidar_name", c.lidar_name, "vantor");
  f.get("lidar_ip", c.lidar_ip, vantor::kDefaultLidarIp);
  f.port("port", c.port, 8010, false);
  f.port("udp_port", c.udp_port, 8010, true);
  f.get("reflectance_mode", c.reflectance_mode, true);
  f.get("multiple_return", c.multiple_return, 1);
  f.get("continue_live", c.continue_live, false);
  f.get("pcap_file", c.pcap_file, "");
  f.get("hv_table_file", c.hv_table_file, "");
  f.get("packet_rate", c.packet_rate, 10000);
  f.get("file_rewind", c.file_rewind, 0);
  f.get("max_range", c.max_range, 2000.0);
  f.get("min_range", c.min_range, 0.4);
  f.get("name_value_pairs", c.name_value_pairs, "");
  f.get("coordinate_mode", c.coordinate_mode, 3);
  f.get("transform_enable", c.transform_enable, false);
  f.pose("x", c.x);
  f.pose("y", c.y);
  f.pose("z", c.z);
  f.pose("pitch", c.pitch);
  f.pose("yaw", c.yaw);
  f.pose("roll", c.roll);
  f.matrix("transform_matrix", c.transform_matrix);
  if (!f.refused()) lidar_configs_.push_back(c);
}

// ---- Log bridge ------------------------------------------------------------------------------

void ROSNode::closeConsoleBridge() { g_console_closed.store(true); }

// One call site per level: a rosconsole call site keeps its level in a static, so a level
// chosen at run time must not share one. The library's text is always an argument.
void ROSNode::rosLogCallback(int32_t level, const char* header, const char* message) {
  // Passing a null pointer to %s is undefined, so missing texts become empty strings before either
  // output path uses them.
  if (!header) header = "";
  if (!message) message = "";
  if (g_console_closed.load() || ros::isShuttingDown() || !ros::ok()) {
    fprintf(stderr, "%s %s\n", header, message);
    return;
  }
  // Two library levels share one rosconsole level up to 5: for example 3 prints as Error and 4 as
  // Warn. Values above 6, and negative ones, fall to Debug.
  switch (level) {
    case 0:
    case 1:
      ROS_LOG(::ros::console::levels::Fatal, kLogger, "%s %s", header, message);
      break;
    case 2:
    case 3:
      ROS_LOG(::ros::console::levels::Error, kLogger, "%s %s", header, message);
      break;
    case 4:
    case 5:
      ROS_LOG(::ros::console::levels::Warn, kLogger, "%s %s", header, message);
      break;
    case 6:
      ROS_LOG(::ros::console::levels::Info, kLogger, "%s %s", header, message);
      break;
    default:
      ROS_LOG(::ros::console::levels::Debug, kLogger, "%s %s", header, message);
      break;
  }
}

// ---- Node ------------------------------------------------------------------------------------

int ROSNode::init() {
  nh_ = std::make_shared<ros::NodeHandle>();
  private_nh_ = std::make_shared<ros::NodeHandle>("~");
  std::string path;
  std::string value;
  if (private_nh_->hasParam("config_path") && private_nh_->getParam("config_path", value))
    path = value;
  // The readers' lines about values they cannot use reach rosconsole too: the hook of the
  // log bridge is in place before the configuration is read (init_log_s completes the
  // bridge once the log level is known).
  vantor::DriverLidar::ros_log_cb_s_ = ROSNode::rosLogCallback;
  quor_lidar_log_callback(vantor::DriverLidar::lidar_log_callback_s, nullptr);
  if (path.empty()) {
    parseParams();
  } else if (vantor::YamlTools::parseConfig(path, lidar_configs_, common_) != 0) {
    ROS_LOG(::ros::console::levels::Error, kLogger, "Parse config file failed");
    return 1;
  }
  lidar_num_ = static_cast<int32_t>(lidar_configs_.size());
  adapters_.resize(lidar_configs_.size());
  vantor::DriverLidar::init_log_s(common_.log_level, ROSNode::rosLogCallback);
  if (lidar_configs_.empty()) {
    ROS_LOG(::ros::console::levels::Warn, kLogger,
            "no lidar in the configuration: the node runs without lidars");
  }
  for (const vantor::LidarConfig& c : lidar_configs_) vantor::YamlTools::printConfig(c);
  for (int32_t i = 0; i < lidar_num_; ++i) {
    lidar_configs_[i].index = i;
    adapters_[i].reset(new ROSAdapter(lidar_configs_[i], nh_, private_nh_));
    if (!adapters_[i]->init()) return 1;
  }
  if (common_.fusion_enable) {
    try {
      fusion_.reset(new vantor::MultiFusion(nh_, lidar_configs_, common_));
    } catch (const ros::Exception& e) {
      ROS_LOG(::ros::console::levels::Error, kLogger, "fusion: %s", e.what());
      return 1;
    }
  }
  return 0;
}

// ---- Adapter ---------------------------------------------------------------------------------

ROSAdapter::ROSAdapter(const vantor::LidarConfig& config, std::shared_ptr<ros::NodeHandle> nh,
                       std::shared_ptr<ros::NodeHandle> private_nh)
    : config_(config),
      nh_(std::move(nh)),
      private_nh_(std::move(private_nh)),
      driver_(new vantor::DriverLidar(config)),
      scan_(new vantor::VantorScan()),
      clouds_(config_.frame_id, vantor::DriverLidar::kFramePointsReserved) {}

// The subscriber goes before the driver, so that a packet message taken by a spinner thread
// cannot reach a driver that is gone; then the driver, so that its deliver thread cannot
// publish through the publishers that go after it.
ROSAdapter::~ROSAdapter() {
  packet_sub_.shutdown();
  driver_.reset();
}

bool ROSAdapter::init() {
  const char* name = config_.lidar_name.c_str();
  // Replay needs the packet topic as much as packet mode does: its clouds are rebuilt from the
  // messages that arrive there.
  const bool packets = config_.packet_mode || config_.replay_rosbag;
  if (config_.frame_topic.empty() || (packets && config_.packet_topic.empty())) {
    ROS_LOG(::ros::console::levels::Error, kLogger, "%s, topic refused: empty topic name", name);
    return false;
  }
  // roscpp throws for a name it refuses.
  try {
    frame_pub_ = nh_->advertise<sensor_msgs::PointCloud2>(config_.frame_topic, 10, false);
    if (packets) {
      packet_pub_ = nh_->advertise<vantor::VantorScan>(config_.packet_topic, 100, false);
      packet_sub_ = nh_->subscribe(config_.packet_topic, 100, &ROSAdapter::subscribePacket, this);
    }
  } catch (const ros::Exception& e) {
    ROS_LOG(::ros::console::levels::Error, kLogger, "%s, topic refused: %s", name, e.what());
    // The throw may come after some topics were already set up, so whatever exists is taken down
    // and a failed init leaves no topic behind.
    frame_pub_.shutdown();
    packet_pub_.shutdown();
    packet_sub_.shutdown();
    return false;
  }
  // The driver calls these functions from its data callback without a lock, so they must be in
  // place before the lidar starts. They capture this, which holds because the destructor releases
  // the driver while the adapter's other members still exist.
  driver_->frame_cb_ = [this](pcl::PointCloud<vantor::PointXYZIT>& cloud, double ts_start_us) {
    publishFrame(cloud, ts_start_us);
  };
  if (packets) {
    driver_->packet_cb_ = [this](const int8_t* data, size_t length, double ts_start_us,
                                 bool new_frame) {
      publishPacket(data, length, ts_start_us, new_frame);
    };
  }
  return true;
}

// ros::Time holds unsigned 32-bit seconds and throws for anything else.
bool ROSAdapter::stamp_ok_(double ts_s) {
  // The limit is 2^32: 4294967295.5 passes, 4294967296.0 does not. Negative values, NaN and
  // infinity are refused as well.
  if (isfinite(ts_s) && ts_s >= 0.0 && ts_s < 4294967296.0) return true;
  // Counted outside the throttled log, so the printed total includes the refusals that produced no
  // line of their own.
  const uint64_t n = ++bad_stamps_;
  ROS_LOG_THROTTLE(1.0, ::ros::console::levels::Warn, kLogger,
                   "%s, time stamp %g s out of range, publication skipped (%llu so far)",
                   config_.lidar_name.c_str(), ts_s, static_cast<unsigned long long>(n));
  return false;
}

// The cloud is built only when someone listens; roscpp sends the built bytes as they are.
bool ROSAdapter::publish_cloud_(const pcl::PointCloud<vantor::PointXYZIT>& cloud, double ts_s) {
  if (!stamp_ok_(ts_s)) return false;
  if (frame_pub_.getNumSubscribers() == 0) return true;
  frame_pub_.publish(clouds_.build(cloud, ros::Time(ts_s)));
  return true;
}

// The driver passes the start time of the packet that opened the next frame, in microseconds, so
// the cloud carries that time rather than the time of its own first packet.
void ROSAdapter::publishFrame(const pcl::PointCloud<vantor::PointXYZIT>& cloud,
                              double ts_start_us) {
  publish_cloud_(cloud, ts_start_us * 1e-6);
}

void ROSAdapter::publishPacket(const int8_t* data, size_t length, double ts_start_us,
                               bool new_frame) {
  // The packet in hand belongs to the new frame, so the scan collected so far is closed and sent
  // before the packet is stored. The closing scan takes its timestamp from this packet, although
  // it does not contain it.
  if (new_frame) {
    ++frame_count_;
    scan_->timestamp = ts_start_us;
    scan_->size = static_cast<uint32_t>(packets_in_scan_);
    scan_->is_last_scan = true;
    packets_in_scan_ = 0;
    packet_pub_.publish(scan_);
    scan_.reset(new vantor::VantorScan());
  } else if (static_cast<uint32_t>(packets_in_scan_) >=
             static_cast<uint32_t>(config_.aggregate_num)) {
    // The timestamp stays unset in a partial scan; subscribePacket reads it only from a scan
    // marked as last.
    scan_->is_last_scan = false;
    scan_->size = static_cast<uint32_t>(packets_in_scan_);
    packets_in_scan_ = 0;
    packet_pub_.publish(scan_);
    // The sent message may be shared with subscribers in this process, so collecting goes on in a
    // fresh one.
    scan_.reset(new vantor::VantorScan());
  }
  vantor::VantorPacket packet;
  packet.has_table = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (bytes && length) packet.data.assign(bytes, bytes + length);
  // The acquire load pairs with the release store made after the table was filled, so the copy
  // below sees complete bytes. Sending the table along lets a recording be replayed without the
  // lidar.
  if (frame_count_ == static_cast<uint32_t>(table_interval_) &&
      driver_->has_hv_table_.load(std::memory_order_acquire)) {
    frame_count_ = 0;
    packet.has_table = true;
    const auto* table = reinterpret_cast<const uint8_t*>(driver_->hv_table_.data());
    packet.table.assign(table, table + driver_->hv_table_.size());
  }
  ++packets_in_scan_;
  scan_->packets.push_back(std::move(packet));
}

// Rebuilds a frame over several messages: points gather in the driver's cloud until a scan marked
// as last arrives. In packet mode the driver's data callback leaves that cloud alone, so this
// thread can use it without a lock.
void ROSAdapter::subscribePacket(const boost::shared_ptr<const vantor::VantorScan>& message) {
  const char* name = config_.lidar_name.c_str();
  vantor::DriverLidar& d = *driver_;
  for (const vantor::VantorPacket& p : message->packets) {
    // The first valid table is kept and later ones are ignored, because readers use hv_table_
    // without a lock once the flag is set. That is also why the bytes are assigned before the flag
    // is stored.
    if (config_.replay_rosbag && p.has_table && !d.has_hv_table_.load(std::memory_order_acquire)) {
      if (vantor::DriverLidar::is_hv_table_packet(p.table.data(), p.table.size())) {
        d.hv_table_.assign(p.table.begin(), p.table.end());
        d.has_hv_table_.store(true, std::memory_order_release);
      } else {
        const uint64_t n = ++bad_packets_;
        ROS_LOG_THROTTLE(1.0, ::ros::console::levels::Warn, kLogger,
                         "%s, angle table of %zu bytes refused (%llu bad so far)", name,
                         p.table.size(), static_cast<unsigned long long>(n));
      }
    }
    const auto* pkt = reinterpret_cast<const QuorDataPacket*>(p.data.data());
    // The size test must come first: the library check reads header fields, which a shorter buffer
    // does not hold.
    if (p.data.size() < kQuorDataPacketHeaderSize ||
        !quor_lidar_check_data_packet(pkt, p.data.size())) {
      const uint64_t n = ++bad_packets_;
      ROS_LOG_THROTTLE(1.0, ::ros::console::levels::Warn, kLogger,
                       "%s, packet of %zu bytes refused (%llu bad so far)", name, p.data.size(),
                       static_cast<unsigned long long>(n));
      // Drops just this packet; the rest of the message, including its end-of-frame mark, is still
      // processed.
      continue;
    }
    // Every packet of a frame has the frame's index. Points of another index are those of a
    // frame whose last scan never came (the lidar was reconnected, or the recording lost
    // it): they are dropped rather than merged into this frame.
    const int64_t idx = static_cast<int64_t>(pkt->idx);
    // -1 means that no frame is open. For example, if frame 41 has points and a packet of frame 42
    // arrives before a last scan, the points of 41 are dropped and 42 starts empty.
    if (rebuild_idx_ != -1 && idx != rebuild_idx_ && !d.cloud_->points.empty()) {
      const uint64_t n = ++unclosed_frames_;
      ROS_LOG_THROTTLE(1.0, ::ros::console::levels::Warn, kLogger,
                       "%s, frame %lld was not closed, its %zu points dropped (%llu so far)", name,
                       static_cast<long long>(rebuild_idx_), d.cloud_->points.size(),
                       static_cast<unsigned long long>(n));
      d.cloud_->clear();
      d.cloud_->width = 0;
      d.cloud_->height = 0;
    }
    rebuild_idx_ = idx;
    d.convert_and_parse(reinterpret_cast<const int8_t*>(p.data.data()), p.data.size());
  }
  if (message->is_last_scan) {
    // Without this reset, the next frame's first packet would be compared with an index that is
    // already finished.
    rebuild_idx_ = -1;
    // The transform works in place, so it runs once per frame, after the last packet is parsed;
    // running it per message would move earlier points again.
    d.transform_pointcloud();
    publish_cloud_(*d.cloud_, message->timestamp * 1e-6);
    // Cleared even when publishing was refused for a bad stamp, so those points cannot leak into
    // the next frame.
    d.cloud_->clear();
    d.cloud_->width = 0;
    d.cloud_->height = 0;
  }
}
