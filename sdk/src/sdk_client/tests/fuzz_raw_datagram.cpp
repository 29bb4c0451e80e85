// Fuzzes the raw-data datagrams as the receiver hands them on: the header of each datagram
// (message id, type, chunk sequence, last-chunk flag), one recording per message id (at most
// four per input), the serial number and cause that name the file, the chunks written in
// sequence order (a missing one given up after a millisecond) and the pruning of the save
// folder to the number of recordings kept, and recordings whose threads cannot be started.
// Input: a byte whose low two bits give the number of recordings kept (1 to 4) and whose
// bit 2 makes every thread start fail, then datagrams as records of a 16-bit little-endian
// length and that many bytes.
//
// After every recording has been shut down, the save folder holds only finished recordings
// ("sn<serial>-<cause>[-incomplete].quor_raw" of clean names), no temporary file, and at most
// one per recording (the recordings of an input run at the same time, so each one's pruning
// when it begins cannot bound them by the number kept). The folder is emptied after every
// input.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lidar_client.h"
#include "log.h"
#include "quor_lidar_packet_utils.h"
#include "raw_recorder.h"

using quorvane::RawReceiver;
using quorvane::RawSaver;

namespace {

void require(bool ok) {
  if (!ok) abort();
}

constexpr size_t kMaxRecordings = 4;
bool g_fail_thread_start = false;
constexpr size_t kHeader = Raw4UdpHeader::kHeaderSize;

struct World {
  quorvane::QuorLidarClient* client = nullptr;
  quorvane::QuorThread* no_thread = nullptr;
  RawReceiver* receiver = nullptr;
  std::string folder;
  int folder_fd = -1;
};

World& world() {
  static World* w = [] {
    quor_log_level_g = -1;
    World* n = new World;
    n->client = new quorvane::QuorLidarClient("fuzz", "/dev/null", 0, 0, 0);
    char folder[] = "/tmp/fuzz_raw_datagram.XXXXXX";
    require(mkdtemp(folder) != nullptr);
    n->folder = folder;
    static const std::string* made = &n->folder;
    atexit([] { rmdir(made->c_str()); });  // empty after every input
    n->folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(n->folder_fd >= 0);
    quorvane::RawRecorderTimers timers;
    timers.gap_wait_ms = 1;
    timers.silence_ms = 60000;  // recordings end by their last chunk or the shutdown
    timers.linger_ms = 60000;
    // Bit 2 of an input's first byte makes every thread start of its recordings fail.
    n->receiver = new RawReceiver(n->client, 0, n->folder, 1, 0, &n->no_thread, timers,
                                  [](void* (*fn)(void*), void* ctx) {
                                    if (g_fail_thread_start) throw std::runtime_error("refused");
                                    return std::thread(fn, ctx);
                                  });
    return n;
  }();
  return *w;
}

bool clean_char(char c) {
  return c >= 0x20 && c <= 0x7E && strchr(RawSaver::invalid_filename_chars, c) == nullptr;
}

// "sn<part>-<part>[-incomplete].quor_raw"; the parts are clean names (never empty).
bool recording_name(const std::string& name) {
  static const std::string ext = ".quor_raw";
  if (name.size() < 2 + ext.size() || name.compare(0, 2, "sn") != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  const std::string middle = name.substr(2, name.size() - 2 - ext.size());
  if (middle.find('-') == std::string::npos) return false;
  for (char c : middle)
    if (c != '-' && !clean_char(c)) return false;
  return true;
}

// Checks the folder and empties it.
void check_folder(World& w, size_t recordings_begun) {
  DIR* d = fdopendir(dup(w.folder_fd));
  require(d != nullptr);
  rewinddir(d);  // the duplicate shares the folder's read position with the kept descriptor
  size_t recordings = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    require(recording_name(name));
    ++recordings;
    unlinkat(w.folder_fd, e->d_name, 0);
  }
  closedir(d);
  require(recordings <= recordings_begun);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size < 1) return 0;
  const uint32_t keep = 1 + (data[0] & 3);
  g_fail_thread_start = (data[0] & 4) != 0;
  w.receiver->set_save_num(keep);
  std::map<uint32_t, RawSaver*> savers;
  size_t begun = 0;  // recordings whose threads run
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t len = (size_t)data[pos] | (size_t)data[pos + 1] << 8;
    pos += 2;
    if (len > size - pos) len = size - pos;
    // An exact-size copy: any read past the datagram is reported.
    std::vector<char> datagram(data + pos, data + pos + len);
    pos += len;
    Raw4UdpHeader header;
    const bool parsed = QuorDataPacketUtils::raw4_header_from_net(datagram.data(), len, &header);
    require(parsed == (len >= kHeader));
    if (len <= kHeader) continue;  // as the receiver drops them
    auto it = savers.find(header.message_id);
    if (it == savers.end()) {
      if (savers.size() == kMaxRecordings) continue;
      it = savers.emplace(header.message_id, new RawSaver(w.client, w.receiver, header.message_id)).first;
      // A saver without its threads is destroyed at once and takes nothing.
      const bool running = it->second->status() != RawSaver::Status::DESTROYED;
      if (g_fail_thread_start) require(!running);
      begun += running;
    }
    it->second->add_data(datagram.data(), static_cast<uint32_t>(len));
  }
  for (auto& s : savers) {
    s.second->shutdown();
    require(s.second->status() == RawSaver::Status::DESTROYED);
    delete s.second;
  }
  check_folder(w, begun);
  return 0;
}
