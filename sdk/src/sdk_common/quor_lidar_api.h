// Library interface of the lidar client: lidars are reached through integer handles
// (1, 2, 3, ... in order of opening, never reused) and report through callbacks.
//
// Results: 0 success; 1 for a handle that is not open in most calls (-1 for
// quor_lidar_get_state, the firmware version, serial-number and model queries and motion
// compensation; 0 or null for the ring-id queries); negative values for failures.
// Null pointers where a function needs one and closing a lidar that was not stopped end
// the process with a condition-check failure. Values outside what a function takes (a
// protocol, a recorder type, a buffer size, an item type) are refused with the function's
// error result and a log line.
//
// Callbacks run on the library's threads (a lidar's read, deliver and recorder workers,
// its UDP readers and raw-data savers; the message callback also on the caller's thread
// of quor_lidar_start and quor_lidar_set_attribute_string). They must not throw: an
// exception that leaves a callback ends the process (std::terminate). A callback may call
// any function of this interface, with these rules for the lidar whose callback it is:
//   - quor_lidar_stop returns at once: the stop runs on a thread of its own once the
//     callback has returned (a callback must not wait for it to end). Until it has ended,
//     quor_lidar_get_state tells how far it is (0 when done), and quor_lidar_start,
//     quor_lidar_stop and quor_lidar_close on other threads wait for it.
//   - quor_lidar_close and quor_lidar_start (unless the lidar is running and not being
//     stopped: 0) are refused with -1 and an error line; quor_lidar_close_all is refused
//     with -1 in the callback of any lidar. Make these calls from another thread.
//   - "save_raw_data" that stops or moves the raw-data receiver ends the old receiver
//     without waiting for it; its port is free again within about half a second.
//
// Every function below has C linkage except quor_lidar_stop_all, quor_lidar_close_all and
// quor_lidar_thread_setaffinity_np.
//
// The header also compiles as C (C99); there the enumeration types are int32_t, of the same
// values, and the three functions with C++ linkage are left out.
#pragma once

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "quor_log_api.h"
#include "quor_lidar_packet.h"

// Version of this header; start() compares it with the first nine characters of
// quor_api_version().
#define QUOR_API_HEADER_VERSION "3.102.10."

