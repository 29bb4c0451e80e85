/*
 * Runs tcpdump as a child process and reads back or rewrites the classic pcap file it produces.
 * start() forks the child and polls its log until it reports that it is listening; finish() polls
 * the capture file until enough whole records are in it, then stop() interrupts and reaps the
 * child. pid_ ties these steps together and is -1 when there is no child to stop. read_pcap()
 * accepts a file that is still growing, which is what makes the polling in finish() possible.
 */
#include "pcap_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quortest {

namespace {

double now_sec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void pause_ms(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count_records(const std::string& path) {
  PcapFile f;
  return read_pcap(path, &f) ? f.records.size() : 0;
}

}  // namespace

bool tcpdump_available() {
  return access("/usr/bin/tcpdump", X_OK) == 0 || access("/usr/sbin/tcpdump", X_OK) == 0;
}

TcpdumpCapture::~TcpdumpCapture() { stop(); }

bool TcpdumpCapture::start(const std::string& iface, const std::string& filter,
                           const std::string& path, const std::vector<std::string>& extra,
                           double timeout_sec) {
  path_ = path;
  log_ = path + ".log";
  // -U makes tcpdump write out each packet as it is captured, so finish() can count records while
  // it runs. The extra options go in before the filter, which comes last.
  std::vector<std::string> args = {"tcpdump", "-i", iface, "-U", "-Z", "root", "-w", path};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(filter);
  const pid_t pid = fork();
  if (pid < 0) {
    why_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("tcpdump", argv.data());
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // process.
    _exit(127);
  }
  pid_ = pid;
  const double end = now_sec() + timeout_sec;
  while (now_sec() < end) {
    if (slurp(log_).find("listening on") != std::string::npos) return true;
    int status;
    // The child is already reaped here, so pid_ is reset to keep stop() from signalling a process
    // id that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "tcpdump ended: " + slurp(log_);
      return false;
    }
    pause_ms(5);
  }
  why_ = "tcpdump did not start listening: " + slurp(log_);
  stop();
  return false;
}

bool TcpdumpCapture::finish(size_t records, double timeout_sec) {
  const double end = now_sec() + timeout_sec;
  bool ok = false;
  while (now_sec() < end) {
    if (count_records(path_) >= records) {
      ok = true;
      break;
    }
    pause_ms(5);
  }
  stop();
  if (!ok) why_ = "capture holds " + std::to_string(count_records(path_)) + " records";
  return ok;
}

void TcpdumpCapture::stop() {
  if (pid_ <= 0) return;
  // SIGINT lets tcpdump flush and close its file; SIGKILL follows only after 10 seconds.
  kill(pid_, SIGINT);
  int status;
  const double end = now_sec() + 10.0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (now_sec() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    pause_ms(5);
  }
  pid_ = -1;
}

bool read_pcap(const std::string& path, PcapFile* out) {
  const std::string s = slurp(path);
  if (s.size() < 24) return false;
  *out = PcapFile();
  out->header.assign(s.begin(), s.begin() + 24);
  memcpy(&out->magic, s.data(), 4);
  memcpy(&out->link_type, s.data() + 20, 4);
  if (out->magic != 0xa1b2c3d4u && out->magic != 0xa1b23c4du) return false;
  size_t at = 24;
  while (at + 16 <= s.size()) {
    uint32_t incl;
    memcpy(&incl, s.data() + at + 8, 4);
    // A record whose bytes are not all there yet ends the loop, and the whole records before it
    // are still returned.
    if (at + 16 + incl > s.size()) break;
    out->records.emplace_back(s.begin() + at + 16, s.begin() + at + 16 + incl);
    at += 16 + incl;
  }
  return true;
}

bool write_pcap(const std::string& path, const PcapFile& file, const std::vector<size_t>& drop) {
  Bytes out = file.header;
  uint32_t ts = 0;
  for (size_t i = 0; i < file.records.size(); ++i) {
    if (std::find(drop.begin(), drop.end(), i) != drop.end()) continue;
    // Times are renumbered without gaps: dropping index 1 of three records leaves records 0 and 2
    // at seconds 1 and 2.
    const uint32_t h[4] = {++ts, 0, (uint32_t)file.records[i].size(),
                           (uint32_t)file.records[i].size()};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(h);
    out.insert(out.end(), p, p + 16);
    out.insert(out.end(), file.records[i].begin(), file.records[i].end());
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first in the expression so that the file is closed even after a short write.
  return fclose(f) == 0 && ok;
}

}  // namespace quortest
