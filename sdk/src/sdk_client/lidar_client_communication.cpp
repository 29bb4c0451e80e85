/*
 * Turns each query and setting into the text of one command target, sends it and checks the answer
 * before the caller gets it. Most queries pass through send_get_command_, which copies the reply
 * body out of its own buffer; settings are formatted in send_set_command_fmt_ and checked in
 * send_set_command_. Both paths meet in get_command_target_, where an HTTP status other than 200
 * becomes the code its caller chose. get_anglehv_table calls http_get itself, because its buffer
 * is sized from the caller's. Every request first refreshes config_copy_ from config_, so a
 * changed timeout applies from the next request on.
 */
#include "lidar_client_communication.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "lidar_client.h"
#include "log.h"

namespace quorvane {

namespace {

// Names and values are put into the request target as they are: a '&', '#' or '?' would
// add a parameter, cut the target or start a new query string.
bool text_is_plain(const char* text) {
  // A null text counts as not plain, so an optional value has to be tested for null before it is
  // passed in.
  return text && strpbrk(text, "&#?") == nullptr;
}

// The cast matters for bytes from 0x80 up: where char is signed they are negative, and isspace is
// undefined for negative values other than EOF.
bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// `text` without leading and trailing white space.
std::string trimmed(const char* text) {
  const char* begin = text;
  while (*begin && is_blank(*begin)) ++begin;
  // For a text of white space alone, begin already stands on the NUL, so end equals begin and the
  // result is empty. The test against begin in the next loop keeps end[-1] from reaching in front
  // of the text.
  const char* end = begin + strlen(begin);
  while (end > begin && is_blank(end[-1])) --end;
  return std::string(begin, end);
}

// A whole decimal integer within [lo, hi].
bool parse_int(const std::string& text, long lo, long hi, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover value would make
  // a good number look out of range.
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // The number has to run up to the final NUL, so "80x" fails. *out is written only after all
  // tests have passed, and [lo, hi] must lie within int for the cast to keep the value.
  if (errno != 0 || end == text.c_str() || *end != 0 || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

double LidarClientCommunicationConfig::get_conn_timeout_sec() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return get_conn_timeout_sec_;
}

int LidarClientCommunicationConfig::set_key_value_(const std::string& key, double value) {
  if (key != "get_conn_timeout_sec") return 0;
  // The negated comparison also refuses NaN, for which value > 0.0 is false. A refusal leaves the
  // stored timeout as it was.
  if (!(value > 0.0)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  get_conn_timeout_sec_ = value;
  return 0;
}

// Counts from the first value to the end of the object, so a field declared after
// get_conn_timeout_sec_ is included without a change here, while one declared before it would be
// left out.
size_t LidarClientCommunicationConfig::get_size_() {
  return static_cast<size_t>(reinterpret_cast<char*>(this) + sizeof(*this) -
                             reinterpret_cast<char*>(&get_conn_timeout_sec_));
}

LidarClientCommunication::LidarClientCommunication(QuorLidarClient* client, const char* lidar_ip,
                                                   uint16_t port, double timeout_sec)
    : NetManager(lidar_ip, port, timeout_sec), client_(client) {
  // The client is given the address of config_, not of config_copy_: new settings arrive in
  // config_ and reach requests only through get_timeout_sec_.
  if (client_) client_.add_config(&config_);
  config_copy_.copy_from_src(&config_);
}

LidarClientCommunication::LidarClientCommunication(const char* lidar_ip, uint16_t port,
                                                   double timeout_sec)
    : LidarClientCommunication(nullptr, lidar_ip, port, timeout_sec) {}

LidarClientCommunication::~LidarClientCommunication() {}

double LidarClientCommunication::get_timeout_sec_() {
  config_copy_.copy_from_src(&config_);
  return config_copy_.get_conn_timeout_sec();
}

int LidarClientCommunication::get_command_target_(const char* path, char* buffer, size_t size,
                                                  char** content, int* content_length,
                                                  int refused) {
  const double timeout = get_timeout_sec_();
  int status = 0;
  int ret = http_get(path, buffer, size, &status, content, content_length, timeout, 0);
  // The status is looked at only after a completed transfer; until then it is just the initial 0.
  if (ret != 0) return ret;
  if (status == 200) return 0;
  // The buffer is printed as a C string, so it must hold a NUL within its size; both callers pass
  // one that starts zeroed.
  QUOR_LOG(QUOR_LOG_WARN, "%s unsuccessful (HTML code %d) -- returned %s", path, status, buffer);
  return refused;
}

int LidarClientCommunication::send_set_command_(const char* command) {
  char path[kPathSize];
  // snprintf returns the length the full text would have had, so n >= 1024 means the path was cut.
  // The prefix takes 14 characters, which leaves 1009 for the command: 14 + 1009 = 1023, plus the
  // NUL.
  const int n = snprintf(path, sizeof path, "/command/?set_%s", command);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    QUOR_LOG(QUOR_LOG_ERROR, "set_command too long %s", command);
    return -1;
  }
  // This covers the whole command, so neither the key nor the value of a setting may hold one of
  // the three characters.
  if (!text_is_plain(command)) {
    QUOR_LOG(QUOR_LOG_ERROR, "refuse set_command with '&', '#' or '?': %s", command);
    return -1;
  }
  char buffer[kBufferSize] = {0};
  char* content = nullptr;
  int content_length = 0;
  // Only the status decides the result of a setting; the body of the answer is dropped.
  return get_command_target_(path, buffer, sizeof buffer, &content, &content_length, -2);
}

int LidarClientCommunication::send_get_command_(const char* name, char* dst, size_t dst_len,
                                                const char* value) {
  QUOR_CHECK(name && dst, "%p %p", static_cast<const void*>(name), static_cast<void*>(dst));
  char path[kPathSize];
  // A null value leaves out the '=' as well, while an empty one still sends "get_<name>=".
  const int n = value ? snprintf(path, sizeof path, "/command/?get_%s=%s", name, value)
                      : snprintf(path, sizeof path, "/command/?get_%s", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    QUOR_LOG(QUOR_LOG_ERROR, "get_command too long %s=%s", name, value ? value : "");
    return -1;
  }
  if (!text_is_plain(name) || (value && !text_is_plain(value))) {
    QUOR_LOG(QUOR_LOG_ERROR, "refuse get_command with '&', '#' or '?': %s=%s", name, value ? value : "");
    return -1;
  }
  char buffer[kBufferSize] = {0};
  char* content = nullptr;
  int content_length = 0;
  int ret = get_command_target_(path, buffer, sizeof buffer, &content, &content_length, -3);
  if (ret != 0) return ret;
  // An answer without a body counts as an empty text: dst receives just the NUL and the call
  // succeeds if dst_len is at least 1.
  if (!content || content_length < 0) content_length = 0;
  // The length is widened before the addition, so even the largest int cannot overflow. A
  // 15-character reply needs 16 bytes: a dst_len of 16 fits, 15 gives -2.
  const size_t needed = static_cast<size_t>(content_length) + 1;
  if (needed > dst_len) {
    QUOR_LOG(QUOR_LOG_ERROR, "get_command %s return too big %d %lu", name, static_cast<int>(needed),
             static_cast<unsigned long>(dst_len));
    return -2;
  }
  if (content_length > 0) memcpy(dst, content, static_cast<size_t>(content_length));
  dst[content_length] = 0;
  return 0;
}

// The reply goes into a local buffer first, so the caller's buffer keeps its content when the
// query fails or the text does not fit.
int LidarClientCommunication::get_attribute(const char* attr, char* buffer_in, size_t size) {
  QUOR_CHECK(attr && buffer_in, "%p %p", static_cast<const void*>(attr),
             static_cast<void*>(buffer_in));
  char* const buffer = buffer_in;
  char reply[kBufferSize];
  int ret = send_get_command_(attr, reply, sizeof reply);
  if (ret != 0) return ret;
  // The reply may hold a NUL of its own; what the caller gets is the text up to it.
  const size_t length = strlen(reply);
  // Equality is refused too, because the NUL needs a byte: a text of 4 characters needs a size of
  // 5.
  if (length >= size) {
    QUOR_LOG(QUOR_LOG_WARN, "buffer too small %lu %lu", static_cast<unsigned long>(length),
             static_cast<unsigned long>(size));
    return -1;
  }
  memcpy(buffer, reply, length + 1);
  return 0;
}

int LidarClientCommunication::get_attribute(const char* attr, double* value) {
  QUOR_CHECK(attr && value, "%p %p", static_cast<const void*>(attr), static_cast<void*>(value));
  char reply[kBufferSize];
  int ret = send_get_command_(attr, reply, sizeof reply);
  if (ret != 0) return ret;
  const std::string text = trimmed(reply);
  if (text.empty()) return -1;
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // strtod has to use up the whole trimmed text: "12.5" followed by a newline gives 12.5, "12.5 m"
  // gives -1 and leaves *value alone.
  if (end == text.c_str() || *end != 0) return -1;
  *value = v;
  return 0;
}

// This and the three queries below write straight into the caller's buffer, so a reply that does
// not fit gives -2 here, not the -1 of get_attribute.
int LidarClientCommunication::get_fw_state(char* buffer, size_t size) {
  return send_get_command_("fw_state", buffer, size);
}

int LidarClientCommunication::get_fw_version(char* buffer, size_t size) {
  return send_get_command_("fw_version", buffer, size);
}

int LidarClientCommunication::get_sn(char* buffer, size_t size) {
  return send_get_command_("sn", buffer, size);
}

int LidarClientCommunication::get_model(char* buffer, size_t size) {
  return send_get_command_("model", buffer, size);
}

int LidarClientCommunication::get_roi(double* h_roi, double* v_roi) {
  QUOR_CHECK(h_roi, "h_roi");
  QUOR_CHECK(v_roi, "v_roi");
  char reply[kBufferSize];
  int ret = send_get_command_("roi", reply, sizeof reply);
  if (ret != 0) return ret;
  // sscanf stores as it goes: for "12.5,x" the result is 1, yet *h_roi already holds 12.5.
  if (sscanf(reply, "%lf,%lf", h_roi, v_roi) == 2) return 0;
  QUOR_LOG(QUOR_LOG_ERROR, "get_roi return %s", reply);
  return 1;
}

int LidarClientCommunication::get_mode_status(QuorLidarMode* mode, QuorLidarMode* pre_mode,
                                              QuorLidarStatus* status,
                                              uint64_t* in_transition_mode_ms) {
  QUOR_CHECK(mode, "NULL pointer");
  QUOR_CHECK(pre_mode, "NULL pointer");
  QUOR_CHECK(status, "NULL pointer");
  QUOR_CHECK(in_transition_mode_ms, "NULL pointer");
  char reply[kBufferSize];
  int ret = send_get_command_("mode_status", reply, sizeof reply);
  if (ret != 0) return ret;
  // The fields are parsed into locals, so the four outputs change together or not at all.
  int m = 0, p = 0, s = 0;
  size_t t = 0;
  if (sscanf(reply, "%d,%d,%d,%zu", &m, &p, &s, &t) != 4) return -1;
  *mode = static_cast<QuorLidarMode>(m);
  *pre_mode = static_cast<QuorLidarMode>(p);
  *status = static_cast<QuorLidarStatus>(s);
  *in_transition_mode_ms = t;
  return 0;
}

int LidarClientCommunication::get_server_udp_ports_ip(int* port_data, int* port_message,
                                                      int* port_status, char* ip, size_t ip_len,
                                                      char* ip2, size_t ip2_len) {
  QUOR_CHECK(port_data, "NULL pointer");
  QUOR_CHECK(port_message, "NULL pointer");
  QUOR_CHECK(port_status, "NULL pointer");
  // An address field may have 32 characters, so with its NUL it needs 33 bytes.
  QUOR_CHECK(ip_len > 32, "%lu must > 32", static_cast<unsigned long>(ip_len));
  QUOR_CHECK(ip2_len > 32, "%lu must > 32", static_cast<unsigned long>(ip2_len));
  ip[ip_len - 1] = 0;
  ip2[ip2_len - 1] = 0;
  char reply[kBufferSize];
  if (send_get_command_("udp_ports_ip", reply, sizeof reply) != 0) return -1;

  // Split at every comma; the reply has exactly 4 or 6 fields of 1 to 32 characters.
  const std::string text = trimmed(reply);
  // Empty fields are kept, so "1,2,,a" still counts four fields and is then refused for the empty
  // one; a trailing comma likewise adds an empty last field.
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    fields.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos
                                                                   : comma - begin));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  if (fields.size() != 4 && fields.size() != 6) return -1;
  for (const std::string& f : fields)
    if (f.empty() || f.size() > 32) return -1;
  // All three ports are parsed before any is handed out, so a bad third port leaves the caller's
  // first two unchanged.
  int ports[3];
  for (int i = 0; i < 3; ++i)
    if (!parse_int(fields[i], 0, 65535, &ports[i])) return -1;
  *port_data = ports[0];
  *port_message = ports[1];
  *port_status = ports[2];
  memcpy(ip, fields[3].c_str(), fields[3].size() + 1);
  // In the long form the second address is fields[5]; fields[4] has its length checked but is not
  // passed on.
  if (fields.size() == 6) {
    memcpy(ip2, fields[5].c_str(), fields[5].size() + 1);
  } else {
    ip2[0] = 0;
  }
  return 0;
}

int LidarClientCommunication::get_debug(QuorLogLevel* level) {
  char reply[kBufferSize];
  int ret = send_get_command_("debug", reply, sizeof reply);
  // A null level is accepted: the query still runs and the caller learns only its result code.
  if (ret == 0 && level) *level = static_cast<QuorLogLevel>(strtol(reply, nullptr, 10));
  return ret;
}

int LidarClientCommunication::get_server_udp_raw_port(int* port_raw, char* ip, size_t ip_len) {
  QUOR_CHECK(port_raw, "port_raw is NULL pointer");
  QUOR_CHECK(ip, "ip is NULL pointer");
  QUOR_CHECK(ip_len > 32, "ip_len: %lu must > 32", static_cast<unsigned long>(ip_len));
  ip[ip_len - 1] = 0;
  char reply[kBufferSize];
  int ret = send_get_command_("udp_raw_port", reply, sizeof reply);
  if (ret != 0) return ret;
  // The width 32 stops the address at 32 characters plus the NUL, which is why ip_len must exceed
  // 32. If only the number parses, the result is -1 but *port_raw has already been set.
  return sscanf(reply, "%d,%32s", port_raw, ip) == 2 ? 0 : -1;
}

int LidarClientCommunication::get_anglehv_table(char* dst, size_t dst_len, size_t* received) {
  QUOR_CHECK(dst, "NULL pointer");
  if (received) *received = 0;
  // The body is returned as a pointer into this buffer, so the buffer needs room beyond the
  // dst_len bytes of the table itself. For a dst_len of 1000 it holds 2000 bytes.
  const size_t buffer_size = 2 * dst_len;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[buffer_size]());
  if (!buffer) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot allocate %lu bytes for anglehv_table",
             static_cast<unsigned long>(buffer_size));
    return -1;
  }
  char path[kPathSize];
  snprintf(path, sizeof path, "/command/?get_%s", "anglehv_table");
  const double timeout = get_timeout_sec_();
  int status = 0;
  char* content = nullptr;
  int content_length = 0;
  int ret = http_get(path, buffer.get(), buffer_size, &status, &content, &content_length, timeout,
                     0);
  if (ret != 0) return ret;
  if (status != 200) {
    QUOR_LOG(QUOR_LOG_WARN, "%s unsuccessful (HTML code %d)", path, status);
    return -3;
  }
  if (!content || content_length < 0) content_length = 0;
  // No NUL is added, so a body of exactly dst_len bytes fits; a longer one is refused whole, with
  // *received still 0.
  if (static_cast<size_t>(content_length) > dst_len) {
    QUOR_LOG(QUOR_LOG_ERROR, "size mismatch %d %lu", content_length, static_cast<unsigned long>(dst_len));
    return -2;
  }
  memcpy(dst, content, static_cast<size_t>(content_length));
  if (received) *received = static_cast<size_t>(content_length);
  return 0;
}

