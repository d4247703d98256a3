/*
 * Measures how the real streaming server copes with one loopback connection sending a request that
 * never ends: a million header lines, or a 10 MB body. RunOne writes a head, then non-blocking
 * chunks, until the byte total, 20 s, or a connection error. While writing it samples how many
 * bytes the server's kernel acknowledged; if the connection is still open afterwards, it sends
 * OPTIONS. RunFloods starts the simulator and server, runs each flood three times with a settle, a
 * base RSS sample and a peak reset before each run, and returns 0 only when the server is still
 * running at the end.
 */
#include "Floods.h"

#include "Measure.h"
#include "ServerProcess.h"
#include "sim/Simulator.h"
#include "support/RawRtspClient.h"
#include "support/SimFixture.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace orvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

// What the peer's kernel has acknowledged of our data: what reached the server's socket.
std::uint64_t BytesAcked(int fd) {
  // A failed getsockopt gives 0, which the running maximum in RunOne ignores.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_acked;
}

struct Flood {
  const char* name;
  std::string head;   // sent first
  std::string chunk;  // then this, again and again
  std::size_t total;  // bytes of chunks at most
};

struct FloodResult {
  double writtenMb = 0;
  double takenMb = 0;  // acknowledged by the server's kernel
  double seconds = 0;  // to the end of the connection, or of the writing
  std::string end;
};

FloodResult RunOne(std::uint16_t port, const Flood& flood) {
  FloodResult result;
  test::RawRtspClient client(port, std::chrono::seconds(2));
  if (!client.Connected()) {
    result.end = "no connection";
    return result;
  }
  const int fd = client.Fd();
  ::send(fd, flood.head.data(), flood.head.size(), MSG_NOSIGNAL);
  const auto start = Clock::now();
  std::size_t written = 0;
  std::uint64_t acked = 0;
  while (written < flood.total && Clock::now() - start < std::chrono::seconds(20)) {
    pollfd ready{fd, POLLOUT, 0};
    // A timeout or poll error just loops. A server that stops reading therefore ends the run at 20
    // s with no end set, and OPTIONS is tried next.
    if (::poll(&ready, 1, 100) <= 0) continue;
    // The last chunk is cut to the remaining total: the header flood's chunk is 4,096 × 21 =
    // 86,016 bytes against 21,000,000 in all.
    const std::size_t size = std::min(flood.chunk.size(), flood.total - written);
    const ssize_t n = ::send(fd, flood.chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN retries; ECONNRESET is reported as "reset" and any other error as "closed".
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result.end = errno == ECONNRESET ? "reset" : "closed";
      break;
    }
    if (n > 0) written += static_cast<std::size_t>(n);
    // The maximum keeps the highest sample across reads, including failed ones that give 0.
    acked = std::max<std::uint64_t>(acked, BytesAcked(fd));
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.end.empty()) {
    // All written: what the server answers, or how it ends the connection.
    const auto reply = client.Request("OPTIONS", "rtsp://127.0.0.1/");
    result.end = reply.status > 0 ? "answered " + std::to_string(reply.status) : "no answer";
  }
  // A last sample counts acknowledgements that arrived after the final write.
  acked = std::max<std::uint64_t>(acked, BytesAcked(fd));
  result.writtenMb = static_cast<double>(written) / 1e6;
  result.takenMb = static_cast<double>(acked) / 1e6;
  return result;
}

}  // namespace

int RunFloods() {
  halvyn::Simulator sim(halvyn::SampleSimConfig());
  std::unique_ptr<ServerProcess> started = StartStreamingServer(sim);
  if (!started) return 1;
  ServerProcess& server = *started;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/demo/1";
  std::string lines;
  // Each line is 21 bytes, so 4,096 lines make one chunk, and the total of 21,000,000 bytes is a
  // million lines.
  for (int i = 0; i < 4096; ++i) lines += "X-Flood: 0123456789\r\n";
  // The body flood declares 10,485,760 bytes and sends exactly that many in 64 KiB chunks, so a
  // server that reads everything sees a complete request.
  const Flood floods[] = {
      {"1,000,000 header lines", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n", lines,
       std::size_t{1000000} * 21},
      {"10 MB request body",
       "ANNOUNCE " + url +
           " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: "
           "10485760\r\n\r\n",
       std::string(64 * 1024, 'v'), std::size_t{10485760}},
  };
  std::printf("| %-24s | %3s | %10s | %9s | %7s | %12s | %11s | %-12s |\n", "flood", "run",
              "written MB", "taken MB", "s", "peak RSS +MB", "after +MB", "end");
  std::printf(
      "|--------------------------|-----|------------|-----------|---------|--------------"
      "|-------------|--------------|\n");
  // Each three times: the first flood also pays for what the server sets up once (a
  // connection thread, its allocator arena).
  for (const Flood& flood : floods) {
    for (int run = 1; run <= 3; ++run) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The base is sampled before the peak reset; both printed memory figures are relative to it.
      const double base = FootprintOf(server.Pid()).rssMb;
      ResetPeakRss(server.Pid());
      const FloodResult r = RunOne(server.Port(), flood);
      // The second pause gives the server time to drop the connection before its memory is sampled
      // again.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const Footprint after = FootprintOf(server.Pid());
      std::printf("| %-24s | %3d | %10.2f | %9.2f | %7.2f | %12.2f | %11.2f | %-12s |\n",
                  flood.name, run, r.writtenMb, r.takenMb, r.seconds, after.peakRssMb - base,
                  after.rssMb - base, r.end.c_str());
    }
  }
  const bool running = server.Running();
  std::printf("\nserver %s\n", running ? "running throughout" : server.ExitDescription().c_str());
  server.Stop();
  return running ? 0 : 1;
}

}  // namespace orvane::bench
