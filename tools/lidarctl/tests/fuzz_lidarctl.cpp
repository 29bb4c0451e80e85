// Fuzzes lidarctl's command line together with a whole exchange: the run of the tool
// (lidarctl_main, in-process) against an in-process peer on loopback TCP that answers each
// connection with the next reply of the input. Input: a word count byte, that many words
// of the command line after the lidar's address (each ended by a NUL), then the replies as
// records of a 16-bit little-endian length and that many bytes (the first one answers
// "get_server_info").
//
// The run happens in a network namespace of its own where root may have one (so that a
// "lidar_port" from a reply can only lead to this process's own sockets; elsewhere a reply
// naming one is skipped; "PEER" in the first reply stands for the peer's port), in a
// scratch folder that is emptied after every input. Words with
// a '/' are skipped (a download must not reach outside the scratch folder), and so are the
// capture sizes that end the process by design (the record check) or pause at random.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include <string>
#include <vector>

#include "fuzz_replies.h"
#include "lidarctl.h"
#include "log.h"
#include "serial_peer.h"

using quortest::SerialPeer;

using lidarctl_fuzz::read_replies;
using lidarctl_fuzz::require;

namespace {

// A network namespace of this thread's own with its loopback up: false when not allowed.
bool isolate_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

struct World {
  bool isolated = false;
  SerialPeer* peer = nullptr;
  std::string address;
  std::string scratch;
  int scratch_fd = -1;
  int home_fd = -1;
  int null_fd = -1;
  int err_fd = -1;  // the fuzzer's standard error, kept for sanitizer reports
};

World& world() {
  static World* w = [] {
    quor_log_level_g = -1;
    World* n = new World;
    n->isolated = isolate_network();
    n->peer = new SerialPeer;  // its thread is made after the namespace change
    require(n->peer->ok());
    n->address = "127.0.0.1:" + std::to_string(n->peer->port());
    char scratch[] = "/tmp/fuzz_lidarctl.XXXXXX";
    require(mkdtemp(scratch) != nullptr);
    n->scratch = scratch;
    static const std::string* made = &n->scratch;
    atexit([] { rmdir(made->c_str()); });  // empty after every input
    n->scratch_fd = open(scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    n->home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    n->null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    n->err_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    require(n->scratch_fd >= 0 && n->home_fd >= 0 && n->null_fd >= 0 && n->err_fd >= 0);
    require(dup2(n->null_fd, STDOUT_FILENO) == STDOUT_FILENO);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(n->err_fd)));
    fprintf(stderr, "fuzz_lidarctl: scratch folder %s, %s network namespace\n", scratch,
            n->isolated ? "own" : "shared");
    return n;
  }();
  return *w;
}

void empty_scratch(World& w) {
  DIR* d = fdopendir(dup(w.scratch_fd));
  require(d != nullptr);
  rewinddir(d);  // the duplicate shares the folder's read position with the kept descriptor
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unlinkat(w.scratch_fd, e->d_name, 0);
  }
  closedir(d);
}

// True when the server information would move the tool to a port other than the peer's:
// in a namespace of its own every such connection is refused and retried for seconds; in
// the shared one it could reach another program, so any "lidar_port" counts there.
bool moves_elsewhere(const std::string& info, uint16_t peer_port, bool isolated) {
  if (info.find("lidar_port") == std::string::npos) return false;
  if (!isolated) return true;
  size_t begin = 0;
  while (begin <= info.size()) {
    size_t end = info.find(',', begin);
    if (end == std::string::npos) end = info.size();
    const std::string token = info.substr(begin, end - begin);
    begin = end + 1;
    const size_t eq = token.find('=');
    if (eq == std::string::npos || token.compare(0, eq, "lidar_port") != 0) continue;
    const std::string value = token.substr(eq + 1);
    char* rest = nullptr;
    const long port = strtol(value.c_str(), &rest, 10);
    if (rest != value.c_str() && static_cast<uint16_t>(port) != peer_port) return true;
  }
  return false;
}

bool special_size(const std::string& word) {
  const long v = strtol(word.c_str(), nullptr, 10);
  return v == -2 || v == -4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size < 1) return 0;
  const size_t count = data[0] % 8;
  std::vector<std::string> words;
  size_t pos = 1;
  while (words.size() < count && pos < size) {
    const void* nul = memchr(data + pos, 0, size - pos);
    const size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    words.emplace_back(reinterpret_cast<const char*>(data + pos), end - pos);
    if (words.back().find('/') != std::string::npos) return 0;
    pos = end + 1;
  }
  std::vector<std::string> replies = read_replies(data, size, pos, 16);
  if (!replies.empty()) {
    // "PEER" in the server information stands for the peer's port, so that a seed can move
    // the tool to another port that answers.
    std::string& info = replies[0];
    const std::string port = std::to_string(w.peer->port());
    for (size_t at = info.find("PEER"); at != std::string::npos; at = info.find("PEER", at))
      info.replace(at, 4, port);
    if (moves_elsewhere(info, w.peer->port(), w.isolated)) return 0;
  }
  if (!words.empty() && ((words[0] == "start" && words.size() > 2 && special_size(words[2])) ||
                         (words[0] == "raw_raw_capture" && words.size() > 3 &&
                          special_size(words[3]))))
    return 0;

  std::vector<const char*> argv = {"lidarctl", w.address.c_str()};
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  w.peer->set_replies(std::move(replies), SerialPeer::Framing::kLine);

  require(fchdir(w.scratch_fd) == 0);
  require(dup2(w.null_fd, STDERR_FILENO) == STDERR_FILENO);
  (void)lidarctl_main(static_cast<int>(argv.size() - 1), argv.data());
  require(dup2(w.err_fd, STDERR_FILENO) == STDERR_FILENO);
  require(fchdir(w.home_fd) == 0);
  delete g_cm;
  g_cm = nullptr;
  empty_scratch(w);
  return 0;
}
