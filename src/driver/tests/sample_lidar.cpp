// vantor_sample_lidar: the fake lidar's UDP streams with a small scene, for the sample
// capture that scripts/demo replays (scripts/record-sample runs it under tcpdump).
//   vantor_sample_lidar <127.0.0.N> <udp port> [frames]
// Sends `frames` frames (default 60) of type-1 blocks from <127.0.0.N> to 127.0.0.1:<port>,
// frame k stamped k x 100 ms after a fixed start time (the capture replays at 10 frames a
// second), and a status packet after every tenth data packet. The stamps are written here,
// not at sending, so the stream goes out as fast as the streamer's rate allows and the
// recording takes about a second.
//
// Scene, in the lidar's frame (x up, z forward, y to the side): a wall 20 m ahead, the
// ground 1.5 m below, and a box 1 m wide standing on the ground, 8 m ahead, that moves
// across the view and back once every 60 frames.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "fake_lidar_udp.h"
#include "packet_builder.h"

namespace {

constexpr int kLines = 10;             // scan lines of a frame, 4 channels each
constexpr int kPacketsPerLine = 4;
constexpr int kBlocksPerPacket = 32;
constexpr double kHalfFovDeg = 60.0;   // horizontal field of view +-60 degrees
constexpr double kFirstLineDeg = -14.0;
constexpr double kLineStepDeg = 4.4;   // 4 channels, about 1.08 degrees apart, per line
constexpr double kChannelStepUnits = 196.0;  // the conversion's channel offset for type 1
constexpr double kUnitsPerDeg = 32768.0 / 180.0;
constexpr double kRadiusUnitM = 0.005;
constexpr double kStartUs = 1.7e15;    // a fixed start time (microseconds since 1970)
constexpr double kFrameUs = 100000.0;

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) { return deg * kPi / 180.0; }

// Distance along the ray (vertical angle v, horizontal angle h, degrees) to the scene in
// frame `frame`, metres.
double distance(double v_deg, double h_deg, int frame) {
  const double v = rad(v_deg), h = rad(h_deg);
  const double up = sin(v);
  const double forward = cos(v) * cos(h);
  const double side = cos(v) * sin(h);
  double r = 20.0 / forward;                      // the wall
  if (up < 0) r = std::min(r, 1.5 / -up);         // the ground
  // The box: 8 m ahead, 1 m wide and deep, 1.5 m high, its centre moving between -4 and
  // +4 m to the side.
  const double phase = 2.0 * kPi * (frame % 60) / 60.0;
  const double centre = 4.0 * sin(phase);
  const double t = 8.0 / forward;                 // the box's front face
  const double y = side * t, x = up * t;
  if (fabs(y - centre) <= 0.5 && x >= -1.5 && x <= 0.0) r = std::min(r, t);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s <127.0.0.N> <udp port> [frames]\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[2]);
  const int frames = argc > 3 ? atoi(argv[3]) : 60;
  if (port <= 0 || port > 65535 || frames <= 0) {
    fprintf(stderr, "vantor_sample_lidar: bad port or frame count\n");
    return 2;
  }
  quortest::FakeLidarUdp udp(argv[1]);
  if (!udp.ok()) {
    fprintf(stderr, "vantor_sample_lidar: cannot send from %s\n", argv[1]);
    return 1;
  }
  const uint16_t p = static_cast<uint16_t>(port);
  udp.set_ports(p, p, p);

  quortest::UdpScript script;
  uint16_t sub_seq = 1;
  uint64_t status_idx = 1;
  int data_packets = 0;
  const int packets = kLines * kPacketsPerLine;
  const int blocks_per_line = kPacketsPerLine * kBlocksPerPacket;
  for (int f = 0; f < frames; ++f) {
    for (int s = 0; s < packets; ++s) {
      const double ts_us = kStartUs + f * kFrameUs + s * (kFrameUs / packets);
      const int line = s / kPacketsPerLine;
      quortest::PacketBuilder b = quortest::PacketBuilder::data(1);
      b.return_mode(1).ts_start_us(ts_us).idx(static_cast<uint64_t>(f))
          .sub_idx(static_cast<uint16_t>(s)).sub_seq(sub_seq++).last_sub_frame(s + 1 == packets);
      for (int i = 0; i < kBlocksPerPacket; ++i) {
        const int column = (s % kPacketsPerLine) * kBlocksPerPacket + i;
        const double h_deg = -kHalfFovDeg + 2.0 * kHalfFovDeg * column / (blocks_per_line - 1);
        const double v_deg = kFirstLineDeg + kLineStepDeg * line;
        quortest::Block block;
        block.h_angle = static_cast<int16_t>(lround(h_deg * kUnitsPerDeg));
        block.v_angle = static_cast<int16_t>(lround(v_deg * kUnitsPerDeg));
        block.ts_10us = static_cast<uint16_t>(i * 8);
        block.scan_idx = static_cast<uint32_t>(column);
        block.scan_id = static_cast<uint32_t>(line);
        for (int c = 0; c < 4; ++c) {
          const double vc = v_deg + c * kChannelStepUnits / kUnitsPerDeg;
          const double r = distance(vc, h_deg, f);
          quortest::ChannelPoint point;
          point.radius = static_cast<uint32_t>(std::min(lround(r / kRadiusUnitM), 131071L));
          point.refl = static_cast<uint32_t>(40 + (column * 7 + c * 31) % 200);
          point.point_type = 1;
          block.points.push_back(point);
        }
        b.add_block(block);
      }
      script.add(b.seal(), quortest::UdpStream::kData, false);
      if (++data_packets % 10 == 0) {
        quortest::PacketBuilder st = quortest::PacketBuilder::status();
        st.ts_start_us(ts_us).put_u64(quortest::status_offset::kIdx, status_idx++);
        script.add(st.seal(), quortest::UdpStream::kStatus, false);
      }
    }
  }
  udp.set_rate(4000.0);
  udp.send_all(script);
  printf("vantor_sample_lidar: %llu datagrams, %d frames of %d points, to 127.0.0.1:%d\n",
         static_cast<unsigned long long>(udp.sent()), frames, packets * kBlocksPerPacket * 4,
         port);
  return udp.sent() == script.size() ? 0 : 1;
}
