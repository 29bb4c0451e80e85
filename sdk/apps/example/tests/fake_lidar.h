// A fake live lidar on a loopback address, for runs of xyz_example: the HTTP command
// service on <address>:<http_port> (the attributes a start reads, the UDP port setting and
// the angle table), and, once the client has set its UDP port, a stream of data, status
// and message packets from <address> to 127.0.0.1:<that port>. The stream ends with a
// level-6 code-7 message ("end of input"), repeated for a while.
// Packets are made by the test kit's packet builder and sent by its UDP streamer.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_lidar_udp.h"

namespace xyztest {

struct FakeLidarOptions {
  std::string address;          // 127.0.0.N
  uint16_t http_port = 8010;
  int frames = 3;               // frames of type-1 blocks
  int compact_frames = 1;       // then frames of compact blocks (type 13, angle table),
                                // followed by one more type-1 frame that closes them
  int packets_per_frame = 4;
  int blocks_per_packet = 8;
  int frame_interval_ms = 20;   // between frames
  int status_every = 2;         // a status packet after every this many data packets
  bool end_message = true;      // end the stream with the level-6 code-7 message
  bool udp_off = false;         // keep reporting the UDP streams as off, whatever is set
};

class FakeLidar {
 public:
  explicit FakeLidar(const FakeLidarOptions& options);
  ~FakeLidar();
  FakeLidar(const FakeLidar&) = delete;
  FakeLidar& operator=(const FakeLidar&) = delete;

  // The HTTP service is listening.
  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return options_.address; }
  // Request targets in order of arrival.
  std::vector<std::string> targets() const;
  // The UDP port the client asked for (0 before).
  uint16_t udp_port() const;
  // Datagrams sent so far, and whether the end message went out.
  int sent() const { return sent_.load(); }
  bool ended() const { return ended_.load(); }
  // Waits until the stream has ended (true) or `timeout_sec` passed.
  bool wait_ended(double timeout_sec);
  void stop();

 private:
  void serve_();
  void handle_(int fd);
  std::string answer_(const std::string& target);
  void stream_();
  bool pause_ms_(int ms);

  FakeLidarOptions options_;
  std::string error_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  quortest::FakeLidarUdp udp_;  // the streams, from the lidar's address
  std::thread http_thread_;
  std::thread stream_thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  uint16_t udp_port_ = 0;
  int queries_after_set_ = 0;
  bool stopping_ = false;
  std::atomic<int> sent_{0};
  std::atomic<bool> ended_{false};
  std::string table_;  // the angle-table packet
};

}  // namespace xyztest
