#pragma once
// rtsp-server.conf: the RTSP port, the listen address and the Halvyn servers. Read once,
// on the service thread, before the RTSP port is opened.

#include "link/ServerConfig.h"
#include "rtsp/ViewerAccount.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

class VideoStreamer;

extern const char* const kConfigurationFile;  // "rtsp-server.conf"
constexpr std::int32_t kDefaultServerPort = 22609;

// Reads a decimal integer as scanf("%d") does: leading white space, a sign, then digits up
// to the first other character. False, `value` untouched, when no digit follows. Values
// beyond the 32-bit range saturate.
bool ReadInteger(const char* text, std::int32_t& value);

// A dotted IPv4 address of four decimal parts 0-255 into network byte order. False for
// anything else, and for 255.255.255.255, which cannot be listened on.
bool ParseListenAddress(const char* text, std::uint32_t& address);

// Loads kConfigurationFile from the working directory. `port` (0 = none configured) and
// `listenAddress` (network byte order, 0 = all interfaces) are only written when the file
// sets them. Every valid "Server" entry goes to streamer.ConnectServer, in file order;
// every valid "User" entry to `viewers` (when given), in file order. False when the
// system must not start; the reason has been logged.
bool LoadConfiguration(VideoStreamer& streamer, std::int32_t& port, std::uint32_t& listenAddress,
                       std::vector<ViewerAccount>* viewers = nullptr);

// The same, from `path`, handing each valid entry to `connect`.
using ConnectServerFunction = std::function<void(const ServerConfig&)>;
bool LoadConfigurationFile(const std::string& path, const ConnectServerFunction& connect,
                           std::int32_t& port, std::uint32_t& listenAddress,
                           std::vector<ViewerAccount>* viewers = nullptr);

}  // namespace orvane
