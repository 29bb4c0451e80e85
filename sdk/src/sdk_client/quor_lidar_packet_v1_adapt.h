// Upgrade of protocol-1 packets (54-byte data header, 598-byte status packet) to the
// current layout, in the caller's buffer.
#pragma once

#include <stddef.h>

// Receive offset protocol: the caller owns an int, 0 or 16, the position in its buffers at
// which it places a packet. At 16 there are 16 free bytes in front of the packet, which the
// upgrade uses to grow the header without moving the items. The first protocol-1 packet
// seen at offset 0 switches the caller to 16 and is dropped.
class QuorPacketV1Adapt {
 public:
  // Checks a protocol-1 data, message or ring-id table packet at *packet (`size` bytes are
  // readable there; 0 means unknown and skips the length tests that need it, which only
  // callers that already framed the packet may do). True: *packet points at a packet of
  // the current layout, version 2.1 (moved 16 bytes back into the caller's buffer), or,
  // for an offset other than 0 and 16, at the packet unchanged. False: drop the packet.
  static bool check_data_packet_v1_and_convert_packet(char** packet, size_t size, int& offset);

  // The UDP form of the status upgrade: checks the 598-byte protocol-1 status packet at
  // *packet (`size` = received length) and, at offset 16, moves it 16 bytes back and grows
  // it to 674 bytes of version 2.1. The caller's buffer must hold 674 bytes from
  // *packet - 16 (a pool unit does). Offset 0 is switched to 16 and the packet dropped.
  static bool check_status_packet_v1_and_convert_packet(char** packet, size_t size, int& offset);

  // The stream form of the status upgrade: the 598-byte protocol-1 status packet lies at
  // the start of a buffer of `buf_len` bytes (at least 674); it grows in place to 674 bytes
  // of version 4.0. False, after the line "status packet checksum error", when its
  // checksum does not verify (the framing then treats the stream as malformed).
  static bool check_status_packet_v1_and_convert_in_stream(char* packet, size_t buf_len);
};
