// The lidar client's private state for its tests: QuorLidarClientTestSeam is a friend of
// QuorLidarClient and names its parts without the members' trailing `_`
// (client_seam(c).cp_deliver is c's deliver queue). The locks of lidar_client.h hold as for
// the client's own code. The services the client gives its stages are reached as they
// reach them, through ClientServices (ClientServices(c).alloc_buffer(n)).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "client_services.h"
#include "lidar_client.h"

namespace quorvane {

class QuorLidarClientTestSeam {
 public:
  explicit QuorLidarClientTestSeam(QuorLidarClient* c)
      : filename(c->filename_.c_str()),
        anglehv_table(c->anglehv_table_),
        anglehv_table_cached(c->anglehv_table_cached_),
        lidar_comm(c->lidar_comm_),
        packet_pool(c->packet_pool_),
        cp_read(c->cp_read_),
        cp_deliver(c->cp_deliver_),
        cp_deliver2(c->cp_deliver2_),
        cp_recorder(c->cp_recorder_),
        stage_read(c->stage_read_),
        stage_deliver(c->stage_deliver_),
        force_xyz_pointcloud(c->force_xyz_pointcloud_),
        client_stats(c->client_stats_),
        ring_id_converter(c->ring_id_converter_),
        ring_id_mutex(c->ring_id_mutex_),
        raw_recorder(c->raw_recorder_),
        it_raw_recorder(c->it_raw_recorder_),
        raw_recoder_save_path(c->raw_recoder_save_path_),
        raw_data_save_num(c->raw_data_save_num_),
        raw_data_port(c->raw_data_port_) {}

  const char* filename;
  std::unique_ptr<char[]>& anglehv_table;
  std::atomic<bool>& anglehv_table_cached;
  std::unique_ptr<LidarClientCommunication>& lidar_comm;
  std::unique_ptr<MemPool>& packet_pool;
  std::unique_ptr<ConsumerProducer>& cp_read;
  std::unique_ptr<ConsumerProducer>& cp_deliver;
  std::unique_ptr<ConsumerProducer>& cp_deliver2;
  std::unique_ptr<ConsumerProducer>& cp_recorder;
  std::unique_ptr<StageClientRead>& stage_read;
  std::unique_ptr<StageClientDeliver>& stage_deliver;
  std::atomic<bool>& force_xyz_pointcloud;
  std::unique_ptr<ClientStats>& client_stats;
  std::unique_ptr<RingIdConverter>& ring_id_converter;
  std::mutex& ring_id_mutex;
  std::unique_ptr<RawReceiver>& raw_recorder;
  std::unique_ptr<QuorThread>& it_raw_recorder;
  std::string& raw_recoder_save_path;
  std::atomic<uint32_t>& raw_data_save_num;
  std::atomic<int32_t>& raw_data_port;
};

inline QuorLidarClientTestSeam client_seam(QuorLidarClient* c) {
  return QuorLidarClientTestSeam(c);
}

}  // namespace quorvane
