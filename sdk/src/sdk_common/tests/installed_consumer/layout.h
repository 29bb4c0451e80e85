// What C and C++ programs of the interface must agree on. QUOR_LAYOUT(X) lists sizes,
// offsets and values; both programs print them, and the test compares the two outputs.
// The fixed figures of the packet formats are also checked at compile time.
#pragma once

// Lists the interface's sizes, offsets and values as X entries and then pins some of them at
// compile time. The including program supplies X, and it must end its own expansion with a
// semicolon, as PRINT does, because the entries follow one another with no separator. PRINT also
// turns the entry into the label it prints, so a changed entry changes the output of both programs
// alike. The last entry calls a library function, so its value is known only at run time and
// cannot move into QUOR_FIXED.
#define QUOR_LAYOUT(X)                                                                   \
  X(sizeof(QuorLogLevel)) X(QUOR_LOG_FATAL) X(QUOR_LOG_WARN) X(QUOR_LOG_NONE)            \
  X(sizeof(QuorItemType)) X(QUOR_PELLANW_ITEM_TYPE_ANGLEHV_TABLE)                         \
  X(sizeof(QuorLidarMode)) X(sizeof(QuorLidarStatus)) X(sizeof(QuorMessageLevel))         \
  X(sizeof(QuorMessageCode)) X(sizeof(QuorMultipleReturnMode))                            \
  X(sizeof(QuorRecorderCallbackType)) X(QUOR_RECORDER_CALLBACK_TYPE_MAX)                  \
  X(sizeof(QuorReflectanceMode)) X(sizeof(QuorLidarState)) X(sizeof(QuorLidarSourceType)) \
  X(SOURCE_FILE) X(SOURCE_TCP) X(SOURCE_UDP) X(SOURCE_PCAP) X(sizeof(bool))               \
  X(sizeof(QuorLidarSourceCtx)) X(offsetof(QuorLidarSourceCtx, ip))                       \
  X(offsetof(QuorLidarSourceCtx, udp_port)) X(offsetof(QuorLidarSourceCtx, filename))     \
  X(offsetof(QuorLidarSourceCtx, play_rate)) X(offsetof(QuorLidarSourceCtx, skip))        \
  X(offsetof(QuorLidarSourceCtx, status_port))                                            \
  X(sizeof(QuorCommonHeader)) X(offsetof(QuorCommonHeader, ts_start_us))                  \
  X(sizeof(QuorDataPacket)) X(offsetof(QuorDataPacket, item_size))                        \
  X(sizeof(QuorBlock1)) X(sizeof(QuorBlock2)) X(sizeof(QuorEnBlock1)) X(sizeof(QuorEnBlock2)) \
  X(sizeof(QuorCompactBlock1)) X(sizeof(QuorCompactBlock2)) X(sizeof(QuorXyzPoint))       \
  X(sizeof(QuorEnXyzPoint)) X(offsetof(QuorEnXyzPoint, ts_s)) X(sizeof(QuorMessageItem))  \
  X(sizeof(QuorAnglehvRecord)) X(sizeof(QuorStatusPacket))                                \
  X(offsetof(QuorStatusPacket, imu32)) X(sizeof(Raw4UdpHeader)) X(sizeof(QuorXyzrD))      \
  X(kQuorDataPacketMagic) X(kQuorStatusPacketMagic) X(kQuorDataPacketHeaderSize)          \
  X(kQuorStatusPacketSize) X(kQuorMessageTextOffset) X(kQuorXyzItemTypeMask)              \
  X(quor_lidar_get_data_packet_size((QuorItemType)1, 10, (QuorMultipleReturnMode)1))

// A false condition gives the array type a size of -1, which C99 and C++ compilers both reject, so
// the header needs no static assertion keyword. The name ends up in the typedef and identifies the
// broken figure in the error.
#define QUOR_FIXED(name, cond) typedef char quor_fixed_##name[(cond) ? 1 : -1];
// These checks run in each program that includes the header, so a C and a C++ build that agree
// with each other but both differ from these figures still fail.
QUOR_FIXED(level, sizeof(QuorLogLevel) == 4 && QUOR_LOG_NONE == 9)
QUOR_FIXED(source, sizeof(QuorLidarSourceType) == 4 && SOURCE_PCAP == 4)
QUOR_FIXED(ctx, sizeof(QuorLidarSourceCtx) == 304 && offsetof(QuorLidarSourceCtx, play_rate) == 276)
QUOR_FIXED(header, sizeof(QuorCommonHeader) == 26 && sizeof(QuorDataPacket) == 70)
QUOR_FIXED(status, sizeof(QuorStatusPacket) == 674 && kQuorStatusPacketSize == 674)
QUOR_FIXED(points, sizeof(QuorXyzPoint) == 26 && sizeof(QuorEnXyzPoint) == 40)
