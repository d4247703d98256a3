#pragma once
// Text from clients, cameras and the configuration file as it may appear in the log: one
// line, valid UTF-8, bounded.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// `text` with control characters (below 0x20, and 0x7F), backslashes and bytes that are
// not valid UTF-8 written as \xHH, cut after `maxBytes` input bytes with "...(cut)" after
// it.
std::string Printable(std::string_view text, std::size_t maxBytes = 256);

}  // namespace orvane
