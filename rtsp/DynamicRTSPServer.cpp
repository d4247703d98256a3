// Placeholder until the RTSP server lands: binds nothing, serves nothing.
#include "rtsp/DynamicRTSPServer.h"

namespace orvane {

GRef<GSocket> SetUpOurSocket(std::uint32_t, std::uint16_t) { return {}; }

struct DynamicRTSPServer::Impl {};
DynamicRTSPServer::DynamicRTSPServer(VideoStreamer&, GRef<GSocket>, std::uint16_t, unsigned)
    : impl_(std::make_unique<Impl>()) {}
DynamicRTSPServer::~DynamicRTSPServer() = default;
std::string DynamicRTSPServer::RtspUrlPrefix() const { return "rtsp://0.0.0.0:8554/"; }

}  // namespace orvane
