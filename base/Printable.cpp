/*
 * Escapes text for the log byte by byte: printable ASCII passes, control bytes, DEL and backslash
 * become \xHH, and a multi-byte character passes only when its whole sequence validates; otherwise
 * only its lead byte is escaped and the scan resumes after it.
 */
#include "base/Printable.h"

#include <cstdint>

namespace orvane {

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when none starts
// there (overlong forms, surrogates and code points past U+10FFFF are not valid).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    min = 0x80;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    min = 0x800;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    min = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // Each length has its own minimum, which rejects overlong forms: E0 80 80 decodes to 0, below
  // 0x800, so it returns 0.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string Printable(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool cut = text.size() > maxBytes;
  // The cut can split a multi-byte character; its leftover bytes then fail validation and are each
  // escaped.
  if (cut) text = text.substr(0, maxBytes);
  std::string out;
  out.reserve(text.size() + 8);
  auto escape = [&](std::uint8_t b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      // Escaping the backslash keeps a literal \x in the input from reading like an escape.
      if (b < 0x20 || b == 0x7f || b == '\\') {
        escape(b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      escape(b);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  if (cut) out += "...(cut)";
  return out;
}

}  // namespace orvane
