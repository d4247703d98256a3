#pragma once
// The thread pool of DynamicRTSPServer's client connections: the library's pool, with a
// thread per connection, that tells each of our connections which thread it runs in, so
// that it can be closed there.

#include <gst/rtsp-server/rtsp-server.h>

namespace orvane {

// Full reference.
GstRTSPThreadPool* ConnectionThreadPoolNew();

}  // namespace orvane
