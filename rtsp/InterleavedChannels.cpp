#include "rtsp/InterleavedChannels.h"

namespace orvane {

namespace {

// A decimal number of one to three digits at the front of `text`, consumed; -1 when none.
int TakeChannel(std::string_view& text) {
  int value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (++digits > 3) return -1;
    value = value * 10 + (text[digits - 1] - '0');
  }
  if (digits == 0) return -1;
  text.remove_prefix(digits);
  return value;
}

}  // namespace

bool InterleavedChannelsUsable(std::string_view transport) {
  constexpr std::string_view kKey = "interleaved=";
  for (std::size_t at = transport.find(kKey); at != std::string_view::npos;
       at = transport.find(kKey, at + 1)) {
    // Only a parameter name: at the start or after ';' (or white space).
    if (at > 0 && transport[at - 1] != ';' && transport[at - 1] != ' ' &&
        transport[at - 1] != '\t' && transport[at - 1] != ',') {
      continue;
    }
    std::string_view rest = transport.substr(at + kKey.size());
    const int rtp = TakeChannel(rest);
    if (rtp < 0 || rtp > 254) return false;
    if (!rest.empty() && rest.front() == '-') {
      rest.remove_prefix(1);
      if (TakeChannel(rest) != rtp + 1) return false;
    }
    if (!rest.empty() && rest.front() != ';' && rest.front() != ',' && rest.front() != ' ')
      return false;
  }
  return true;
}

}  // namespace orvane