// Reflectance mode of the lidar's points: 1 or 2.
#ifdef __cplusplus
enum QuorReflectanceMode : int32_t {
#else
typedef int32_t QuorReflectanceMode;
enum QuorReflectanceMode {
#endif
  QUOR_REFLECTANCE_MODE_1 = 1,
  QUOR_REFLECTANCE_MODE_2 = 2,
};

// Firmware state reported by the lidar ("fw_state"), as the lidar numbers it.
// A file replay reports state 2.
#ifdef __cplusplus
enum QuorLidarState : int32_t {
#else
typedef int32_t QuorLidarState;
enum QuorLidarState {
#endif
  QUOR_LIDAR_STATE_2 = 2,
};

#ifdef __cplusplus
class RingIdConverterInterface;
#else
typedef struct RingIdConverterInterface RingIdConverterInterface;  // opaque in C
#endif

// Source types of QuorLidarSourceCtx::source_type.
#ifdef __cplusplus
enum QuorLidarSourceType : int32_t {
#else
typedef int32_t QuorLidarSourceType;
enum QuorLidarSourceType {
#endif
  SOURCE_FILE = 1,  // raw packet file
  SOURCE_TCP = 2,   // live lidar, TCP packet stream
  SOURCE_UDP = 3,   // live lidar, UDP datagrams
  SOURCE_PCAP = 4,  // pcap capture
};

// Describes a packet source for quor_lidar_open_ctx; the library copies it.
typedef struct QuorLidarSourceCtx QuorLidarSourceCtx;
struct QuorLidarSourceCtx {
  int32_t source_type;  // a QuorLidarSourceType value
  char ip[16];          // lidar IPv4 address text, NUL-terminated
  __extension__ union {  // unnamed: standard C++ and C11, an extension of C99
    uint16_t udp_port;   // SOURCE_UDP: host port wanted (0 keeps the lidar's setting)
    char filename[256];  // SOURCE_FILE, SOURCE_PCAP: path, NUL-terminated
  };
  int32_t play_rate;  // replay pacing of file and pcap sources
  int32_t rewind;     // extra replay rounds
  int64_t skip;
  uint16_t data_port;  // SOURCE_PCAP: UDP destination ports accepted
  uint16_t message_port;
  uint16_t status_port;
};

#ifdef __cplusplus
extern "C" {
#endif

// Callbacks receive the context given with them; the pointers they receive are borrowed
// for the duration of the call.

// from_remote: 1 for a message packet of the lidar, 0 for an event of the library.
typedef void (*QuorMessageCallback)(int32_t handle, void* ctx, uint32_t from_remote,
                                    QuorMessageLevel level, QuorMessageCode code,
                                    const char* text);
// Called on the library's deliver threads; the result is ignored.
typedef int32_t (*QuorDataPacketCallback)(int32_t handle, void* ctx, const QuorDataPacket* pkt);
// Status packets of exactly 674 bytes; the result is ignored.
typedef int32_t (*QuorStatusPacketCallback)(int32_t handle, void* ctx,
                                            const QuorStatusPacket* pkt);
// Host time in seconds.
typedef double (*QuorHostTimeCallback)(void* ctx);
// A non-zero result cancels the callback.
typedef int32_t (*QuorRecorderCallback)(int32_t handle, void* ctx, int32_t type,
                                        const void* packet, int32_t size);

// Versions.
const char* quor_api_version(void);
const char* quor_api_build_tag(void);
const char* quor_api_build_time(void);

// Logging. flags bit 0 selects the asynchronous writer.
void quor_lidar_setup_sig_handler(void);
void quor_lidar_set_logs(int out_fd, int error_fd, const char* rotate_file_base,
                         uint32_t rotate_file_number, uint64_t rotate_file_size_max,
                         QuorLogCallback log_callback, void* log_callback_ctx,
                         const char* rotate_file_base_error, uint32_t rotate_file_number_error,
                         uint64_t rotate_file_size_max_error, uint64_t flags);
void quor_lidar_set_log_level(QuorLogLevel level);
// 0, or -1 (the callback is kept) when called from inside a log callback or on the
// asynchronous log writer's thread.
int quor_lidar_log_callback(QuorLogCallback callback, void* ctx);

// Opening. protocol 3: TCP packet stream, 4: UDP (with udp_port); 1 is served as 3; any
// other protocol gives -1.
int quor_lidar_open_live(const char* name, const char* lidar_ip, uint16_t port, int protocol,
                         uint16_t udp_port);
// -1 when the file cannot be opened.
int quor_lidar_open_file(const char* name, const char* filename, bool raw_format, int play_rate,
                         int rewind, int64_t skip);
// ctx points to a QuorLidarSourceCtx.
int quor_lidar_open_ctx(const char* name, void* ctx);
// The lidar must be stopped (quor_lidar_stop) first; a stop under way on another thread, or
// asked for from a callback, is waited for. -1 in a callback of this lidar.
int quor_lidar_close(int handle);

// Settings and queries.
int quor_lidar_set_parameters(int handle, const char* lidar_model, const char* yaml_filename);
// name is "<module>/<key>": -1 for a malformed name, -2 when the module has not registered
// yet (the pair is applied when it does).
int quor_lidar_set_config_name_value(int handle, const char* name, const char* value);
int quor_lidar_set_reflectance_mode(int handle, QuorReflectanceMode mode);
int quor_lidar_set_return_mode(int handle, QuorMultipleReturnMode mode);
int quor_lidar_set_roi(int handle, double h_roi, double v_roi);
int quor_lidar_get_roi(int handle, double* h_roi, double* v_roi);
int quor_lidar_set_mode(int handle, QuorLidarMode mode, QuorLidarMode* mode_before_change,
                        QuorLidarStatus* status);
int quor_lidar_get_mode_status(int handle, QuorLidarMode* mode, QuorLidarMode* pre_mode,
                               QuorLidarStatus* status, uint64_t* in_transition_mode_ms);
int quor_lidar_get_anglehv_table(int handle, QuorDataPacket* anglehv_table);
// -1 when buf_size is 0 or the value does not fit into buf.
int quor_lidar_get_attribute_string(int handle, const char* attribute, char* buf,
                                    size_t buf_size);
int quor_lidar_set_attribute_string(int handle, const char* attribute, const char* buf);
int quor_lidar_set_motion_compensation(int handle, double* param1, double* param2);
int quor_lidar_get_fw_state(int handle, QuorLidarState* state, int* value);
int quor_lidar_get_fw_version(int handle, char* buffer, int buffer_len);
int quor_lidar_get_sn(int handle, char* buffer, int buffer_len);
int quor_lidar_get_model(int handle, char* buffer, int buffer_len);

// Running. Start and stop may be called from any thread; see above for callbacks.
int quor_lidar_start(int handle);
int quor_lidar_stop(int handle);
// A QuorLidarBase state: 0 init, 1 reading, 2 stopping, 3 stopped; -1 when not open.
int quor_lidar_get_state(int handle);

// Ring ids; 0 (or null) without a converter.
uint16_t quor_lidar_get_ring_id(int handle, QuorLidarMode mode, uint32_t half, uint32_t scan_id,
                                uint32_t channel);
RingIdConverterInterface* quor_lidar_get_ring_id_converter(int handle);

// Callbacks; set them before quor_lidar_start. Null message, data or status callbacks clear
// them; a null host-time callback keeps the current one.
int quor_lidar_set_callbacks(int handle, QuorMessageCallback message_cb,
                             QuorDataPacketCallback data_cb, QuorStatusPacketCallback status_cb,
                             QuorHostTimeCallback get_host_time_cb, void* ctx);
// 2: one xyz packet per input packet, 3: one xyz packet per frame, other: as received.
int quor_lidar_set_callbacks_data_type(int handle, int data_type);
// type 1 to 8 (-1 for another type); -1 while a callback of that type is set (it is
// replaced only after it has cancelled itself).
int quor_lidar_set_recorder_callback(int handle, int type, QuorRecorderCallback callback,
                                     void* ctx);

// Packet utilities. The size and point count are 0 for an item type that carries no points.
size_t quor_lidar_get_data_packet_size(QuorItemType item_type, uint32_t item_count,
                                       QuorMultipleReturnMode return_mode);
uint32_t quor_lidar_get_max_points_count(const QuorDataPacket* pkt);
bool quor_lidar_convert_to_xyz_pointcloud(const QuorDataPacket* src, QuorDataPacket* dst,
                                          size_t dst_size, bool crc_disable);
// anglehv_table: the angle-table packet (quor_lidar_get_anglehv_table).
bool quor_lidar_convert_to_xyz_pointcloud2(const QuorDataPacket* src, QuorDataPacket* dst,
                                           size_t dst_size, bool crc_disable,
                                           const QuorDataPacket* anglehv_table);
bool quor_lidar_check_data_packet(const QuorDataPacket* pkt, size_t size);
bool quor_lidar_check_status_packet(const QuorStatusPacket* pkt, size_t size);
int quor_lidar_printf_status_packet(const QuorStatusPacket* pkt, char* buffer, size_t buffer_size);
bool quor_lidar_check_status_packet_fault(const QuorStatusPacket* pkt);
bool quor_lidar_check_status_packet_fault_id(const QuorStatusPacket* pkt, int fault_id);
int quor_lidar_correct_imu_status(const QuorStatusPacket* pkt, QuorStatusPacket* out_pkt,
                                  bool flag);

#ifdef __cplusplus
}
#endif

// C++ linkage. Both work on the lidars after releasing the handle registry, so callbacks
// may call the interface meanwhile; quor_lidar_close_all is -1 in any lidar's callback.
#ifdef __cplusplus
int quor_lidar_stop_all();
int quor_lidar_close_all();
// The set is copied; it applies to the worker threads of later starts ("read" always, the
// others unless exclude is non-zero). -1 for a cpusetsize of 0.
int quor_lidar_thread_setaffinity_np(int handle, size_t cpusetsize, const cpu_set_t* cpuset,
                                     int exclude);
#endif
