// Fuzzes the text-command replies and the maintenance transfers through the maintenance
// client over loopback TCP: the client runs one operation, an in-process peer answers each
// of its connections with the next reply of the input. Input: an operation byte, an
// argument byte, then the replies as records of a 16-bit little-endian length and that many
// bytes. Operations: the reply framing itself (reply text, printed reply), the length-
// prefixed transfers (into a buffer of the argument's size, into a file, an upload and its
// acknowledgement, with and without the MD5 check) and each reply parser of the client.
//
// Texts handed back must be terminated inside their (exactly sized) buffers; a transfer
// into a buffer never reports more than the buffer holds.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_replies.h"
#include "lidar_communication.h"
#include "log.h"
#include "serial_peer.h"

using quorvane::LidarCommunication;
using quortest::SerialPeer;

using lidarctl_fuzz::read_replies;
using lidarctl_fuzz::require;

namespace {

struct World {
  SerialPeer peer;
  LidarCommunication* cm = nullptr;
  int sink = -1;    // downloads go here
  int upload = -1;  // the file an upload sends
  std::string upload_path;
};

World& world() {
  static World* w = [] {
    quor_log_level_g = -1;
    // Printed replies go nowhere; the fuzzer reports on standard error.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    require(null_fd >= 0 && dup2(null_fd, STDOUT_FILENO) == STDOUT_FILENO);
    close(null_fd);
    World* n = new World;
    require(n->peer.ok());
    const std::string address = "127.0.0.1:" + std::to_string(n->peer.port());
    n->cm = new LidarCommunication(address.c_str(), 8002, 1, 3.0);
    n->sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    n->upload = memfd_create("upload", MFD_CLOEXEC);
    require(n->sink >= 0 && n->upload >= 0);
    n->upload_path = "/proc/self/fd/" + std::to_string(n->upload);
    return n;
  }();
  return *w;
}

void require_text(const char* buf, size_t size) { require(memchr(buf, 0, size) != nullptr); }

void run(World& w, int op, uint8_t arg) {
  LidarCommunication* cm = w.cm;
  const size_t size = 1 + arg;  // buffers of exactly this many bytes
  std::unique_ptr<char[]> buf(new char[size]);
  switch (op) {
    case 0: {
      char* reply = cm->send_command_and_get_reply("%s", "get_x");
      if (reply) {
        require(strlen(reply) < 65536);
        free(reply);
      }
      break;
    }
    case 1:
      (void)cm->send_command_and_print_reply("%s", "get_x");
      break;
    case 2: {
      const int r = cm->recv_length_buffer(buf.get(), (int)size, arg & 1, "%s", "get_file 0");
      if (r >= 0) require((size_t)r < size && buf[r] == 0);
      break;
    }
    case 3:
      (void)cm->recv_file(w.sink, arg & 1, "%s", "download_cal_file 0");
      break;
    case 4:
      (void)cm->send_file(w.upload_path.c_str(), "%s", "upload_cal_file 0");
      break;
    case 5: {
      LidarCommunication::StatusCounters counters;
      (void)cm->get_status(&counters, arg & 1);
      break;
    }
    case 6: {
      uint32_t v = 0;
      (void)cm->reg_read(arg, &v);
      break;
    }
    case 7: {
      QuorLidarMode m{}, p{};
      QuorLidarStatus s{};
      if (arg & 1)
        (void)cm->get_mode_status(&m, &p, &s);
      else
        (void)cm->set_mode(static_cast<QuorLidarMode>(3), &m, &s);
      break;
    }
    case 8:
      (void)cm->get_config_section_key_value("motor", "galvo_mode", 1);
      (void)cm->get_motor_speed_config();
      break;
    case 9: {
      const int r = cm->get_geo_yaml(buf.get(), size);
      if (r == 0) require_text(buf.get(), size);
      break;
    }
    case 10:
      (void)cm->get_frame_rate();
      break;
    case 11: {
      int i = 0;
      double d = 0;
      bool b = false;
      switch (arg % 5) {
        case 0: (void)cm->get_HW_config(&i); break;
        case 1: (void)cm->get_calibration_mode_id(&i); break;
        case 2: (void)cm->get_apd_cal_status(&i); break;
        case 3: (void)cm->get_vertical_roi(&d); break;
        default: (void)cm->get_ext_packet_format(&b); break;
      }
      break;
    }
    default: {
      int r;
      switch (op) {
        case 12: r = cm->get_fw_version(buf.get(), size); break;
        case 13: r = cm->get_sn(buf.get(), size); break;
        case 14: r = cm->get_did(buf.get(), size, "lidar_id"); break;
        default: r = (arg & 0x80) ? cm->get_model(buf.get(), size) : cm->get_temperature(buf.get(), size); break;
      }
      if (r == 0) require_text(buf.get(), size);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size < 2) return 0;
  const int op = data[0] % 16;
  const uint8_t arg = data[1];
  std::vector<std::string> replies = read_replies(data, size, 2, 8);
  if (op == 4) {
    // The upload sends the first reply's bytes as the file; the rest answer it.
    const std::string file = replies.empty() ? std::string() : replies.front();
    if (!replies.empty()) replies.erase(replies.begin());
    require(ftruncate(w.upload, 0) == 0);
    require(pwrite(w.upload, file.data(), file.size(), 0) == (ssize_t)file.size());
  }
  w.peer.set_replies(std::move(replies), SerialPeer::Framing::kLine);
  run(w, op, arg);
  return 0;
}
