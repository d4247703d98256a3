/*
 * Splits an RTSP byte stream into responses. Whole '$' frames are dropped from the front, and then
 * a status line, headers and a body sized by Content-Length are parsed. The bytes are consumed
 * only once the body is complete, so a caller can append more and call again.
 */
#include "support/RtspResponse.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace orvane::test {

void DropInterleavedPackets(std::string& pending) {
  std::size_t at = 0;
  while (pending.size() - at >= 4 && pending[at] == '$') {
    const std::size_t length = (static_cast<unsigned char>(pending[at + 2]) << 8) |
                               static_cast<unsigned char>(pending[at + 3]);
    if (pending.size() - at < 4 + length) break;
    at += 4 + length;
  }
  pending.erase(0, at);
}

bool TakeRtspResponse(std::string& pending, RtspResponse& response) {
  // Interleaved RTP/RTCP may precede the response.
  DropInterleavedPackets(pending);
  // A '$' still at the front is a partial interleaved packet, so nothing can be parsed until it
  // completes.
  if (pending.empty() || pending[0] == '$') return false;
  const std::size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos) return false;

  RtspResponse parsed;
  std::istringstream head(pending.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.rfind("RTSP/1.0 ", 0) == 0) {
    // For "RTSP/1.0 404 Not Found", atoi reads 404 from offset 9 and the reason becomes "Not
    // Found". Any other first line leaves status 0.
    parsed.status = std::atoi(line.c_str() + 9);
    const auto phrase = line.find(' ', 9);
    if (phrase != std::string::npos) parsed.reason = line.substr(phrase + 1);
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    parsed.headers[name] = value;
  }
  const auto contentLength = parsed.headers.find("content-length");
  const std::size_t length =
      contentLength != parsed.headers.end() ? std::stoul(contentLength->second) : 0;
  // With Content-Length 10, pending must hold end + 14 bytes; until then it is left untouched.
  if (pending.size() < end + 4 + length) return false;
  parsed.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  response = std::move(parsed);
  return true;
}

}  // namespace orvane::test
