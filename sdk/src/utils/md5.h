// MD5 message digest (RFC 1321) for the checks of the maintenance service's transfers.
// The functions live in namespace quorvane so that they never take the place of the
// crypto library's functions of the same names elsewhere in the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quorvane {

struct MD5_CTX {
  uint64_t count;         // bits processed so far
  uint32_t state[4];      // A, B, C, D
  unsigned char buffer[64];
};

void MD5_Init(MD5_CTX* ctx);
void MD5_Update(MD5_CTX* ctx, const void* data, unsigned long size);
// Writes the 16 digest bytes and clears the context.
void MD5_Final(unsigned char digest[16], MD5_CTX* ctx);
// 32 lowercase hexadecimal digits, then a NUL in the last byte of `text_size` (which
// must be at least 33; callers pass 33).
void MD5_print(char* text, unsigned long text_size, const unsigned char* digest);

}  // namespace quorvane
