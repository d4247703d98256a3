/*
 * Drives one handle's link to the server: Open starts the connection and waits for the hello,
 * Login sends credentials and waits for the result, and Select runs one round for callers in
 * non-blocking mode. Each round reads input, cuts it into whole messages, dispatches them through
 * OnMessage to the user's callback, then enforces the connect deadline and the keep-alive ping.
 * depth_ counts rounds in progress, so Open, Login and Select refuse to run from inside a
 * callback. generation_ grows with every Drop, which lets a waiting loop tell that the connection
 * it started on is gone.
 */
#include "Client.h"

#include "WireFormat.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace hvapi {
namespace {

using Clock = std::chrono::steady_clock;

// A connect (TCP and the server's hello) or a blocking login that takes longer fails.
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::seconds kLoginTimeout{5};
// The slice in which the blocking calls wait, so that timers are checked.
constexpr int kBlockingSliceMs = 100;

// Silence after which we ping, and the time the answer may take before the link is
// declared lost. The environment variable HVAPI_KEEPALIVE_MS, read when a handle is
// created, changes the first (and the second with it); tests use it.
struct KeepAlive {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds timeout;
};

// Idle defaults to 2000 ms with a 5000 ms timeout; a value of 400 gives 400 and 1000. Text that is
// not a number reads as 0 and, like any value outside 50 to 600000, is ignored.
KeepAlive KeepAliveTimes() {
  long ms = 2000;
  if (const char* env = std::getenv("HVAPI_KEEPALIVE_MS")) {
    const long v = std::strtol(env, nullptr, 10);
    if (v >= 50 && v <= 600000) ms = v;
  }
  return KeepAlive{std::chrono::milliseconds(ms), std::chrono::milliseconds(ms * 5 / 2)};
}

}  // namespace

Client::Client() {
  const KeepAlive times = KeepAliveTimes();
  keepAliveIdle_ = times.idle;
  keepAliveTimeout_ = times.timeout;
}

void Client::SetCallback(HVAPI_CALLBACK callback, void* user) {
  callback_ = callback;
  user_ = user;
}

int Client::GetSocket() const { return connection_.Fd(); }

void Client::Event(std::uint32_t event, std::uint32_t status, const std::uint32_t* data,
                   std::uint64_t value) {
  if (callback_ != nullptr) callback_(event, status, data, value, user_);
}

// Resets every per-connection flag, so a later Open or Login starts from nothing.
void Client::Drop() {
  connection_.Close();
  phase_ = Phase::Idle;
  loggedIn_ = false;
  loginPending_ = false;
  pingOutstanding_ = false;
  ++generation_;
}

// A failed send inside a round only sets broken_, because DeliverMessages is still reading the
// connection's input buffer; Service drops the link once delivery ends.
bool Client::SendMessage(std::uint16_t type, const std::uint8_t* body, std::size_t size) {
  std::vector<std::uint8_t> message;
  message.reserve(wire::kHeaderSize + size);
  wire::PutHeader(message, type, size);
  message.insert(message.end(), body, body + size);
  if (connection_.Send(message.data(), message.size())) return true;
  // Inside Service the input may still be in use: the connection ends when it returns.
  if (depth_ > 0) {
    broken_ = true;
  } else {
    Drop();
  }
  return false;
}

// In non-blocking mode this returns as soon as the connection is started, and the hello or the
// connect deadline is handled by later Select calls.
int Client::Open(const char* address, std::uint16_t port) {
  if (depth_ > 0) return -1;  // not from inside a callback
  Drop();
  if (!connection_.Start(address, port)) return -1;
  phase_ = Phase::AwaitingHello;
  const Clock::time_point now = Clock::now();
  connectDeadline_ = now + kConnectTimeout;
  lastReceived_ = now;
  if (nonBlocking_) return 0;
  ServiceUntil(connectDeadline_, [this] { return phase_ != Phase::AwaitingHello; });
  if (phase_ == Phase::Ready) return 0;
  Drop();
  return -1;
}

int Client::Login(const char* username, const char* password) {
  if (depth_ > 0 || phase_ != Phase::Ready || username == nullptr || password == nullptr) {
    return -1;
  }
  std::vector<std::uint8_t> body;
  wire::PutString16(body, username);
  wire::PutString16(body, password);
  loggedIn_ = false;
  loginPending_ = true;
  loginStatus_ = wire::kLoginRefused;
  if (!SendMessage(wire::kLogin, body.data(), body.size())) return -1;
  if (nonBlocking_) return 0;
  // Drop also clears loginPending_, so the wait would end on a lost link as well; only the
  // generation check tells that apart from a real answer.
  const std::uint64_t generation = generation_;
  ServiceUntil(Clock::now() + kLoginTimeout,
               [&] { return !loginPending_ || generation != generation_; });
  if (generation != generation_ || loginPending_) {
    loginPending_ = false;
    return -1;
  }
  return loginStatus_ == wire::kLoginAccepted ? 0 : -1;
}

int Client::Select(int timeoutMs) {
  if (depth_ > 0 || connection_.Fd() < 0) return -1;
  Service(timeoutMs);
  return connection_.Fd() < 0 ? -1 : 0;
}

