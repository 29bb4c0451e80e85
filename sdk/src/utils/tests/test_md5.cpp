/*
 * Checks the MD5 functions against published digests and against a second implementation from the
 * test kit. Most cases go through one helper that runs init, update, final and print in that order
 * and can feed the data in pieces, as the digest must not depend on how the input is split. The
 * last two tests cover the state left in the context and the room the text needs.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fake_maintenance.h"

using namespace quorvane;

namespace {

// A piece of 0 means one single update; otherwise the last piece may be shorter, as with 100003
// bytes in pieces of 64, which end with 35.
std::string md5_hex(const std::string& data, size_t piece = 0) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  if (piece == 0) {
    MD5_Update(&ctx, data.data(), data.size());
  } else {
    for (size_t off = 0; off < data.size(); off += piece)
      MD5_Update(&ctx, data.data() + off, std::min(piece, data.size() - off));
  }
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  char text[33];
  memset(text, 'Z', sizeof text);
  MD5_print(text, sizeof text, digest);
  EXPECT_EQ(text[32], 0);
  return text;
}

}  // namespace

TEST(Md5, Rfc1321Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(md5_hex(v.first), v.second) << v.first;
    EXPECT_EQ(md5_hex(v.first, 1), v.second) << v.first;
  }
}

TEST(Md5, PaddingBoundariesAgainstMd5sum) {
  std::mt19937 rng(7);
  // Padding needs at least 9 bytes, so 55 is the most that fits into one 64-byte block and 56
  // already takes a second.
  for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 1000, 4096, 100003}) {
    std::string data(n, 0);
    for (auto& c : data) c = (char)rng();
    std::string expected = quortest::kit_md5_hex(data);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(md5_hex(data), expected) << n;
    EXPECT_EQ(md5_hex(data, 7), expected) << n;
    EXPECT_EQ(md5_hex(data, 64), expected) << n;
  }
}

TEST(Md5, FinalClearsTheContext) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, "abc", 3);
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  MD5_CTX zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5, PrintNeedsRoomForTheText) {
  unsigned char digest[16] = {0};
  char text[40];
  memset(text, 'Z', sizeof text);
  MD5_print(text, sizeof text, digest);
  EXPECT_EQ(std::string(text, 32), std::string(32, '0'));
  EXPECT_EQ(text[39], 0);
  // 32 hex digits and the terminator need 33 bytes, so 32 must abort.
  EXPECT_DEATH(MD5_print(text, 32, digest), "condition check failed");
}
