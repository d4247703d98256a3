/*
 * Runs a copy of the server program from a temporary folder, with an rtsp-server.conf that points
 * it at the simulator, and offers helpers around it. The helpers wait until it answers DESCRIBE,
 * wait until it lets a camera go, and print a run's closing lines. The constructor writes the
 * config before the child is spawned, because the server reads that config from its own folder
 * when it starts. StartStreamingServer chains the three steps: simulator start, server
 * construction, then ServerStreams polling.
 */
#include "ServerProcess.h"

#include "support/Ports.h"
#include "support/RawRtspClient.h"
#include "support/Wait.h"

#include <cstdio>
#include <thread>
#include <vector>

namespace orvane::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ServerProcess::ServerProcess(std::uint16_t simPort) : folder_("orvane-bench") {
  // Without a folder, process_ stays null and port_ stays 0, so Running is false, Pid is -1 and
  // Output is empty.
  if (folder_.Path().empty()) return;
  const std::string program = test::InstallProgramCopy(folder_.Path());
  port_ = test::FreeTcpPort();
  test::WriteFile(folder_ / "rtsp-server.conf",
                  "<?xml version=\"1.0\"?>\n<RTSPServer Port=\"" + std::to_string(port_) +
                      "\">\n  <Server Address=\"127.0.0.1\" Port=\"" + std::to_string(simPort) +
                      "\" Username=\"admin\" Password=\"admin\" Path=\"demo\"/>\n</RTSPServer>\n");
  test::ChildOptions options;
  options.folder = folder_.Path().string();
  options.stdoutFile = folder_ / "stdout.txt";
  // Standard error goes to the same file, so Output holds both streams, and ServerWatch scans them
  // as one text.
  options.stderrFile = options.stdoutFile;
  options.stopGrace = 10s;
  process_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{program}, options);
}

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::ExitDescription() const {
  return process_ ? process_->ExitDescription() : "running";
}

std::string ServerProcess::Url(std::uint32_t camera) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/demo/" + std::to_string(camera);
}

bool ServerProcess::Running() { return process_ && process_->Running(); }

void ServerProcess::Stop() {
  if (process_) process_->Stop();
}

std::string ServerProcess::Output() const { return process_ ? process_->Stdout() : ""; }

std::string ServerProcess::Log() const {
  std::error_code error;
  std::string text;
  // The error_code overload makes a missing logs folder yield empty text rather than throw.
  for (const auto& entry : fs::directory_iterator(folder_.Path() / "logs", error))
    text += test::ReadFile(entry.path().string());
  return text;
}

bool CameraReleased(const halvyn::Simulator& sim, std::uint32_t camera) {
  // How long the server may take to let a camera go once its last client has left.
  constexpr std::chrono::seconds kReleaseLimit{15};
  return test::WaitFor([&] { return sim.Subscribers(camera) == 0; }, kReleaseLimit);
}

bool ServerStreams(ServerProcess& server, std::chrono::seconds limit, std::string& why,
                   std::uint32_t camera) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each try opens a fresh connection and the loop stops early once the process has exited; `why`
  // keeps the reason of the last failed try.
  while (std::chrono::steady_clock::now() < deadline && server.Running()) {
    test::RawRtspClient connection(server.Port(), 10s);
    if (connection.Connected()) {
      const test::RtspResponse response =
          connection.Request("DESCRIBE", server.Url(camera), {"Accept: application/sdp"});
      // A 200 whose body has no video media line still counts as a failure, reported as "DESCRIBE
      // answered 200".
      if (response.status == 200 && response.body.find("m=video") != std::string::npos) return true;
      why = "DESCRIBE answered " + std::to_string(response.status);
    } else {
      why = "the RTSP port does not accept connections";
    }
    std::this_thread::sleep_for(500ms);
  }
  // An exit overrides whatever the last try reported.
  if (!server.Running()) why = "the server exited";
  return false;
}

std::unique_ptr<ServerProcess> StartStreamingServer(halvyn::Simulator& sim) {
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return nullptr;
  }
  auto server = std::make_unique<ServerProcess>(sim.Port());
  // Returning null here destroys the server, whose destructor stops the child.
  if (!ServerStreams(*server, 20s, error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    return nullptr;
  }
  return server;
}

void PrintRunEnd(std::chrono::steady_clock::time_point benchStart, bool survived,
                 const std::string& ending, ServerProcess& server) {
  std::printf("\nTotal run time %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - benchStart).count());
  if (!survived) {
    // The folder is kept before the warning names it.
    server.KeepFolder();
    std::printf("\nWARNING: the server ended during the run (%s); its folder is kept: %s\n",
                ending.c_str(), server.Folder().c_str());
  }
}

}  // namespace orvane::bench