int Client::Subscribe(std::uint32_t cameraId, bool add) {
  if (!loggedIn_) return -1;
  std::vector<std::uint8_t> body;
  wire::PutU32(body, cameraId);
  return SendMessage(add ? wire::kSubscribe : wire::kUnsubscribe, body.data(), body.size()) ? 0
                                                                                            : -1;
}

int Client::GetCompressedFrame(const std::uint8_t** data, std::uint64_t* length) const {
  if (frameThread_.load(std::memory_order_acquire) != std::this_thread::get_id()) return -1;
  if (data != nullptr) *data = frameData_;
  if (length != nullptr) *length = frameSize_;
  return 0;
}

// Waits in slices of at most 100 ms so that CheckTimers runs between them: with 250 ms left, the
// slices are 100, 100 and 50.
template <typename Done>
void Client::ServiceUntil(Clock::time_point deadline, Done done) {
  while (!done() && connection_.Fd() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    Service(static_cast<int>(left < kBlockingSliceMs ? left : kBlockingSliceMs));
  }
}

void Client::Service(int timeoutMs) {
  ++depth_;
  const bool alive = connection_.Service(timeoutMs);
  const std::uint64_t generation = generation_;
  // What arrived before an end of stream is still delivered.
  const bool intact = DeliverMessages();
  --depth_;
  // If generation_ moved during delivery, the connection this round started on is gone, so it
  // neither drops nor checks timers for the state that replaced it.
  if (generation != generation_) return;  // a callback already replaced the connection
  if (!alive || !intact || broken_) {
    broken_ = false;
    Drop();
    return;
  }
  CheckTimers();
}

// Returns false on a body longer than kMaxBody, which makes Service drop the link. A partial
// message stays buffered for the next round. The message is consumed only after OnMessage, because
// the body pointer handed to the callback points into the input buffer. Any message counts as
// activity for the keep-alive.
bool Client::DeliverMessages() {
  const std::uint64_t generation = generation_;
  while (connection_.InSize() >= wire::kHeaderSize) {
    const std::uint8_t* header = connection_.InData();
    const std::uint32_t size = wire::HeaderBodySize(header);
    if (size > wire::kMaxBody) return false;
    if (connection_.InSize() - wire::kHeaderSize < size) break;
    lastReceived_ = Clock::now();
    pingOutstanding_ = false;
    OnMessage(wire::HeaderType(header), header + wire::kHeaderSize, size);
    if (generation != generation_) return false;
    connection_.Consume(wire::kHeaderSize + size);
  }
  return true;
}

void Client::OnMessage(std::uint16_t type, const std::uint8_t* body, std::size_t size) {
  wire::Reader r(body, size);
  switch (type) {
    case wire::kHello:
      if (phase_ == Phase::AwaitingHello) {
        phase_ = Phase::Ready;
        Event(HVAPI_EVENT_CONNECTED, 0, nullptr, 0);
      }
      break;
    case wire::kLoginResult: {
      // A result with no status field keeps kLoginMalformed.
      std::uint32_t status = wire::kLoginMalformed;
      r.U32(status);
      loginPending_ = false;
      loginStatus_ = status;
      loggedIn_ = status == wire::kLoginAccepted;
      // The low byte carries the outcome: 0 accepted, nonzero refused.
      Event(HVAPI_EVENT_LOGIN, status, nullptr, 0);
      break;
    }
    case wire::kCatalogue: {
      std::vector<wire::CameraEntry> cameras;
      // If the catalogue fails to parse, the previous one stays.
      if (wire::ParseCatalogue(body, size, cameras)) catalogue_.Replace(std::move(cameras));
      break;
    }
    case wire::kFrame: {
      std::uint32_t camera = 0, flags = 0;
      std::uint64_t captureTime = 0;
      if (!r.U32(camera) || !r.U32(flags) || !r.U64(captureTime)) break;
      frameCamera_ = camera;
      frameData_ = r.Position();
      frameSize_ = r.Left();
      // The frame pointer is valid only while the callback runs on this thread; it is cleared
      // again as soon as Event returns.
      frameThread_.store(std::this_thread::get_id(), std::memory_order_release);
      Event(HVAPI_EVENT_FRAME, 0, &frameCamera_, captureTime);
      frameThread_.store(std::thread::id(), std::memory_order_release);
      frameData_ = nullptr;
      frameSize_ = 0;
      break;
    }
    default:
      break;  // pongs only prove the server is there; unknown types are skipped
  }
}

// With the default times, 2000 ms of silence sends a ping, and no message within 5000 ms of that
// ping drops the link.
void Client::CheckTimers() {
  const Clock::time_point now = Clock::now();
  if (phase_ == Phase::AwaitingHello) {
    if (now >= connectDeadline_) Drop();
    return;
  }
  if (phase_ != Phase::Ready) return;
  if (pingOutstanding_) {
    if (now - pingSent_ >= keepAliveTimeout_) Drop();
    return;
  }
  if (now - lastReceived_ >= keepAliveIdle_) {
    std::uint8_t body[4];
    const std::uint32_t sequence = ++pingSequence_;
    // The sequence is written most significant byte first: 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    pingSent_ = now;
    pingOutstanding_ = true;
    // The result is not checked, since SendMessage already drops the link or sets broken_ when the
    // send fails.
    SendMessage(wire::kPing, body, sizeof(body));
  }
}

}  // namespace hvapi
