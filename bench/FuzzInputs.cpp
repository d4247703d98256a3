#include "FuzzInputs.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace orvane::bench {

namespace {

const char* const kMethods[] = {"OPTIONS",  "DESCRIBE", "SETUP",         "PLAY",
                                "PAUSE",    "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER",
                                "ANNOUNCE", "RECORD",   "REDIRECT",      "PLAY_NOTIFY",
                                "play",     "FOO",      "GET",           "POST"};

const char* const kOpeningWords[] = {
    "RTSP/1.0 ", "HTTP/1.1 200 OK\r\n", "GET / HTTP/1.0\r\n", "POST ",
    "$",         "PLAY rtsp://",        "\r\n\r\n",           "SETUP * RTSP/2.0\r\n"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The path of an rtsp:// URL, for the tunnel's HTTP requests; anything else as it is.
std::string PathOf(const std::string& url) {
  if (url.rfind("rtsp://", 0) != 0) return url;
  const std::size_t slash = url.find('/', 7);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

FuzzInputs::FuzzInputs(std::uint64_t seed, std::uint16_t port, std::vector<std::uint16_t> udpPorts)
    : random_(seed), port_(port), udpPorts_(std::move(udpPorts)) {}

std::uint32_t FuzzInputs::Below(std::uint32_t n) {
  return static_cast<std::uint32_t>(random_() % std::max<std::uint32_t>(n, 1));
}

std::uint32_t FuzzInputs::Between(std::uint32_t low, std::uint32_t high) {
  return low + Below(high - low + 1);
}

bool FuzzInputs::Chance(double probability) {
  return static_cast<double>(random_() % 1000000) < probability * 1000000.0;
}

std::string FuzzInputs::CameraUrl() {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/demo/" + std::to_string(Between(1, 4));
}

std::string FuzzInputs::AnyUrl() {
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port_);
  switch (Below(20)) {
    case 0:
      return base + "/demo/" + std::to_string(Between(5, 99));
    case 1:
      return base + "/nosuch/1";
    case 2:
      return base + "/demo/";
    case 3:
      return "*";
    case 4:
      return base + "/demo/" + AbsurdNumber();
    case 5:
      return CameraUrl() + "?start=" + AbsurdNumber() + "&length=" + AbsurdNumber();
    case 6:
      return CameraUrl() + "/stream=" + std::to_string(Below(3));
    case 7:
      return base + "/demo/abc";
    case 8:
      return base + "//demo//1/../2";
    case 9:
      return base + "/demo/1%00/%2e%2e";
    case 10:
      return "rtsp://user:pass@127.0.0.1:" + std::to_string(port_) + "/demo/1";
    case 11:
      return base;
    case 12:
      return "/demo/1";
    default:
      return CameraUrl();
  }
}

std::string FuzzInputs::AbsurdNumber() {
  const char* const numbers[] = {"0",
                                 "-1",
                                 "2147483647",
                                 "2147483648",
                                 "-2147483649",
                                 "4294967295",
                                 "4294967296",
                                 "18446744073709551615",
                                 "99999999999999999999999999",
                                 "1e9",
                                 "0x10",
                                 "",
                                 " 7",
                                 "+3",
                                 "3abc",
                                 "NaN"};
  if (Chance(0.3)) return std::to_string(random_() % 100000);
  return numbers[Below(sizeof numbers / sizeof numbers[0])];
}

std::string FuzzInputs::Transport(bool tcp) {
  if (tcp) {
    const std::uint32_t first = Chance(0.8) ? 2 * Below(3) : Below(256);
    return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(first) + "-" +
           std::to_string(first + 1);
  }
  const std::uint16_t rtp = udpPorts_.empty() ? 0 : udpPorts_[Below(udpPorts_.size())];
  return std::string(Chance(0.5) ? "RTP/AVP" : "RTP/AVP/UDP") +
         ";unicast;client_port=" + std::to_string(rtp) + "-" + std::to_string(rtp + 1);
}

std::string FuzzInputs::OddTransport() {
  const std::uint16_t rtp = udpPorts_.empty() ? 0 : udpPorts_[Below(udpPorts_.size())];
  const std::string a = std::to_string(rtp);
  const std::string b = std::to_string(rtp + 1);
  const std::string options[] = {
      "RTP/AVP;unicast;client_port=" + b + "-" + a,
      "RTP/AVP;unicast;client_port=" + a,
      "RTP/AVP;unicast;client_port=0-0",
      "RTP/AVP;unicast;client_port=a-b",
      "RTP/AVP/TCP;unicast;interleaved=255-256",
      "RTP/AVP/TCP;unicast;interleaved=9999",
      "RTP/AVP/TCP;unicast;interleaved=-1-0",
      "RTP/AVP/TCP;unicast;interleaved=4-3",
      "RTP/AVP/TCP;unicast",
      "RTP/SAVP/TCP;unicast;interleaved=0-1",
      "RTP/AVPF;unicast;client_port=" + a + "-" + b,
      "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record",
      "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=ZZZZ;ttl=300",
      "RAW/RAW/UDP;unicast;client_port=" + a + "-" + b,
      "RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=" + a + "-" + b,
      ";;;,,,",
      "",
      std::string(Between(100, 4000), ';'),
  };
  return options[Below(sizeof options / sizeof options[0])];
}

std::string FuzzInputs::Request(const std::string& method, const std::string& url, int cseq,
                                const std::vector<std::string>& headers, const std::string& body) {
  std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  text += "User-Agent: orvane-fuzz\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  return text + body;
}

std::string FuzzInputs::RandomHeader(const std::string& session) {
  switch (Below(16)) {
    case 0:
      return "Transport: " + (Chance(0.5) ? Transport(Chance(0.5)) : OddTransport());
    case 1:
      return "Range: " + std::string(Chance(0.5) ? "npt=" : "clock=") + AbsurdNumber() + "-" +
             (Chance(0.5) ? AbsurdNumber() : "");
    case 2:
      return "Accept: application/sdp";
    case 3:
      return "Scale: " + AbsurdNumber();
    case 4:
      return "Speed: " + AbsurdNumber();
    case 5:
      return "Require: " + std::string(Chance(0.5) ? "play.basic" : "x-unknown-feature");
    case 6:
      return "Authorization: " + std::string(Chance(0.5) ? "Basic " : "Digest ") +
             (Chance(0.5) ? Base64("admin:admin") : "username=\"\", nonce=,,realm=\"");
    case 7:
      return "Session: " + (session.empty() ? AbsurdNumber() : session) +
             (Chance(0.3) ? ";timeout=" + AbsurdNumber() : "");
    case 8:
      return "Blocksize: " + AbsurdNumber();
    case 9:
      return "x-sessioncookie: " + Cookie();
    case 10:
      return "Content-Type: " + std::string(Chance(0.5) ? "text/parameters" : "application/sdp");
    case 11:
      return "CSeq: " + AbsurdNumber();
    case 12:
      return "Content-Length: " + AbsurdNumber();
    case 13:
      return "Proxy-Require: " + std::string(Between(1, 300), 'x');
    case 14:
      return "x-Dynamic-Rate: " + AbsurdNumber();
    default:
      return "Connection: close";
  }
}

std::string FuzzInputs::RandomRequest(int cseq, const std::string& session) {
  const std::string method = kMethods[Below(sizeof kMethods / sizeof kMethods[0])];
  std::vector<std::string> headers;
  if (!session.empty() && Chance(0.7)) headers.push_back("Session: " + session);
  if (method == "SETUP" || Chance(0.1)) headers.push_back("Transport: " + Transport(Chance(0.6)));
  const std::uint32_t extra = Below(4);
  for (std::uint32_t i = 0; i < extra; ++i) headers.push_back(RandomHeader(session));
  std::string body;
  if (method == "SET_PARAMETER" || method == "GET_PARAMETER" || method == "ANNOUNCE") {
    if (Chance(0.6)) body = Chance(0.5) ? "position\r\n" : "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n";
  }
  return Request(method, AnyUrl(), cseq, headers, body);
}

std::string FuzzInputs::MutateOnce(std::string text) {
  if (text.empty()) return Garbage();
  const std::size_t at = Below(text.size());
  switch (Below(14)) {
    case 0:  // flip a bit
      text[at] = static_cast<char>(text[at] ^ (1 << Below(8)));
      break;
    case 1:  // a random byte
      text[at] = static_cast<char>(Below(256));
      break;
    case 2:  // random bytes inserted
      text.insert(at, Garbage().substr(0, Between(1, 16)));
      break;
    case 3:  // a span gone
      text.erase(at, Between(1, 32));
      break;
    case 4:  // a span repeated
      text.insert(at, text.substr(at, Between(1, 64)));
      break;
    case 5: {  // CRLFs gone, or half of them
      const std::string replacement = Chance(0.5) ? "\n" : (Chance(0.5) ? "\r" : "");
      for (std::size_t p = text.find("\r\n"); p != std::string::npos;
           p = text.find("\r\n", p + replacement.size()))
        text.replace(p, 2, replacement);
      break;
    }
    case 6: {  // the final blank line gone
      const auto end = text.find("\r\n\r\n");
      if (end != std::string::npos) text.erase(end + 2, 2);
      break;
    }
    case 7: {  // a header's value replaced by an absurd number
      const auto colon = text.find(": ", at);
      const auto eol = colon == std::string::npos ? colon : text.find("\r\n", colon);
      if (eol != std::string::npos) text.replace(colon + 2, eol - colon - 2, AbsurdNumber());
      break;
    }
    case 8: {  // Content-Length that does not match what follows
      const auto end = text.find("\r\n\r\n");
      if (end != std::string::npos)
        text.insert(end + 2, "Content-Length: " + AbsurdNumber() + "\r\n");
      break;
    }
    case 9: {  // CSeq absurd, missing or twice
      const auto cseq = text.find("CSeq: ");
      const auto eol = cseq == std::string::npos ? cseq : text.find("\r\n", cseq);
      if (eol == std::string::npos) break;
      if (Chance(0.3))
        text.erase(cseq, eol + 2 - cseq);
      else if (Chance(0.5))
        text.replace(cseq + 6, eol - cseq - 6, AbsurdNumber());
      else
        text.insert(eol + 2, "CSeq: " + AbsurdNumber() + "\r\n");
      break;
    }
    case 10: {  // a header line repeated
      const auto line = text.find("\r\n", at);
      const auto next = line == std::string::npos ? line : text.find("\r\n", line + 2);
      if (next != std::string::npos) text.insert(next + 2, text.substr(line + 2, next - line));
      break;
    }
    case 11:  // NUL bytes
      text.insert(at, std::string(Between(1, 4), '\0'));
      break;
    case 12:  // cut short
      text.resize(at);
      break;
    default: {  // a random header added
      const auto end = text.find("\r\n\r\n");
      if (end != std::string::npos) text.insert(end + 2, RandomHeader("") + "\r\n");
      break;
    }
  }
  return text;
}

std::string FuzzInputs::Mutate(const std::string& request) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string text = request;
    const std::uint32_t count = Between(1, 4);
    for (std::uint32_t i = 0; i < count; ++i) text = MutateOnce(std::move(text));
    if (SafeToSend(text)) return text;
  }
  return request;
}

