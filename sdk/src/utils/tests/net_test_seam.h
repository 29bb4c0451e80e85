// The HTTP response reader of NetManager for its tests: NetManagerTestSeam is a friend of
// NetManager and names it without the trailing `_`
// (NetManagerTestSeam::http_read_response(...) is NetManager::http_read_response_(...)).
#pragma once

#include <stddef.h>

#include "net_manager.h"

namespace quorvane {

class NetManagerTestSeam {
 public:
  static int http_read_response(NetManager::ReadFn read_fn, void* ctx, int fd, const char* url,
                                char* buffer, size_t buffer_size, int* status_code,
                                char** content, int* content_length) {
    return NetManager::http_read_response_(read_fn, ctx, fd, url, buffer, buffer_size,
                                           status_code, content, content_length);
  }
};

}  // namespace quorvane
