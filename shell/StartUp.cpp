#include "shell/StartUp.h"

#include "base/Log.h"
#include "link/VideoStreamer.h"
#include "rtsp/DynamicRTSPServer.h"
#include "shell/CommandLine.h"
#include "shell/Configuration.h"
#include "shell/ServiceControlManager.h"

#include <glib.h>

#include <exception>
#include <string>
#include <vector>

namespace orvane {

namespace {

// Makes `context` this thread's default main context for as long as it exists.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

struct LoopWatch {
  VideoStreamer& streamer;
  GMainLoop* loop;
};

// Event-loop thread, every 10 ms: ends the loop once a stop has been asked.
gboolean CheckStopFlag(gpointer data) {
  auto* watch = static_cast<LoopWatch*>(data);
  if (!watch->streamer.StopRequested()) return G_SOURCE_CONTINUE;
  g_main_loop_quit(watch->loop);
  return G_SOURCE_REMOVE;
}

void RunEventLoop(VideoStreamer& streamer) {
  GMainContext* context = streamer.Context();
  auto loop = GRef<GMainLoop>::Adopt(g_main_loop_new(context, FALSE));
  LoopWatch watch{streamer, loop.get()};
  auto timer = GRef<GSource>::Adopt(g_timeout_source_new(10));
  g_source_set_callback(timer.get(), CheckStopFlag, &watch, nullptr);
  g_source_attach(timer.get(), context);
  g_main_loop_run(loop.get());
  g_source_destroy(timer.get());
}

}  // namespace

bool EnterProgramFolder(ServiceControlManager& manager) {
  std::string path;
  if (!manager.ProgramPath(path)) return false;
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return true;  // a bare name: already in its folder
  std::string folder = path.substr(0, slash);
  // Keep the root: a program at the top of a drive or of / lives in that root, not in "C:".
  if (folder.empty() || folder.back() == ':') folder.push_back(path[slash]);
  manager.SetWorkingDirectory(folder);
  return true;
}

bool RunStartUpSequence() {
  SetUpLog();
  const bool ran = Run();
  FlushLog();
  return ran;
}

bool Run() {
  LOG(INFO) << kBanner << " started.";
  bool ran = false;
  {
    VideoStreamer streamer;
    // Nothing of ours throws; should a library do so (out of memory), the run still ends
    // in order: the VideoStreamer goes, and the log says why.
    try {
      ran = StartServer(streamer);
    } catch (const std::exception& e) {
      LOG(FATAL) << "unexpected failure: " << e.what();
      ran = false;
    }
  }
  LOG(INFO) << "Program complete.";
  return ran;
}

std::uint16_t EffectiveRtspPort(std::int32_t configuredPort) {
  const auto low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(configuredPort) & 0xFFFFu);
  return low != 0 ? low : kDefaultRtspPort;
}

bool StartServer(VideoStreamer& streamer) {
  std::int32_t port = 0;
  std::uint32_t listenAddress = 0;
  std::vector<ViewerAccount> viewers;
  if (!LoadConfiguration(streamer, port, listenAddress, &viewers)) return false;
  // Stopped while the servers were being connected: a stop, not a failure.
  if (streamer.StopRequested()) return true;

  const std::uint16_t effectivePort = EffectiveRtspPort(port);
  GRef<GSocket> socket = SetUpOurSocket(listenAddress, effectivePort);
  if (!socket) {
    LOG(FATAL) << "failed to listen on port " << effectivePort;
    return false;
  }

  // Everything of the RTSP server runs in the VideoStreamer's context, on this thread.
  const ThreadDefaultContext threadDefault(streamer.Context());
  // Ends when this returns, before the VideoStreamer: its connections, their threads and
  // its media are gone (or fenced off) before anything of the link is released.
  DynamicRTSPServer server(streamer, std::move(socket), effectivePort, kReclamationSeconds);
  server.RequireViewers(viewers);
  if (viewers.empty()) {
    LOG(WARNING) << "no User entries in " << kConfigurationFile
                 << ": any client that reaches the RTSP port may watch every camera";
  }
  LOG(INFO) << "connect URL is " << server.RtspUrlPrefix() << "<server>/<camera id>";
  RunEventLoop(streamer);
  return true;
}

}  // namespace orvane
