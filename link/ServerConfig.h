#pragma once
#include <cstdint>
#include <string>

namespace orvane {

// One configured Halvyn server.
struct ServerConfig {
  std::string address;
  std::string username;
  std::string password;
  std::string path;  // the server's name in stream URLs and the key of the server table
  std::uint16_t port = 22609;
};

}  // namespace orvane
