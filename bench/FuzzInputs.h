#pragma once
// What the RTSP fuzzer writes to the server: well-formed requests of every method, the
// same damaged at random (bytes, lines, headers, CRLFs, lengths), binary garbage, long
// lines, interleaved '$' frames and the HTTP tunnel's GET/POST halves. One object per
// connection, seeded from the run's seed and the connection's number, so that a seed gives
// every connection the same choices whatever the others do.
//
// Where RTP may go: a SETUP over UDP names only the fuzzer's own loopback ports (or 0), and
// nothing carries a destination or asks for multicast, so that no mutation sends the
// server's media to a port of another program (SafeToSend).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvane::bench {

class FuzzInputs {
 public:
  // `port`: the server's RTSP port; `udpPorts`: the RTP ports of the fuzzer's own UDP pairs.
  FuzzInputs(std::uint64_t seed, std::uint16_t port, std::vector<std::uint16_t> udpPorts);

  // A number in [0, n); n > 0.
  std::uint32_t Below(std::uint32_t n);
  // A number in [low, high].
  std::uint32_t Between(std::uint32_t low, std::uint32_t high);
  bool Chance(double probability);

  // rtsp://127.0.0.1:<port>/demo/<1-4>.
  std::string CameraUrl();
  // Mostly a camera, sometimes a name the server does not have or cannot parse, a query,
  // a track control, "*".
  std::string AnyUrl();
  // A Transport header value: interleaved on the connection or UDP to one of our pairs.
  std::string Transport(bool tcp);
  // A Transport value that is odd but still sends nothing elsewhere.
  std::string OddTransport();
  // A request of `method` on `url`: request line, CSeq, `headers` (each without CRLF), a
  // Content-Length when `body` is not empty, the blank line and the body.
  std::string Request(const std::string& method, const std::string& url, int cseq,
                      const std::vector<std::string>& headers = {}, const std::string& body = {});
  // A request of a random method on AnyUrl with random headers; `session` (may be empty)
  // in a Session header most of the time.
  std::string RandomRequest(int cseq, const std::string& session);
  // `request` with one to four random mutations, made safe (SafeToSend) or, failing that,
  // `request` unchanged.
  std::string Mutate(const std::string& request);
  // Random bytes, sometimes printable, sometimes a protocol's opening word.
  std::string Garbage();
  // A request whose request line or one header is tens of kilobytes long.
  std::string LongLine(int cseq);
  // An interleaved frame: '$', a channel, a 16-bit length and up to 2 KB of payload; the
  // length does not always match the payload, the channel is any byte. `channel` < 0:
  // random; else an empty RTCP receiver report on that channel.
  std::string DataFrame(int channel = -1);
  // A tunnel's session cookie: 22 letters and digits, or now and then an odd one.
  std::string Cookie();
  // The tunnel's halves: the GET that receives the responses and the POST that carries the
  // base64 requests.
  std::string TunnelGet(const std::string& url, const std::string& cookie);
  std::string TunnelPost(const std::string& url, const std::string& cookie);
  static std::string Base64(const std::string& bytes);
  // Characters a base64 decoder must refuse or stop at.
  std::string Base64Garbage();

  // Whether `bytes` may be sent: no destination, no multicast, and every client_port
  // number one of ours (or 0).
  bool SafeToSend(const std::string& bytes) const;

 private:
  std::string RandomHeader(const std::string& session);
  std::string AbsurdNumber();
  std::string MutateOnce(std::string text);
  std::mt19937_64 random_;
  std::uint16_t port_;
  std::vector<std::uint16_t> udpPorts_;
};

}  // namespace orvane::bench
