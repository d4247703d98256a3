/*
 * Reads an XML configuration file and turns it into the RTSP port, a listen address, a list of
 * viewer accounts and one connection per server. LoadConfigurationFile parses the root element,
 * reads its Port and ListenAddress attributes, and passes the User children to ReadUsers, which
 * checks each one with ReadUser against the accounts already accepted. It then hands each valid
 * Server child to the connect callback, in file order. LoadConfiguration binds that callback to a
 * VideoStreamer, so a stop requested during start-up skips the servers that remain.
 */
#include "shell/Configuration.h"

#include "base/Log.h"
#include "base/Printable.h"
#include "link/VideoStreamer.h"

#include <tinyxml2.h>

#include <algorithm>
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
  // kLimit is 2147483648, one past the int32 maximum, so "-2147483648" gives exactly the int32
  // minimum while the positive side is clamped below.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Digits stop counting once the magnitude reaches kLimit, so the largest value ever held stays
    // under ten times kLimit, well inside int64; "-9999999999" ends as the int32 minimum.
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
    // The loop stops at a fourth digit, so an overlong part like "1234" fails the digits check
    // instead of growing without bound.
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) number = number * 10 + (*p - '0');
    if (digits == 0 || digits > 3 || number > 255) return false;
    bytes[part] = static_cast<unsigned char>(number);
  }
  if (*p != '\0') return false;
  std::uint32_t result;
  std::memcpy(&result, bytes, sizeof result);
  // All four bytes at 255 give all ones in either byte order, so this test needs no conversion.
  if (result == 0xFFFFFFFFu) return false;
  address = result;
  return true;
}

