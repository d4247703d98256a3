#pragma once
// One socket of the RTSP fuzzer to the server on 127.0.0.1: connected without blocking,
// written through a queue (the server may stop reading), read by the caller's poll loop,
// and closed politely or with a reset (SO_LINGER 0). What the server sends back is cut
// into replies (RTSP or HTTP status line, headers, body) with the interleaved frames
// between them skipped; a stream that loses its place is picked up at the next status line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::bench {

struct FuzzReply {
  int status = 0;  // 0: a status line without a number
  bool http = false;
  std::string session;  // the Session header's id, without ";timeout="
  std::string body;
};

class FuzzConnection {
 public:
  explicit FuzzConnection(std::uint16_t port);
  ~FuzzConnection();
  FuzzConnection(const FuzzConnection&) = delete;
  FuzzConnection& operator=(const FuzzConnection&) = delete;

  int Fd() const { return fd_; }
  // False once the connection failed, ended or was closed.
  bool Open() const { return fd_ >= 0; }
  bool Connected() const { return connected_; }
  // What the poll loop should wait for: POLLOUT while connecting or with bytes queued,
  // POLLIN unless reading is paused.
  short Events() const;
  // Handles what poll reported; false when the connection has ended.
  bool Service(short revents);
  // Queues `bytes` and writes what the socket takes now.
  void Send(const std::string& bytes);
  std::size_t Queued() const { return out_.size(); }
  // A paused connection reads nothing, so the server's writes back up.
  void PauseReading(bool paused) { paused_ = paused; }
  void Close();
  // Close with SO_LINGER 0: the server sees a reset, not an orderly end.
  void Reset();
  // The replies read since the last call.
  std::vector<FuzzReply> TakeReplies();
  // Bytes that were neither replies nor interleaved frames.
  std::size_t UnparsedBytes() const { return unparsed_; }

 private:
  bool Flush();
  void Scan();
  int fd_ = -1;
  bool connected_ = false;
  bool paused_ = false;
  std::string out_;
  std::string in_;
  std::size_t skip_ = 0;  // bytes of an interleaved frame or an unwanted body still to drop
  std::size_t unparsed_ = 0;
  std::vector<FuzzReply> replies_;
};

}  // namespace orvane::bench
