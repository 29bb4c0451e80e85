// xyz_fake_lidar: the fake lidar of the example's tests as a program, for scripts/demo.
//   xyz_fake_lidar <127.0.0.N> [frames] [frame interval ms]
// Serves the lidar's HTTP command service on port 8010 of the address and, once a client
// has set its UDP port, streams the frames and ends the stream with the end-of-input
// message. Runs until SIGINT or SIGTERM, or 60 s after the stream has ended.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "fake_lidar.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s <127.0.0.N> [frames] [frame interval ms]\n", argv[0]);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the fake's threads inherit it

  xyztest::FakeLidarOptions options;
  options.address = argv[1];
  if (argc > 2) options.frames = atoi(argv[2]);
  if (argc > 3) options.frame_interval_ms = atoi(argv[3]);
  options.packets_per_frame = 8;
  options.blocks_per_packet = 16;
  options.status_every = 8;
  xyztest::FakeLidar fake(options);
  if (!fake.ok()) {
    fprintf(stderr, "xyz_fake_lidar: %s\n", fake.error().c_str());
    return 1;
  }
  fprintf(stderr, "xyz_fake_lidar: lidar at %s, HTTP port %u\n", options.address.c_str(),
          (unsigned)options.http_port);

  // Until a stop signal, or a minute after the end of the stream.
  bool ended = false;
  for (;;) {
    timespec wait = {1, 0};
    if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) break;
    if (!ended && fake.ended()) {
      ended = true;
      fprintf(stderr, "xyz_fake_lidar: stream ended after %d datagrams\n", fake.sent());
    }
    static int after_end = 0;
    if (ended && ++after_end > 60) break;
  }
  fake.stop();
  return 0;
}
