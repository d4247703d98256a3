#include "rtsp/ClientSessionPools.h"

#include <algorithm>

namespace orvane {

GRef<GstRTSPSessionPool> ClientSessionPools::NewPool() {
  auto pool = GRef<GstRTSPSessionPool>::Adopt(gst_rtsp_session_pool_new());
  std::lock_guard<std::mutex> guard(lock_);
  pools_.push_back(pool);
  return pool;
}

std::vector<GRef<GstRTSPSessionPool>> ClientSessionPools::Snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  return pools_;
}

void ClientSessionPools::CleanUp() {
  for (const auto& pool : Snapshot()) gst_rtsp_session_pool_cleanup(pool.get());
  std::vector<GRef<GstRTSPSessionPool>> gone;  // let go outside the lock
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto unused = std::stable_partition(pools_.begin(), pools_.end(), [](const auto& pool) {
      // Only this list holds the pool: its connection has been finalized. Nobody else can
      // take a new reference to it, so the count cannot grow back.
      const bool connectionGone = g_atomic_int_get(&G_OBJECT(pool.get())->ref_count) == 1;
      return !connectionGone || gst_rtsp_session_pool_get_n_sessions(pool.get()) > 0;
    });
    std::move(unused, pools_.end(), std::back_inserter(gone));
    pools_.erase(unused, pools_.end());
  }
}

void ClientSessionPools::RemoveAllSessions() {
  for (const auto& pool : Snapshot()) {
    gst_rtsp_session_pool_filter(
        pool.get(),
        [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
        nullptr);
  }
}

std::size_t ClientSessionPools::PoolCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return pools_.size();
}

}  // namespace orvane
