#pragma once
// The TCP side of one handle: a non-blocking socket, the connect in progress, the bytes
// received but not yet consumed and the bytes waiting to be sent. Used by the thread that
// does the handle's network work; only Fd() may be read from other threads.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace hvapi {

class Connection {
 public:
  enum class State { Closed, Connecting, Open };

  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves `address` and starts a non-blocking connect to it. False when it cannot even
  // start (no such host, no socket, refused at once); the connection is then Closed.
  bool Start(const char* address, std::uint16_t port);
  void Close();  // drops the socket and everything buffered

  State state() const { return state_; }
  int Fd() const { return fd_.load(std::memory_order_acquire); }

  // Waits up to timeoutMs for the socket, finishes a pending connect, sends what is
  // queued and reads what has arrived (bounded per call). False when the link is gone
  // (refused, reset, closed by the peer): the caller may still consume what was read
  // before, then must Close().
  bool Service(int timeoutMs);

  // Queues bytes and sends what the socket takes now. False when the link is gone.
  bool Send(const std::uint8_t* data, std::size_t size);

  const std::uint8_t* InData() const { return in_.data() + inStart_; }
  std::size_t InSize() const { return in_.size() - inStart_; }
  void Consume(std::size_t n);

 private:
  bool Flush();
  bool ReadAvailable();

  std::atomic<int> fd_{-1};
  State state_ = State::Closed;
  std::vector<std::uint8_t> in_;
  std::size_t inStart_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace hvapi
