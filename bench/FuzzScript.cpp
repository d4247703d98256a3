/*
 * Scripts one fuzzer connection as a seeded state machine. The constructor draws the kind, the
 * transport and the URL. Each Next() returns one FuzzStep: either the next piece of a write that
 * was cut short, or the next step of the kind's script, counted by step_, with remaining_ counting
 * the steps left. OnReply feeds back the session id and, for a player, the SDP's track control.
 * For the DESCRIBE reply to be used, it must arrive before the next Next(). FuzzShared pools
 * session ids and tunnel cookies across connections, so thieves and chaos can reuse ids and tunnel
 * POSTs can join a GET's tunnel.
 */
#include "FuzzScript.h"

#include <utility>

namespace orvane::bench {

namespace {

using std::chrono::milliseconds;

// Both pools are bounded: adding the 65th session or the 33rd tunnel drops the oldest.
constexpr std::size_t kSessionsKept = 64;
constexpr std::size_t kTunnelsKept = 32;

FuzzStep Write(std::string bytes, int requests, bool await, std::uint32_t delayMs) {
  FuzzStep step;
  step.bytes = std::move(bytes);
  step.requests = requests;
  step.awaitReply = await;
  step.delay = milliseconds(delayMs);
  return step;
}

// A step with empty bytes, so it only waits, optionally with reading paused.
FuzzStep Wait(std::uint32_t delayMs, bool pauseReading = false) {
  FuzzStep step;
  step.delay = milliseconds(delayMs);
  step.pauseReading = pauseReading;
  return step;
}

// The track control of the first media in an SDP, made absolute against `url`.
std::string ControlOf(const std::string& sdp, const std::string& url) {
  // The search starts at the first "m=", so a session-level control is skipped; with no media line
  // it searches from the start.
  const std::size_t media = sdp.find("m=");
  const std::size_t at = sdp.find("a=control:", media == std::string::npos ? 0 : media);
  if (at == std::string::npos) return url;
  // The 10 skips "a=control:". Without a line end, find_first_of gives npos, and substr clamps to
  // the rest of the SDP.
  std::string control = sdp.substr(at + 10, sdp.find_first_of("\r\n", at) - at - 10);
  if (control.empty() || control == "*") return url;
  if (control.rfind("rtsp://", 0) == 0) return control;
  return url + "/" + control;
}

}  // namespace

// A linear scan ignores duplicates, so an id repeated in many replies takes one slot.
void FuzzShared::AddSession(const std::string& session) {
  for (const auto& known : sessions_)
    if (known == session) return;
  sessions_.push_back(session);
  if (sessions_.size() > kSessionsKept) sessions_.pop_front();
}

std::string FuzzShared::AnySession(FuzzInputs& inputs) const {
  if (sessions_.empty()) return {};
  // The latest are the likeliest to be alive.
  const std::size_t back = inputs.Below(std::min<std::size_t>(sessions_.size(), 8));
  return inputs.Chance(0.8) ? sessions_[sessions_.size() - 1 - back]
                            : sessions_[inputs.Below(sessions_.size())];
}

// There is no duplicate check, so two GETs sharing a cookie give two entries.
void FuzzShared::AddTunnel(Tunnel tunnel) {
  tunnels_.push_back(std::move(tunnel));
  if (tunnels_.size() > kTunnelsKept) tunnels_.pop_front();
}

const FuzzShared::Tunnel* FuzzShared::AnyTunnel(FuzzInputs& inputs) const {
  if (tunnels_.empty()) return nullptr;
  const std::size_t back = inputs.Below(std::min<std::size_t>(tunnels_.size(), 4));
  // The pointer refers into tunnels_. push_back keeps deque references valid, so it lasts until
  // that tunnel is popped by a later AddTunnel or by Clear.
  return &tunnels_[tunnels_.size() - 1 - back];
}

void FuzzShared::Clear() {
  sessions_.clear();
  tunnels_.clear();
}

const char* KindName(FuzzKind kind) {
  switch (kind) {
    case FuzzKind::Player:
      return "player";
    case FuzzKind::Chaos:
      return "chaos";
    case FuzzKind::Thief:
      return "thief";
    case FuzzKind::TunnelGet:
      return "tunnel-get";
    case FuzzKind::TunnelPost:
      return "tunnel-post";
  }
  // This is reached only for a value outside the enum.
  return "?";
}

FuzzScript::FuzzScript(std::uint64_t seed, std::uint16_t port, std::vector<std::uint16_t> udpPorts,
                       FuzzShared& shared)
    : inputs_(seed, port, std::move(udpPorts)), shared_(shared) {
  // Of the values below 100: 0–34 give a player (35%), 35–64 chaos (30%), 65–76 a thief (12%),
  // 77–88 a tunnel GET (12%) and 89–99 a tunnel POST (11%).
  const std::uint32_t pick = inputs_.Below(100);
  kind_ = pick < 35   ? FuzzKind::Player
          : pick < 65 ? FuzzKind::Chaos
          : pick < 77 ? FuzzKind::Thief
          : pick < 89 ? FuzzKind::TunnelGet
                      : FuzzKind::TunnelPost;
  tcp_ = inputs_.Chance(0.6);
  url_ = inputs_.Chance(0.9) ? inputs_.CameraUrl() : inputs_.AnyUrl();
  // SETUP falls back to the URL itself when no DESCRIBE reply sets a track control.
  control_ = url_;
}

void FuzzScript::OnReply(const FuzzReply& reply) {
  if (!reply.session.empty()) {
    // Only the first id is kept, so a later SETUP into the same session, or a different id, does
    // not replace it.
    if (session_.empty()) session_ = reply.session;
    // This writes through the pointer shared with the FuzzShared tunnel entry, so POST connections
    // using this cookie see the GET side's latest session.
    if (tunnelSession_) *tunnelSession_ = reply.session;
  }
  // For a player, step 2 is the DESCRIBE. step_ still holds 2 only until the next Next(), so the
  // reply must be handled before that call.
  if (kind_ == FuzzKind::Player && step_ == 2 && reply.status == 200 && !reply.body.empty())
    control_ = ControlOf(reply.body, url_);
}

FuzzStep FuzzScript::Next() {
  // step_ is not advanced here, so the script resumes where it left off once every piece has gone.
  if (!rest_.empty()) {
    // The rest of a write cut in pieces: one more piece now.
    const std::size_t piece = inputs_.Chance(0.5) ? rest_.size() : inputs_.Between(1, rest_.size());
    FuzzStep step = Write(rest_.substr(0, piece), 0, false, inputs_.Between(5, 300));
    rest_.erase(0, piece);
    return step;
  }
  ++step_;
  switch (kind_) {
    case FuzzKind::Player:
      return Player();
    case FuzzKind::Chaos:
      return Chaos();
    case FuzzKind::Thief:
      return Thief();
    case FuzzKind::TunnelGet:
      return TunnelGet();
    case FuzzKind::TunnelPost:
      return TunnelPost();
  }
  return Ending();
}

std::string FuzzScript::WithSession(const std::string& method, const std::string& url,
                                    const std::string& session, std::vector<std::string> headers) {
  if (!session.empty()) headers.push_back("Session: " + session);
  // CSeq is incremented before each request, so a connection numbers its requests 1, 2, 3 and so
  // on. headers is taken by value, so the caller's vector is untouched.
  return inputs_.Request(method, url, ++cseq_, headers);
}

std::string FuzzScript::StolenSession() {
  const std::string stolen = shared_.AnySession(inputs_);
  // With nothing learned yet, a made-up number is sent as the session id instead.
  return stolen.empty() ? std::to_string(inputs_.Below(100000000)) : stolen;
}

FuzzStep FuzzScript::Ending() {
  FuzzStep step;
  step.end = inputs_.Chance(0.5) ? FuzzStep::End::Reset : FuzzStep::End::Close;
  return step;
}

FuzzStep FuzzScript::Player() {
  switch (step_) {
    case 1:
      return Write(inputs_.Request("OPTIONS", url_, ++cseq_), 1, true, 0);
    case 2:
      return Write(inputs_.Request("DESCRIBE", url_, ++cseq_, {"Accept: application/sdp"}), 1, true,
                   0);
    case 3:
      return Write(
          inputs_.Request("SETUP", control_, ++cseq_, {"Transport: " + inputs_.Transport(tcp_)}), 1,
          true, 0);
    case 4: {
      std::vector<std::string> headers;
      if (inputs_.Chance(0.2)) headers.push_back("Range: npt=0.000-");
      // This sets 2 to 14 middle steps. The post-decrement in the default case runs exactly that
      // many before PlayerEnd sees -1.
      remaining_ = static_cast<int>(inputs_.Between(2, 14));
      return Write(WithSession("PLAY", url_, session_, headers), 1, true, inputs_.Between(0, 800));
    }
    default:
      return remaining_-- > 0 ? PlayerMiddle() : PlayerEnd();
  }
}

FuzzStep FuzzScript::PlayerMiddle() {
  const std::uint32_t pick = inputs_.Below(100);
  // The draw splits as: 30% wait, 14% keep-alive, 6% PAUSE, 7% PLAY, 7% data frame, 7% mutated
  // request, 6% pipelined, 6% stall, 6% extra SETUP, 5% SET_PARAMETER and 6% a stolen id.
  if (pick < 30) return Wait(inputs_.Between(200, 1500));
  if (pick < 44)
    return Write(WithSession("GET_PARAMETER", url_, session_), 1, true, inputs_.Between(0, 500));
  if (pick < 50)
    return Write(WithSession("PAUSE", url_, session_), 1, true, inputs_.Between(0, 500));
  if (pick < 57) {
    std::vector<std::string> headers;
    if (inputs_.Chance(0.5))
      headers.push_back("Range: npt=" + std::to_string(inputs_.Below(20)) + "-");
    return Write(WithSession("PLAY", url_, session_, headers), 1, true, inputs_.Between(0, 500));
  }
  if (pick < 64) {
    // RTCP on the connection's RTCP channel, or a frame on any channel.
    const int channel = tcp_ && inputs_.Chance(0.6) ? 1 : -1;
    return Write(inputs_.DataFrame(channel), 0, false, inputs_.Between(0, 200));
  }
  if (pick < 71) {
    const std::string request = inputs_.Chance(0.5) ? inputs_.RandomRequest(++cseq_, session_)
                                                    : WithSession("GET_PARAMETER", url_, session_);
    // The mutated request is counted but not awaited, so the script goes on whether or not it is
    // answered.
    return Write(inputs_.Mutate(request), 1, false, inputs_.Between(50, 300));
  }
  if (pick < 77) {
    // Several requests in one write.
    std::string bytes = WithSession("GET_PARAMETER", url_, session_);
    bytes += inputs_.Request("OPTIONS", url_, ++cseq_);
    bytes += inputs_.Request("DESCRIBE", inputs_.CameraUrl(), ++cseq_);
    // The three requests carry consecutive CSeqs and are counted as 3, with no reply awaited.
    return Write(std::move(bytes), 3, false, inputs_.Between(100, 600));
  }
  if (pick < 83) return Wait(inputs_.Between(1000, 3000), true);  // a reader that stalls
  if (pick < 89) {
    // Another track, possibly of another camera, into the same session.
    const std::string url = inputs_.Chance(0.5) ? control_ : inputs_.CameraUrl() + "/stream=0";
    return Write(WithSession("SETUP", url, session_, {"Transport: " + inputs_.Transport(tcp_)}), 1,
                 true, 0);
  }
  if (pick < 94) {
    const std::string body = inputs_.Chance(0.5) ? "position\r\n" : "x-fuzz: 1\r\n";
    std::vector<std::string> headers = {"Content-Type: text/parameters"};
    // The Session header is built by hand because this request needs a body, which WithSession
    // does not pass.
    if (!session_.empty()) headers.push_back("Session: " + session_);
    return Write(inputs_.Request("SET_PARAMETER", url_, ++cseq_, headers, body), 1, true, 0);
  }
  const char* methods[] = {"GET_PARAMETER", "PLAY", "PAUSE"};
  return Write(WithSession(methods[inputs_.Below(3)], url_, StolenSession()), 1, true, 0);
}

FuzzStep FuzzScript::PlayerEnd() {
  // remaining_ counts down past zero through the ending's own steps.
  if (remaining_ == -1) {
    const std::uint32_t pick = inputs_.Below(100);
    if (pick < 40) {
      remaining_ = -10;  // TEARDOWN, then close
      return Write(WithSession("TEARDOWN", url_, session_), 1, true, 0);
    }
    if (pick < 85) return Ending();  // a reset or a close while the media flows
    remaining_ = -20;                // TEARDOWN, then the session used again
    return Write(WithSession("TEARDOWN", url_, session_), 1, true, 0);
  }
  if (remaining_ == -21) return Write(WithSession("PLAY", url_, session_), 1, true, 0);
  FuzzStep step;
  step.end = FuzzStep::End::Close;
  return step;
}

FuzzStep FuzzScript::Chaos() {
  // Trace: with remaining_ 5, steps run while it falls from 5 to 1, and the 6th call ends the
  // connection.
  if (step_ == 1) remaining_ = static_cast<int>(inputs_.Between(5, 40));
  if (remaining_-- <= 0) return Ending();
  const std::uint32_t delay =
      inputs_.Chance(0.9) ? inputs_.Between(0, 80) : inputs_.Between(200, 800);
  // 60% of the steps use another connection's id, or a made-up one.
  const std::string session = inputs_.Chance(0.6) ? StolenSession() : session_;
  const std::uint32_t pick = inputs_.Below(100);
  if (pick < 25)
    return Write(inputs_.Mutate(inputs_.RandomRequest(++cseq_, session)), 1, false, delay);
  if (pick < 35) return Write(inputs_.RandomRequest(++cseq_, session), 1, false, delay);
  if (pick < 45) return Write(inputs_.Garbage(), 0, false, delay);
  if (pick < 50) return Write(inputs_.LongLine(++cseq_), 1, false, delay);
  if (pick < 60) return Write(inputs_.DataFrame(), 0, false, delay);
  if (pick < 70) {
    std::string bytes;
    int requests = 0;
    const std::uint32_t count = inputs_.Between(2, 6);
    for (std::uint32_t i = 0; i < count; ++i) {
      // One draw in four adds a data frame; the others add a request, mutated when the draw is 1.
      // Only the requests are counted.
      const std::uint32_t what = inputs_.Below(4);
      if (what == 0) {
        bytes += inputs_.DataFrame();
      } else {
        const std::string request = inputs_.RandomRequest(++cseq_, session);
        bytes += what == 1 ? inputs_.Mutate(request) : request;
        ++requests;
      }
    }
    return Write(std::move(bytes), requests, false, delay);
  }
  if (pick < 78) {
    // A request cut in pieces over several writes.
    std::string request = inputs_.RandomRequest(++cseq_, session);
    // The first piece is never empty. When first equals the size, rest_ stays empty and the
    // request goes whole.
    const std::size_t first = inputs_.Between(1, request.size());
    rest_ = request.substr(first);
    return Write(request.substr(0, first), 1, false, inputs_.Between(5, 300));
  }
  if (pick < 86) {
    const char* methods[] = {"PLAY", "TEARDOWN", "SETUP", "PAUSE", "GET_PARAMETER"};
    const std::string method = methods[inputs_.Below(5)];
    std::vector<std::string> headers;
    if (method == "SETUP")
      headers.push_back("Transport: " + inputs_.Transport(inputs_.Chance(0.7)));
    return Write(WithSession(method, inputs_.CameraUrl(), StolenSession(), headers), 1, false,
                 delay);
  }
  if (pick < 93) {
    // A body promised far beyond what comes.
    std::string bytes =
        inputs_.Request("SET_PARAMETER", url_, ++cseq_,
                        {"Content-Length: " + std::to_string(inputs_.Between(100000, 2000000000))});
    // At most 4096 body bytes follow a promised length of at least 100000, so the body always
    // falls short.
    bytes += std::string(inputs_.Between(0, 4096), 'b');
    return Write(std::move(bytes), 1, false, delay);
  }
  // The POST half of a tunnel no GET opened.
  return Write(inputs_.TunnelPost(url_, inputs_.Cookie()) + inputs_.Base64Garbage(), 1, false,
               delay);
}

FuzzStep FuzzScript::Thief() {
  if (step_ == 1) {
    remaining_ = static_cast<int>(inputs_.Between(3, 10));
    return Write(inputs_.Request("OPTIONS", url_, ++cseq_), 1, true, 0);
  }
  // Same countdown as chaos: remaining_ steps, then Ending.
  if (remaining_-- <= 0) return Ending();
  // Draws 0 to 5 send a request with a foreign id; 6 only waits.
  const std::uint32_t pick = inputs_.Below(7);
  const std::string stolen = StolenSession();
  switch (pick) {
    case 0:
      return Write(WithSession("SETUP", inputs_.CameraUrl() + "/stream=0", stolen,
                               {"Transport: " + inputs_.Transport(inputs_.Chance(0.7))}),
                   1, true, 0);
    case 1:
      return Write(WithSession("PLAY", url_, stolen), 1, true, inputs_.Between(0, 1000));
    case 2:
      return Write(WithSession("PAUSE", url_, stolen), 1, true, 0);
    case 3:
      return Write(WithSession("GET_PARAMETER", url_, stolen), 1, true, 0);
    case 4:
      return Write(WithSession("TEARDOWN", inputs_.CameraUrl(), stolen), 1, true, 0);
    case 5:
      return Write(
          inputs_.Request("SET_PARAMETER", url_, ++cseq_, {"Session: " + stolen}, "x-fuzz: 1\r\n"),
          1, true, 0);
    default:
      return Wait(inputs_.Between(200, 1000));
  }
}

FuzzStep FuzzScript::TunnelGet() {
  if (step_ == 1) {
    remaining_ = static_cast<int>(inputs_.Between(3, 16));
    const FuzzShared::Tunnel* other = inputs_.Chance(0.2) ? shared_.AnyTunnel(inputs_) : nullptr;
    // A fresh shared string receives the session. tunnelSession_ aliases it, so OnReply fills the
    // entry stored in FuzzShared.
    FuzzShared::Tunnel tunnel{other ? other->cookie : inputs_.Cookie(),
                              std::make_shared<std::string>()};
    tunnelSession_ = tunnel.session;
    // The bytes are built before the tunnel, and with it the cookie, is moved into the pool.
    const std::string bytes = inputs_.TunnelGet(url_, tunnel.cookie);
    shared_.AddTunnel(std::move(tunnel));
    return Write(bytes, 1, true, 0);
  }
  if (remaining_-- <= 0) return Ending();
  // After its request the GET side sends nothing more; it only waits, pausing reading 10% of the
  // time.
  return Wait(inputs_.Between(250, 1000), inputs_.Chance(0.1));
}

std::string FuzzScript::TunnelPostRequest() {
  // The id comes from the GET side of the tunnel. It is empty when this POST joined no tunnel or
  // no session has been given yet.
  const std::string session = tunnelSession_ ? *tunnelSession_ : std::string();
  // Step 1 is the POST itself, so steps 2 to 5 follow a player's order. A step that takes another
  // branch of TunnelPost skips that request.
  switch (step_) {
    case 2:
      return inputs_.Request("OPTIONS", url_, ++cseq_);
    case 3:
      return inputs_.Request("DESCRIBE", url_, ++cseq_, {"Accept: application/sdp"});
    case 4:
      return inputs_.Request("SETUP", url_ + "/stream=0", ++cseq_,
                             {"Transport: " + inputs_.Transport(true)});
    case 5:
      return WithSession("PLAY", url_, session);
    default: {
      const char* methods[] = {"GET_PARAMETER", "PAUSE", "PLAY", "TEARDOWN"};
      return WithSession(methods[inputs_.Below(4)], url_, session);
    }
  }
}

FuzzStep FuzzScript::TunnelPost() {
  // The delay is drawn on every call, even on the call that ends.
  const std::uint32_t delay = inputs_.Between(50, 400);
  if (step_ == 1) {
    remaining_ = static_cast<int>(inputs_.Between(2, 10));
    // 80% of the time the POST joins a pooled GET's cookie; otherwise it uses a fresh cookie no
    // GET opened.
    const FuzzShared::Tunnel* tunnel = inputs_.Chance(0.8) ? shared_.AnyTunnel(inputs_) : nullptr;
    if (tunnel) tunnelSession_ = tunnel->session;
    std::string bytes = inputs_.TunnelPost(url_, tunnel ? tunnel->cookie : inputs_.Cookie());
    // 20% of the time a base64 OPTIONS follows the POST headers in the same write.
    if (inputs_.Chance(0.2)) bytes += FuzzInputs::Base64(inputs_.Request("OPTIONS", url_, ++cseq_));
    return Write(std::move(bytes), 1, false, delay);
  }
  if (remaining_-- <= 0) return Ending();
  const std::uint32_t pick = inputs_.Below(100);
  // The draw splits as: 50% the player sequence, 15% mutated, 10% garbage, 10% cut, 7% plain text
  // and 8% an encoded data frame.
  if (pick < 50) return Write(FuzzInputs::Base64(TunnelPostRequest()), 1, false, delay);
  if (pick < 65) {
    const std::string request = inputs_.Mutate(inputs_.RandomRequest(++cseq_, session_));
    return Write(FuzzInputs::Base64(request), 1, false, delay);
  }
  if (pick < 75) return Write(inputs_.Base64Garbage(), 0, false, delay);
  if (pick < 85) {
    const std::string encoded = FuzzInputs::Base64(TunnelPostRequest());
    // The cut falls anywhere in the encoded text, including inside a base64 group.
    const std::size_t first = inputs_.Between(1, encoded.size());
    rest_ = encoded.substr(first);
    return Write(encoded.substr(0, first), 1, false, inputs_.Between(5, 300));
  }
  if (pick < 92) return Write(TunnelPostRequest(), 1, false, delay);  // not encoded at all
  return Write(FuzzInputs::Base64(inputs_.DataFrame()), 0, false, delay);
}

}  // namespace orvane::bench
