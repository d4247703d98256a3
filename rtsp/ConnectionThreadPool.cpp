#include "rtsp/ConnectionThreadPool.h"

#include "rtsp/ClientConnection.h"

G_BEGIN_DECLS
#define ORVANE_TYPE_CONNECTION_THREAD_POOL (orvane_connection_thread_pool_get_type())
G_DECLARE_FINAL_TYPE(OrvaneConnectionThreadPool, orvane_connection_thread_pool, ORVANE,
                     CONNECTION_THREAD_POOL, GstRTSPThreadPool)
G_END_DECLS

struct _OrvaneConnectionThreadPool {
  GstRTSPThreadPool parent;
};

G_DEFINE_TYPE(OrvaneConnectionThreadPool, orvane_connection_thread_pool, GST_TYPE_RTSP_THREAD_POOL)

// Event loop, while the server takes on a new connection, before attaching it to the
// thread's context.
static GstRTSPThread* orvane_connection_thread_pool_get_thread(GstRTSPThreadPool* pool,
                                                               GstRTSPThreadType type,
                                                               GstRTSPContext* ctx) {
  GstRTSPThread* thread = GST_RTSP_THREAD_POOL_CLASS(orvane_connection_thread_pool_parent_class)
                              ->get_thread(pool, type, ctx);
  if (thread && type == GST_RTSP_THREAD_TYPE_CLIENT && ctx && ctx->client) {
    orvane::ClientConnectionSetThreadContext(ctx->client, thread->context);
  }
  return thread;
}

static void orvane_connection_thread_pool_class_init(OrvaneConnectionThreadPoolClass* klass) {
  GST_RTSP_THREAD_POOL_CLASS(klass)->get_thread = orvane_connection_thread_pool_get_thread;
}

static void orvane_connection_thread_pool_init(OrvaneConnectionThreadPool*) {}

namespace orvane {

namespace {
constexpr gint kConnectionThreads = 32;
}  // namespace

GstRTSPThreadPool* ConnectionThreadPoolNew() {
  auto* pool = GST_RTSP_THREAD_POOL(g_object_new(ORVANE_TYPE_CONNECTION_THREAD_POOL, nullptr));
  // A bounded pool: idle connections share threads instead of holding one each (a
  // DESCRIBE of an H.264/H.265 camera no longer waits for video; one of an MPEG-4 or JPEG
  // camera waits at most for its first frame, or the describe timeout).
  gst_rtsp_thread_pool_set_max_threads(pool, kConnectionThreads);
  return pool;
}

}  // namespace orvane
