/*
 * Splits a stream name into its server, camera id and query, and reads "start=" and "&length="
 * from the query as 64-bit values. ToInt64Strict rejects anything but a sign and digits.
 * StreamNameOfSetupPath maps a SETUP path back to the stream name that the session table uses.
 */
#include "rtsp/StreamName.h"

#include <limits>
#include <locale>
#include <sstream>

namespace orvane {

namespace {

// An optional sign, then one or more decimal digits and nothing else; false when the
// value does not fit.
bool ToInt64Strict(const std::string& text, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // An empty text, or a sign alone, fails.
  if (i == text.size()) return false;
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // With limit 9223372036854775807, a magnitude of 922337203685477580 takes a next digit of 7
    // but not 8. With the negative limit it also takes 8, which gives 2^63.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // -(2^63) has no positive counterpart; build it without overflowing.
    value = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  } else {
    value = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

bool AllDigits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

StreamNameError ParseStreamName(const std::string& name, StreamName& out) {
  const std::size_t slash = name.find('/');
  const std::size_t question = name.find('?');
  // "lobby" and "lobby?x/1" both fail because the server needs a "/" before any "?".
  if (slash == std::string::npos || (question != std::string::npos && question < slash)) {
    return StreamNameError::ServerAndCameraRequired;
  }
  // The id text is taken from between the first "/" and the first "?", so "lobby/12/x?q" reads
  // "12/x".
  const std::string idText = name.substr(
      slash + 1, question == std::string::npos ? std::string::npos : question - slash - 1);

  // Formatted extraction: blanks skipped, sign and digits read, the rest ignored, and a
  // failure without digits or outside the range of int.
  std::istringstream in(idText);
  in.imbue(std::locale::classic());
  int cameraId = 0;
  // " +12abc" gives 12, while "abc" and "3000000000" fail.
  if (!(in >> cameraId)) return StreamNameError::BadCameraId;

  out.serverName = name.substr(0, slash);
  out.cameraId = cameraId;
  out.query = question == std::string::npos ? std::string() : name.substr(question + 1);
  return StreamNameError::None;
}

bool ParseSearchParameters(const std::string& query, std::int64_t& searchStart,
                           std::int64_t& searchEnd) {
  static const std::string kStart = "start=";
  static const std::string kLength = "&length=";
  const std::size_t start = query.find(kStart);
  const std::size_t length = query.find(kLength);
  // The order is fixed: "length=2&start=1" fails.
  if (start == std::string::npos || length == std::string::npos || length < start) return false;

  const std::size_t startText = start + kStart.size();
  const std::size_t lengthText = length + kLength.size();
  const std::size_t lengthEnd = query.find('&', lengthText);
  std::int64_t startValue = 0;
  std::int64_t lengthValue = 0;
  // The start text runs exactly up to "&length=", so "start=1&x=2&length=3" fails on "1&x=2".
  // "start=1&length=2" gives start 1 and end 3.
  if (!ToInt64Strict(query.substr(startText, length - startText), startValue)) return false;
  if (!ToInt64Strict(
          query.substr(lengthText,
                       lengthEnd == std::string::npos ? std::string::npos : lengthEnd - lengthText),
          lengthValue)) {
    return false;
  }
  std::int64_t endValue = 0;
  // A sum that overflows fails, and the outputs are left untouched.
  if (__builtin_add_overflow(startValue, lengthValue, &endValue)) return false;
  searchStart = startValue;
  searchEnd = endValue;
  return true;
}

std::string StreamNameOfSetupPath(const std::string& path) {
  static const std::string kTrack = "/stream=";
  std::string name = path;
  const std::size_t track = name.rfind(kTrack);
  // The control is dropped only if digits alone follow it, so ".../stream=" and ".../stream=0a"
  // stay as they are.
  if (track != std::string::npos && AllDigits(name, track + kTrack.size())) name.erase(track);
  // A content base that carries a query ends in "/" after the query.
  if (name.find('?') != std::string::npos && !name.empty() && name.back() == '/') {
    name.pop_back();
  }
  return name;
}

}  // namespace orvane