std::string FuzzInputs::Garbage() {
  const std::size_t length = Chance(0.8) ? Between(1, 256) : Between(257, 8192);
  std::string text;
  text.reserve(length + 32);
  if (Chance(0.3)) text = kOpeningWords[Below(sizeof kOpeningWords / sizeof kOpeningWords[0])];
  const bool printable = Chance(0.4);
  for (std::size_t i = 0; i < length; ++i)
    text.push_back(printable ? static_cast<char>(Between(32, 126)) : static_cast<char>(Below(256)));
  return SafeToSend(text) ? text : "\x01\x02\x03";
}

std::string FuzzInputs::LongLine(int cseq) {
  const std::size_t length = Chance(0.7) ? Between(1000, 20000) : Between(20000, 200000);
  const char fill = Chance(0.5) ? 'A' : '/';
  switch (Below(3)) {
    case 0:
      return Request("DESCRIBE", CameraUrl() + std::string(length, fill), cseq);
    case 1:
      return Request("OPTIONS", CameraUrl(), cseq, {"X-Long: " + std::string(length, fill)});
    default:
      return std::string(length, fill);  // a request line that never ends
  }
}

std::string FuzzInputs::DataFrame(int channel) {
  std::string payload;
  std::size_t declared = 0;
  if (channel >= 0) {
    payload = std::string("\x81\xc9\x00\x01", 4) + std::string(4, static_cast<char>(Below(256)));
    declared = payload.size();
  } else {
    channel = static_cast<int>(Below(256));
    const std::size_t actual = Chance(0.3) ? 0 : Between(1, 2048);
    for (std::size_t i = 0; i < actual; ++i) payload.push_back(static_cast<char>(Below(256)));
    declared = Chance(0.7) ? actual : Below(65536);
  }
  std::string frame = "$";
  frame.push_back(static_cast<char>(channel));
  frame.push_back(static_cast<char>((declared >> 8) & 0xff));
  frame.push_back(static_cast<char>(declared & 0xff));
  return frame + payload;
}

