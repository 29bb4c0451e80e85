// Checksum and protocol-version headers of the lidar's HTTP command service.
//
// Both checks only look at the header part of a response (everything before the first
// blank line, or everything received so far while the blank line has not arrived), so a
// body that happens to contain a header name cannot change their outcome, and header
// values are read with bounds: nothing past the received text is ever looked at.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "log.h"
#include "utils.h"

namespace quorvane {

namespace {

constexpr unsigned kSdkMajorVersion = 4;
constexpr unsigned kSdkMinorVersion = 0;

// End of the header part of `text`: the start of the first CR LF CR LF, else the end of
// the text.
const char* header_end(const char* text, const char** blank_line) {
  const char* blank = strstr(text, "\r\n\r\n");
  if (blank_line) *blank_line = blank;
  return blank ? blank : text + strlen(text);
}

const char* find_in(const char* begin, const char* end, const char* needle) {
  size_t n = strlen(needle);
  if (end <= begin || (size_t)(end - begin) < n) return nullptr;
  return static_cast<const char*>(memmem(begin, (size_t)(end - begin), needle, n));
}

// Unsigned decimal `offset` bytes past `name` (white space skipped), read no further
// than `end`; nothing readable gives 0 and a value beyond the range gives UINT_MAX.
unsigned read_unsigned(const char* name, size_t offset, const char* end) {
  if ((size_t)(end - name) <= offset) return 0;
  const char* p = name + offset;
  while (p < end && isspace((unsigned char)*p)) ++p;
  unsigned long long v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (unsigned)(*p - '0');
    if (v > UINT_MAX) return UINT_MAX;
    ++p;
  }
  return (unsigned)v;
}

}  // namespace

const char* QuorUtils::kQuorSeparator = "\x07\x07";

uint32_t QuorUtils::calculate_http_crc32(const char* text, unsigned length, bool with_separator) {
  uint32_t crc = crc32_do(0xFFFFFFFFu, text, length);
  if (with_separator) crc = crc32_do(crc, kQuorSeparator, 2);
  return ~crc;
}

int QuorUtils::verify_http_crc32(const char* response, const char* url) {
  const char* blank = nullptr;
  const char* end = header_end(response, &blank);
  const char* name = find_in(response, end, "X-QUOR-CRC32");
  if (!name) return 1;

  char recv_crc[9] = {0};
  size_t avail = (size_t)(end - name);
  for (size_t i = 0; i < 8 && 14 + i < avail; ++i) recv_crc[i] = name[14 + i];

  if (!blank) {
    QUOR_LOG(QUOR_LOG_WARN, "Can't find \r\n\r\n");
    return -1;
  }
  uint32_t crc = 0xFFFFFFFFu;
  if (url) {
    crc = crc32_do(crc, url, strlen(url));
    crc = crc32_do(crc, kQuorSeparator, 2);
  }
  const char* body = blank + 4;
  crc = crc32_do(crc, body, strlen(body));
  char calc_crc[16];
  snprintf(calc_crc, sizeof calc_crc, "%8x", ~crc);
  if (strcmp(calc_crc, recv_crc) == 0) return 0;
  QUOR_LOG(QUOR_LOG_WARN, "CRC check failed. calc_crc32 %s != recv_crc32 %s", calc_crc, recv_crc);
  return -1;
}

int QuorUtils::verify_lidar_version(const char* response) {
  const char* end = header_end(response, nullptr);
  const char* name = find_in(response, end, "X-QUOR-MAJOR-VERSION");
  if (!name) return 0;
  unsigned major = read_unsigned(name, 22, end);
  if (major > kSdkMajorVersion) {
    QUOR_LOG(QUOR_LOG_ERROR, "please upgrade client sdk, lidar protocol major version:%u sdk major version:%u",
             major, kSdkMajorVersion);
    return -1;
  }
  if (major == kSdkMajorVersion) {
    const char* minor_name = find_in(response, end, "X-QUOR-MINOR-VERSION");
    if (minor_name) {
      unsigned minor = read_unsigned(minor_name, 22, end);
      if (minor != kSdkMinorVersion) {
        QUOR_LOG(QUOR_LOG_WARN,
                 "please upgrade client sdk, lidar protocol minor version:%u sdk minor version:%u",
                 minor, kSdkMinorVersion);
      }
    }
  }
  return 0;
}

}  // namespace quorvane
