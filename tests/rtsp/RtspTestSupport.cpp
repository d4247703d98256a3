#include "RtspTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace orvane::test {

namespace {
using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

ServerHarness::ServerHarness(std::function<void(VideoStreamer&)> connect,
                             unsigned reclamationSeconds)
    : streamer_(std::make_unique<VideoStreamer>()) {
  if (connect) connect(*streamer_);
  GRef<GSocket> socket = SetUpOurSocket(htonl(INADDR_LOOPBACK), 0);
  if (socket) {
    GSocketAddress* local = g_socket_get_local_address(socket.get(), nullptr);
    if (local) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    }
  }
  server_ =
      std::make_unique<DynamicRTSPServer>(*streamer_, std::move(socket), port_, reclamationSeconds);
  loop_ = g_main_loop_new(streamer_->Context(), FALSE);
  GMainContext* context = streamer_->Context();
  GMainLoop* loop = loop_;
  loopThread_ = std::thread([context, loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  Eventually([loop] { return g_main_loop_is_running(loop) != FALSE; }, std::chrono::seconds(5));
}

ServerHarness::~ServerHarness() {
  server_.reset();
  // Let the clients' closing and the media's unpreparing finish in the event loop and
  // the library's threads before the VideoStreamer goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_main_loop_quit(loop_);
  if (loopThread_.joinable()) loopThread_.join();
  g_main_loop_unref(loop_);
  streamer_.reset();
}

std::string ServerHarness::Url(const std::string& streamName) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + streamName;
}

RawRtspClient::RawRtspClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
}

RawRtspClient::~RawRtspClient() { Close(); }

void RawRtspClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

RtspResponse RawRtspClient::Request(const std::string& method, const std::string& url,
                                    const std::vector<std::string>& headers) {
  RtspResponse response;
  if (!Send(method, url, headers)) return response;
  ReadResponse(response);
  return response;
}

bool RawRtspClient::Send(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers) {
  if (fd_ < 0) return false;
  std::ostringstream request;
  request << method << " " << url << " RTSP/1.0\r\nCSeq: " << ++cseq_ << "\r\n";
  for (const auto& header : headers) request << header << "\r\n";
  request << "User-Agent: orvane-tests\r\n\r\n";
  const std::string text = request.str();
  return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool RawRtspClient::ReadResponse(RtspResponse& response) {
  const auto deadline = Clock::now() + timeout_;
  auto fill = [&]() -> bool {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  for (;;) {
    if (TakeRtspResponse(pending_, response)) return response.status != 0;
    if (!fill()) return false;
  }
}

std::size_t RawRtspClient::Drain(std::chrono::milliseconds duration) {
  std::size_t total = 0;
  const auto deadline = Clock::now() + duration;
  while (fd_ >= 0 && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) continue;
    char buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    // A read can end inside an interleaved packet; the rest of it must not be taken
    // for the start of the next response.
    pending_.append(buffer, static_cast<std::size_t>(got));
    DropInterleavedPackets(pending_);
  }
  return total;
}

bool RawRtspClient::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fd_ >= 0 && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) continue;
    char buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
  return false;
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  result_.started = pid_ > 0;
}

ChildProcess::~ChildProcess() {
  Terminate();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buffer[8192];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(got));
    if (got <= 0) {
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || done_) return result_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t exited = waitpid(pid_, &status, WNOHANG);
    if (exited == pid_) {
      while (outFd_ >= 0 || errFd_ >= 0) {
        const int before = outFd_ + errFd_;
        Pump(100);
        if (outFd_ + errFd_ == before && RemainingMs(deadline) == 0) break;
      }
      result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      done_ = true;
      return result_;
    }
    if (RemainingMs(deadline) == 0) {
      result_.timedOut = true;
      Terminate();
      return result_;
    }
    if (outFd_ >= 0 || errFd_ >= 0) {
      Pump(std::min(50, RemainingMs(deadline)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void ChildProcess::Terminate() {
  if (pid_ <= 0 || done_) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      done_ = true;
      return;
    }
    if (outFd_ >= 0 || errFd_ >= 0) {
      Pump(20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  done_ = true;
}

ProcessResult Run(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  ChildProcess child(std::move(argv));
  return child.Wait(limit);
}

}  // namespace orvane::test

namespace orvane::test {

UdpPortPair::UdpPortPair() {
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    const int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (rtp < 0) return;
    if (bind(rtp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(rtp, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ntohs(address.sin_port) % 2 != 0 || ntohs(address.sin_port) == 65534) {
      close(rtp);
      continue;
    }
    const std::uint16_t port = ntohs(address.sin_port);
    const int rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    if (rtcp < 0 || bind(rtcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(rtp);
      if (rtcp >= 0) close(rtcp);
      continue;
    }
    rtp_ = rtp;
    rtcp_ = rtcp;
    port_ = port;
  }
}

UdpPortPair::~UdpPortPair() {
  if (rtp_ >= 0) close(rtp_);
  if (rtcp_ >= 0) close(rtcp_);
}

std::size_t UdpPortPair::Receive(std::chrono::milliseconds duration) {
  std::size_t count = 0;
  const auto deadline = Clock::now() + duration;
  while (rtp_ >= 0 && Clock::now() < deadline) {
    pollfd p{rtp_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) continue;
    char buffer[65536];
    if (recv(rtp_, buffer, sizeof buffer, 0) > 0) ++count;
  }
  return count;
}

RtspPlayer::RtspPlayer(std::uint16_t port, std::string url) : client_(port), url_(std::move(url)) {}

RtspResponse RtspPlayer::Describe() {
  RtspResponse response = client_.Request("DESCRIBE", url_, {"Accept: application/sdp"});
  auto base = response.headers.find("content-base");
  contentBase_ = base != response.headers.end() ? base->second : url_ + "/";
  return response;
}

int RtspPlayer::Setup(const UdpPortPair* udp) {
  std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1";
  if (udp) {
    transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(udp->RtpPort()) + "-" +
                std::to_string(udp->RtpPort() + 1);
  }
  std::vector<std::string> headers = {transport};
  if (!session_.empty()) headers.push_back("Session: " + session_);
  RtspResponse response = client_.Request("SETUP", contentBase_ + "stream=0", headers);
  auto session = response.headers.find("session");
  if (session != response.headers.end())
    session_ = session->second.substr(0, session->second.find(';'));
  return response.status;
}

int RtspPlayer::Play() {
  return client_.Request("PLAY", contentBase_, {"Session: " + session_, "Range: npt=0-"}).status;
}

int RtspPlayer::Teardown() {
  return client_.Request("TEARDOWN", contentBase_, {"Session: " + session_}).status;
}

bool RtspPlayer::SendTeardown() {
  return client_.Send("TEARDOWN", contentBase_, {"Session: " + session_});
}

}  // namespace orvane::test