int LidarClientCommunication::send_set_command_fmt_(const char* format, ...) {
  char command[kBufferSize];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(command, sizeof command, format, args);
  va_end(args);
  // This limit is wider than the one in send_set_command_: a text of 1010 to 8191 characters
  // passes here and is refused there, also with -1.
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
    QUOR_LOG(QUOR_LOG_ERROR, "exceed buf");
    return -1;
  }
  return send_set_command_(command);
}

int LidarClientCommunication::set_roi(double h_roi, double v_roi) {
  // %f writes six decimals, so 120.5 and 25 are sent as "roi=120.500000,25.000000"; finer digits
  // are rounded away.
  return send_set_command_fmt_("roi=%f,%f", h_roi, v_roi);
}

int LidarClientCommunication::set_reflectance_mode(QuorReflectanceMode mode) {
  return send_set_command_fmt_("reflectance_mode=%d", static_cast<int>(mode));
}

int LidarClientCommunication::set_return_mode(QuorMultipleReturnMode mode) {
  return send_set_command_fmt_("return_mode=%d", static_cast<int>(mode));
}

int LidarClientCommunication::set_mode(QuorLidarMode mode) {
  return send_set_command_fmt_("mode=%d", static_cast<int>(mode));
}

int LidarClientCommunication::set_server_udp_ports_ip(uint16_t port) {
  // For port 5000 the command is "udp_ports_ip=5000,5000,5000"; unlike the reply to the query of
  // the same name, it carries no address.
  return send_set_command_fmt_("udp_ports_ip=%hu,%hu,%hu", port, port, port);
}

int LidarClientCommunication::set_server_udp_raw_port(uint16_t port) {
  return send_set_command_fmt_("udp_raw_port=%hu", port);
}

int LidarClientCommunication::set_faults_save_raw(const std::string& value) {
  return send_set_command_fmt_("faults_save_raw=%s", value.c_str());
}

int LidarClientCommunication::set_attribute_string(const char* attribute, const char* buf) {
  QUOR_CHECK(attribute && buf, "attribute or buf is NULL");
  // Both texts are arguments and not the format, so a '%' in them is sent as it stands.
  return send_set_command_fmt_("%s=%s", attribute, buf);
}

int LidarClientCommunication::set_debug(QuorLogLevel level) {
  return send_set_command_fmt_("debug=%d", static_cast<int>(level));
}

int LidarClientCommunication::set_reboot(int reboot) {
  return send_set_command_fmt_("reboot=%d", reboot);
}

int LidarClientCommunication::set_faults_save_raw(size_t value) {
  // The signed conversion lets a caller send a negative number through size_t: on the usual two's
  // complement platforms SIZE_MAX goes out as -1.
  return send_set_command_fmt_("faults_save_raw=%zd", static_cast<ssize_t>(value));
}

}  // namespace quorvane
