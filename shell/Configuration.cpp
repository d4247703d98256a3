#include "shell/Configuration.h"

#include "base/Log.h"
#include "base/Printable.h"
#include "link/VideoStreamer.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace orvane {

const char* const kConfigurationFile = "rtsp-server.conf";

bool ReadInteger(const char* text, std::int32_t& value) {
  if (text == nullptr) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < kLimit) magnitude = magnitude * 10 + (*p - '0');
  }
  if (magnitude > kLimit) magnitude = kLimit;
  std::int64_t result = negative ? -magnitude : magnitude;
  if (result > std::numeric_limits<std::int32_t>::max())
    result = std::numeric_limits<std::int32_t>::max();
  value = static_cast<std::int32_t>(result);
  return true;
}

bool ParseListenAddress(const char* text, std::uint32_t& address) {
  if (text == nullptr) return false;
  unsigned char bytes[4];
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    int digits = 0;
    unsigned number = 0;
    // Leading zeros are refused: some readers take them as octal.
    if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') return false;
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) number = number * 10 + (*p - '0');
    if (digits == 0 || digits > 3 || number > 255) return false;
    bytes[part] = static_cast<unsigned char>(number);
  }
  if (*p != '\0') return false;
  std::uint32_t result;
  std::memcpy(&result, bytes, sizeof result);
  if (result == 0xFFFFFFFFu) return false;
  address = result;
  return true;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A port whose low 16 bits are 0 is no port at all.
bool UsablePort(std::int32_t port) { return (static_cast<std::uint32_t>(port) & 0xFFFFu) != 0; }

}  // namespace

bool LoadConfigurationFile(const std::string& path, const ConnectServerFunction& connect,
                           std::int32_t& port, std::uint32_t& listenAddress) {
  tinyxml2::XMLDocument document;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  const tinyxml2::XMLElement* root = nullptr;
  if (file && document.LoadFile(file.get()) == tinyxml2::XML_SUCCESS) root = document.RootElement();
  file.reset();
  // A document with only a declaration or comments has nothing to read either.
  if (root == nullptr) {
    LOG(FATAL) << "unable to open configuration file " << kConfigurationFile;
    return false;
  }

  if (const char* text = root->Attribute("Port")) ReadInteger(text, port);

  const char* listen = root->Attribute("ListenAddress");
  if (listen != nullptr && *listen != '\0') {
    if (!ParseListenAddress(listen, listenAddress)) {
      LOG(ERROR) << "bad listen address: " << Printable(listen);
      return false;
    }
  }

  const tinyxml2::XMLElement* server = root->FirstChildElement("Server");
  if (server == nullptr) {
    LOG(WARNING) << "no halvyn servers configured in " << kConfigurationFile;
    return true;
  }
  for (; server != nullptr; server = server->NextSiblingElement("Server")) {
    const char* address = server->Attribute("Address");
    const char* username = server->Attribute("Username");
    const char* password = server->Attribute("Password");
    const char* serverPath = server->Attribute("Path");
    std::int32_t serverPort = kDefaultServerPort;
    if (const char* text = server->Attribute("Port")) ReadInteger(text, serverPort);
    if (address == nullptr || username == nullptr || password == nullptr || serverPath == nullptr ||
        serverPort <= 0 || !UsablePort(serverPort)) {
      LOG(WARNING) << "ignored bad server configuration entry";
      continue;
    }
    LOG(INFO) << "Server: " << Printable(serverPath);
    ServerConfig config;
    config.address = address;
    config.username = username;
    config.password = password;
    config.path = serverPath;
    config.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(serverPort) & 0xFFFFu);
    connect(config);
  }
  return true;
}

bool LoadConfiguration(VideoStreamer& streamer, std::int32_t& port, std::uint32_t& listenAddress) {
  return LoadConfigurationFile(
      kConfigurationFile,
      [&streamer](const ServerConfig& config) {
        // A stop during start-up is looked at between logins (each login is bounded by
        // the SDK's own time-outs): the rest of the servers are not connected.
        if (!streamer.StopRequested()) streamer.ConnectServer(config);
      },
      port, listenAddress);
}

}  // namespace orvane