namespace {

// Only called by unique_ptr on a non-null file, so every return path after fopen closes it.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A port whose low 16 bits are 0 is no port at all.
bool UsablePort(std::int32_t port) { return (static_cast<std::uint32_t>(port) & 0xFFFFu) != 0; }

// A User field, written as an attribute or as a child element: null when absent.
const char* UserField(const tinyxml2::XMLElement* user, const char* name) {
  // An attribute wins over a child element, and an empty child counts as present with the value
  // "".
  if (const char* text = user->Attribute(name)) return text;
  if (const tinyxml2::XMLElement* child = user->FirstChildElement(name))
    return child->GetText() ? child->GetText() : "";
  return nullptr;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // For "  ab \n", first is 2 and last is 3, which gives substr(2, 2) == "ab".
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool IsPasswordHash(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// One "User" entry into `account`; the problem, for the WARNING, when it cannot be used.
std::string ReadUser(const tinyxml2::XMLElement* user, const std::vector<ViewerAccount>& earlier,
                     ViewerAccount& account) {
  const char* name = UserField(user, "Name");
  const char* password = UserField(user, "Password");
  const char* hash = UserField(user, "PasswordHash");
  const char* paths = UserField(user, "Paths");
  const char* basic = UserField(user, "AllowBasic");
  // The name is checked and stored first, so later warnings can quote it.
  if (name == nullptr || *name == '\0') return "no Name";
  account.name = name;
  // The name goes into Digest and Basic credentials, where ':' ends it.
  if (account.name.find(':') != std::string::npos) return "a Name may not contain ':'";
  for (const ViewerAccount& other : earlier)
    if (other.name == account.name) return "the Name is taken by an earlier User";
  if (password == nullptr && hash == nullptr) return "no Password or PasswordHash";
  if (password != nullptr && hash != nullptr) return "both Password and PasswordHash";
  if (hash != nullptr) {
    account.passwordHash = Trimmed(hash);
    if (!IsPasswordHash(account.passwordHash))
      return "PasswordHash is not 32 hexadecimal digits (md5 of name:realm:password)";
    // Stored in lower case, so hashes written in either case give the same account value.
    for (char& c : account.passwordHash)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  } else {
    account.password = password;
  }
  if (basic != nullptr) {
    const std::string value = Trimmed(basic);
    if (value == "true" || value == "1") {
      if (hash != nullptr) return "AllowBasic needs a Password: Basic cannot use a PasswordHash";
      account.allowBasic = true;
    } else if (value != "false" && value != "0") {
      return "AllowBasic is neither true nor false";
    }
  }
  if (paths != nullptr) {
    // A Paths field, even an empty one, limits the account to the paths it lists.
    account.allPaths = false;
    std::string list = paths;
    std::size_t start = 0;
    // The `<=` bound also reads the segment after the last comma; "a, b," yields "a", "b" and an
    // empty item that is skipped, and "" yields no path at all.
    while (start <= list.size()) {
      const auto comma = std::min(list.find(',', start), list.size());
      const std::string item = Trimmed(list.substr(start, comma - start));
      if (!item.empty()) account.paths.push_back(item);
      start = comma + 1;
    }
    if (account.paths.empty()) return "Paths lists no server path";
  }
  return {};
}

void ReadUsers(const tinyxml2::XMLElement* root, std::vector<ViewerAccount>& viewers) {
  for (const tinyxml2::XMLElement* user = root->FirstChildElement("User"); user != nullptr;
       user = user->NextSiblingElement("User")) {
    ViewerAccount account;
    // Only accounts that were accepted are compared for duplicates, so a rejected entry does not
    // claim its name.
    const std::string problem = ReadUser(user, viewers, account);
    if (!problem.empty()) {
      LOG(WARNING) << "ignored bad user entry"
                   << (account.name.empty() ? "" : " \"" + Printable(account.name, 64) + "\"")
                   << ": " << problem;
      continue;
    }
    LOG(INFO) << "User: " << Printable(account.name, 64);
    viewers.push_back(std::move(account));
  }
}

}  // namespace

bool LoadConfigurationFile(const std::string& path, const ConnectServerFunction& connect,
                           std::int32_t& port, std::uint32_t& listenAddress,
                           std::vector<ViewerAccount>* viewers) {
  tinyxml2::XMLDocument document;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  const tinyxml2::XMLElement* root = nullptr;
  // root stays null unless the file both opened and parsed.
  if (file && document.LoadFile(file.get()) == tinyxml2::XML_SUCCESS) root = document.RootElement();
  // The file is closed right after parsing; everything below reads only from the document.
  file.reset();
  // A document with only a declaration or comments has nothing to read either.
  if (root == nullptr) {
    LOG(FATAL) << "unable to open configuration file " << kConfigurationFile;
    return false;
  }

  // The parse result is ignored: text with no digits leaves the caller's port unchanged.
  if (const char* text = root->Attribute("Port")) ReadInteger(text, port);

  const char* listen = root->Attribute("ListenAddress");
  // An empty ListenAddress counts as absent and leaves listenAddress unchanged.
  if (listen != nullptr && *listen != '\0') {
    if (!ParseListenAddress(listen, listenAddress)) {
      LOG(ERROR) << "bad listen address: " << Printable(listen);
      // A bad address stops loading before any users or servers are read.
      return false;
    }
  }

  // Users are read even when the file lists no Server.
  if (viewers != nullptr) ReadUsers(root, *viewers);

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
    // kDefaultServerPort stays when Port is missing or has no digits.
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
    // connect runs once per valid entry, in file order, before the next entry is read.
    connect(config);
  }
  return true;
}

bool LoadConfiguration(VideoStreamer& streamer, std::int32_t& port, std::uint32_t& listenAddress,
                       std::vector<ViewerAccount>* viewers) {
  return LoadConfigurationFile(
      kConfigurationFile,
      [&streamer](const ServerConfig& config) {
        // A stop during start-up is looked at between logins (each login is bounded by
        // the SDK's own time-outs): the rest of the servers are not connected.
        if (!streamer.StopRequested()) streamer.ConnectServer(config);
      },
      port, listenAddress, viewers);
}

}  // namespace orvane