std::string FuzzInputs::Cookie() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (Chance(0.05)) return Chance(0.5) ? "" : std::string(Between(200, 3000), 'c');
  std::string cookie;
  for (int i = 0; i < 22; ++i) cookie.push_back(kLetters[Below(sizeof kLetters - 1)]);
  return cookie;
}

std::string FuzzInputs::TunnelGet(const std::string& url, const std::string& cookie) {
  const std::string path = PathOf(url);
  return "GET " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
         "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nUser-Agent: orvane-fuzz\r\n\r\n";
}

std::string FuzzInputs::TunnelPost(const std::string& url, const std::string& cookie) {
  const std::string path = PathOf(url);
  return "POST " + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
         "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nContent-Length: 32767\r\n"
         "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\nUser-Agent: orvane-fuzz\r\n\r\n";
}

std::string FuzzInputs::Base64(const std::string& bytes) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FuzzInputs::Base64Garbage() {
  switch (Below(5)) {
    case 0:
      return "====";
    case 1:
      return std::string(Between(1, 3), 'A');  // a quad cut short
    case 2: {
      std::string text;
      const std::size_t length = Between(1, 512);
      for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(Below(256)));
      return SafeToSend(text) ? text : "*";
    }
    case 3: {  // base64 of bytes that decode to no request
      std::string bytes;
      const std::size_t length = Between(1, 512);
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(Below(256)));
      return Base64(bytes);
    }
    default:
      return "QUJD\r\nREVG\r\n";  // line breaks inside the stream
  }
}

bool FuzzInputs::SafeToSend(const std::string& bytes) const {
  const std::string text = Lower(bytes);
  if (text.find("destination") != std::string::npos) return false;
  if (text.find("multicast") != std::string::npos) return false;
  for (std::size_t p = text.find("client_port"); p != std::string::npos;
       p = text.find("client_port", p + 1)) {
    // Every number up to the end of the line must be one of our ports or 0.
    const std::size_t end = std::min(text.find_first_of("\r\n", p), text.size());
    for (std::size_t i = p + 11; i < end;) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < end && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      const std::string number = text.substr(i, j - i);
      bool ours = number.find_first_not_of('0') == std::string::npos;
      for (std::uint16_t rtp : udpPorts_)
        ours = ours || number == std::to_string(rtp) || number == std::to_string(rtp + 1);
      if (!ours) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace orvane::bench
