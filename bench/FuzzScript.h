#pragma once
// What one fuzzer connection does, step by step. Its kind is drawn when it opens:
//
//   player       OPTIONS, DESCRIBE, SETUP (interleaved or UDP), PLAY on a camera of "demo",
//                then keep-alives, PAUSE/PLAY, RTCP and stray '$' frames, pipelined and
//                mutated requests, a SETUP of another camera into the same session, a
//                stall of its reading; ends with TEARDOWN, a plain close or a reset while
//                the media flows.
//   chaos        mutated and random requests, garbage, long lines, '$' frames, several
//                requests in one write, a request split over several writes, a huge
//                Content-Length, another connection's session id, an HTTP POST without
//                its GET.
//   thief        SETUP, PLAY, PAUSE, GET_PARAMETER, TEARDOWN with session ids that other
//                connections were given.
//   tunnel GET   the receiving half of an RTSP-over-HTTP tunnel, now and then with a
//                cookie another GET already uses.
//   tunnel POST  the sending half: base64 requests (a player's sequence, mutated ones,
//                garbage, base64 cut between writes, plain text) for a GET's cookie, or
//                for a cookie no GET has.
//
// The steps depend on the replies only for session ids and the SDP's track control, so a
// seed repeats a connection's choices.

#include "FuzzConnection.h"
#include "FuzzInputs.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace orvane::bench {

// What the connections learn from the server and share: session ids and tunnel cookies.
class FuzzShared {
 public:
  void AddSession(const std::string& session);
  // A session id given to some connection; empty when none has been seen.
  std::string AnySession(FuzzInputs& inputs) const;
  struct Tunnel {
    std::string cookie;
    std::shared_ptr<std::string> session;  // the session its GET side was given
  };
  void AddTunnel(Tunnel tunnel);
  // A tunnel a GET was opened for; nullptr when none.
  const Tunnel* AnyTunnel(FuzzInputs& inputs) const;
  void Clear();

 private:
  std::deque<std::string> sessions_;
  std::deque<Tunnel> tunnels_;
};

enum class FuzzKind { Player, Chaos, Thief, TunnelGet, TunnelPost };
const char* KindName(FuzzKind kind);

struct FuzzStep {
  std::string bytes;  // nothing to write when empty
  int requests = 0;   // requests in `bytes` (whole or damaged), for the count
  bool awaitReply = false;
  // Before the next step: after the reply when one is awaited, else after the write.
  std::chrono::milliseconds delay{0};
  bool pauseReading = false;
  enum class End { No, Close, Reset } end = End::No;
};

class FuzzScript {
 public:
  FuzzScript(std::uint64_t seed, std::uint16_t port, std::vector<std::uint16_t> udpPorts,
             FuzzShared& shared);

  FuzzKind Kind() const { return kind_; }
  FuzzStep Next();
  void OnReply(const FuzzReply& reply);

 private:
  FuzzStep Player();
  FuzzStep PlayerMiddle();
  FuzzStep PlayerEnd();
  FuzzStep Chaos();
  FuzzStep Thief();
  FuzzStep TunnelGet();
  FuzzStep TunnelPost();
  std::string TunnelPostRequest();
  FuzzStep Ending();
  std::string WithSession(const std::string& method, const std::string& url,
                          const std::string& session, std::vector<std::string> headers = {});
  std::string StolenSession();

  FuzzInputs inputs_;
  FuzzShared& shared_;
  FuzzKind kind_;
  int step_ = 0;
  int remaining_ = 0;
  int cseq_ = 0;
  bool tcp_ = true;
  std::string url_;
  std::string control_;
  std::string session_;
  std::shared_ptr<std::string> tunnelSession_;
  std::string rest_;  // a write cut short, sent by the next step
};

}  // namespace orvane::bench
