/*
 * Answers HTTP commands over loopback connections from state that the test thread changes while
 * they are served. For a connection, serve_ reads and records the request, then either passes
 * "/start/" to an installed stream handler or asks answer_ for a reply, whose wire() text it sends
 * with the requested delays and cuts. The script, tables and logs are shared under mutex_, which
 * is not recursive, so hooks and stream handlers run with it released.
 */
#include "fake_lidar_http.h"

#include <stdio.h>

namespace quortest {

// The result is already inverted, so it cannot be passed back as `crc` to continue a sum; text in
// two parts has to be joined first, as expected_request does.
uint32_t kit_crc32c(const void* data, size_t length, uint32_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    crc ^= p[i];
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out is 1.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string crc_header_text(uint32_t crc) {
  char text[16];
  // Pads with spaces, not zeros: 0xabc becomes five spaces and "abc", the same form
  // verify_http_crc32 compares as a string.
  snprintf(text, sizeof text, "%8x", crc);
  return text;
}

std::string HttpReply::wire() const {
  // Raw bytes bypass status, headers and body, but the delay, piece and closing settings still
  // apply because serve_ handles those.
  if (raw) return *raw;
  std::string r = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                  "\r\n";
  r += "Content-Type: text/html\r\n";
  if (!length_name.empty())
    r += length_name + ": " + (length_value ? *length_value : std::to_string(body.size())) +
         "\r\n";
  if (crc != Crc::kAbsent) {
    // The client measures the body with strlen, so the checksum stops at the first NUL while the
    // default length counts everything: "ab\0cd" has length 5 and a checksum over "ab".
    std::string text = body.substr(0, body.find('\0'));
    uint32_t value = kit_crc32c(text.data(), text.size());
    if (crc == Crc::kWrong) value ^= 0x00010000u;
    r += "X-QUOR-CRC32: " + crc_header_text(value) + "\r\n";
  }
  if (major) r += "X-QUOR-MAJOR-VERSION: " + *major + "\r\n";
  if (minor) r += "X-QUOR-MINOR-VERSION: " + *minor + "\r\n";
  for (const auto& h : extra_headers) r += h + "\r\n";
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

FakeLidarHttp::FakeLidarHttp()
    : server_(new LoopbackServer([this](Conn& c) { serve_(c); })) {}

// Connection handlers reach the mutex and tables through `this`, so the server is stopped before
// any member is destroyed.
FakeLidarHttp::~FakeLidarHttp() { server_->stop(); }

void FakeLidarHttp::push_reply(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeLidarHttp::set_attribute(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  attributes_[name] = value;
}

std::optional<std::string> FakeLidarHttp::attribute(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = attributes_.find(name);
  if (it == attributes_.end()) return std::nullopt;
  return it->second;
}

void FakeLidarHttp::remove_attribute(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  attributes_.erase(name);
}

void FakeLidarHttp::set_start_attributes() {
  set_attribute("sw_version", "3.102.10-fake");
  set_attribute("command_line", "lidar_server --fake");
  set_attribute("fw_version", "3.102.10");
  set_attribute("lidar_id", "7");
  set_attribute("debug", "6");
  set_attribute("udp_ports_ip", "0,0,0,127.0.0.1");
  set_attribute("status_interval_ms", "50");
  set_attribute("sn", "fake-sn-0001");
  set_attribute("frame_rate", "10.0");
}

std::vector<std::string> FakeLidarHttp::start_queries() {
  std::vector<std::string> targets;
  for (const char* name : {"sw_version", "command_line", "fw_version", "lidar_id", "debug",
                           "udp_ports_ip", "status_interval_ms", "sn", "frame_rate"})
    targets.push_back(std::string("/command/?get_") + name);
  return targets;
}

void FakeLidarHttp::set_query_attributes() {
  set_attribute("model", "t");
  set_attribute("mode_status", "3,3,2,0");
  set_attribute("fw_state", "2,0");
  set_attribute("roi", "0.000000,0.000000");
}

void FakeLidarHttp::set_anglehv_table(const std::string& packet) {
  set_attribute("anglehv_table", packet);
}

void FakeLidarHttp::fail_setting(const std::string& name, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_[name] = status;
}

void FakeLidarHttp::clear_failing(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_.erase(name);
}

std::vector<std::string> FakeLidarHttp::set_commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_commands_;
}

size_t FakeLidarHttp::count_target(const std::string& target) const {
  size_t n = 0;
  // targets() takes the lock itself and returns a copy; holding mutex_ around this loop would
  // deadlock.
  for (const std::string& t : targets())
    if (t == target) ++n;
  return n;
}

std::vector<std::string> FakeLidarHttp::targets() const {
  std::vector<std::string> out;
  for (const std::string& request : requests()) out.push_back(target_of(request));
  return out;
}

std::vector<std::string> FakeLidarHttp::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string FakeLidarHttp::target_of(const std::string& request) {
  if (request.compare(0, 4, "GET ") != 0) return "";
  // For "GET /start/ HTTP/1.0" the second space is at index 11, so the 7 characters from index 4
  // are returned.
  size_t end = request.find(' ', 4);
  if (end == std::string::npos) return "";
  return request.substr(4, end - 4);
}

std::string FakeLidarHttp::expected_request(const std::string& url) {
  std::string covered = url + "\x07\x07";
  return "GET " + url +
         " HTTP/1.1\r\nCache-Control: no-cache\r\nContest-length: 0\r\nContent-Type: "
         "text/html\r\nX-QUOR-CRC32: " +
         crc_header_text(kit_crc32c(covered.data(), covered.size())) +
         "\r\nX-QUOR-MAJOR-VERSION: 4\r\nX-QUOR-MINOR-VERSION: 0\r\nConnection: Closed\r\n\r\n";
}

void FakeLidarHttp::set_on_set(SetHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_set_ = std::move(hook);
}

void FakeLidarHttp::set_stream_handler(StreamHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_handler_ = std::move(handler);
}

HttpReply FakeLidarHttp::answer_(const std::string& target) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A scripted reply is used up whatever the target is, so a setting answered this way is neither
  // stored nor added to set_commands_.
  if (next_ < script_.size()) return script_[next_++];
  HttpReply reply;
  static const std::string kGet = "/command/?get_";
  static const std::string kSet = "/command/?set_";
  if (target.compare(0, kGet.size(), kGet) == 0) {
    auto it = attributes_.find(target.substr(kGet.size()));
    if (it != attributes_.end()) {
      reply.body = it->second;
      return reply;
    }
  } else if (target.compare(0, kSet.size(), kSet) == 0) {
    std::string command = target.substr(kSet.size());
    // Logged before any check, so refused settings and commands without "=" are listed too.
    set_commands_.push_back(command);
    size_t eq = command.find('=');
    // Splits at the first "=", so "a=b=c" stores "b=c" under "a"; a missing "=" or empty name
    // falls through to the 404.
    if (eq != std::string::npos && eq > 0) {
      const std::string name = command.substr(0, eq);
      std::string value = command.substr(eq + 1);
      auto failing = failing_.find(name);
      if (failing != failing_.end()) {
        reply.status = failing->second;
        reply.body = "setting refused";
        return reply;
      }
      if (on_set_) {
        // The hook is copied because set_on_set may replace it once the lock is dropped, and the
        // lock is dropped because the hook may call set_attribute, which takes it.
        SetHook hook = on_set_;
        lock.unlock();
        value = hook(name, value);
        lock.lock();
      }
      if (name == "mode") {
        auto status = attributes_.find("mode_status");
        if (status != attributes_.end()) {
          // The old mode is copied out before the text is overwritten: "3,3,2,0" with mode 5
          // becomes "5,3,2,0".
          const std::string old_mode = status->second.substr(0, status->second.find(','));
          status->second = value + "," + old_mode + ",2,0";
        }
      }
      attributes_[name] = value;
      return reply;
    }
  }
  reply.status = 404;
  reply.body = "unknown command";
  return reply;
}

void FakeLidarHttp::serve_(Conn& conn) {
  std::string request;
  bool complete = conn.read_until(&request, "\r\n\r\n", 1 << 20);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded even when incomplete, and before any reply goes out, so a client holding its answer
    // can already find its request here.
    requests_.push_back(request);
  }
  if (!complete) return;
  const std::string target = target_of(request);
  StreamHandler stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a handler, "/start/" goes on to answer_ like any other target, giving the next
    // scripted reply or a 404.
    if (target == "/start/") stream = stream_handler_;
  }
  if (stream) {
    stream(conn);
    return;
  }
  HttpReply reply = answer_(target);
  if (reply.delay_ms > 0 && !conn.pause_ms(reply.delay_ms)) return;
  if (!conn.write_pieces(reply.wire(), reply.pieces, reply.piece_gap_ms, reply.close_after))
    return;
  if (reply.hold_open) conn.wait_peer_close();
}

}  // namespace quortest
