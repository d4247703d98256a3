// Minimal VideoStreamer: main context, stop flag and the current pointer. The worker
// thread, the tables and the request queue are still to come.
#include "link/VideoStreamer.h"

#include <glib.h>

namespace orvane {

namespace {
std::atomic<VideoStreamer*> current{nullptr};
}

struct VideoStreamer::Impl {
  GMainContext* context = g_main_context_new();
  std::atomic<bool> stop{false};
  ~Impl() { g_main_context_unref(context); }
};

VideoStreamer::VideoStreamer() : impl_(std::make_unique<Impl>()) { current = this; }
VideoStreamer::~VideoStreamer() {
  impl_->stop = true;
  current = nullptr;
}
VideoStreamer* VideoStreamer::Current() { return current; }
GMainContext* VideoStreamer::Context() const { return impl_->context; }
void VideoStreamer::RequestStop() { impl_->stop = true; }
bool VideoStreamer::StopRequested() const { return impl_->stop; }
void VideoStreamer::ConnectServer(const ServerConfig&) {}
HVAPI_HANDLE VideoStreamer::FindServerHandle(const std::string&) const { return nullptr; }
void VideoStreamer::AddSource(const std::string&, std::int32_t, std::shared_ptr<VideoBase>) {}
void VideoStreamer::DelSource(const std::string&, std::int32_t, bool, const VideoBase*) {}

}  // namespace orvane
