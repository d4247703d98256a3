#pragma once
// A viewer the RTSP server lets in when viewers are configured: a name, how to check the
// password (the password itself or its Digest hash), and the server paths it may watch.

#include <string>
#include <vector>

namespace orvane {

// The realm of every Digest challenge. Part of each PasswordHash (md5 of
// name:realm:password), so changing it invalidates every configured hash.
extern const char* const kViewerRealm;  // "Orvane RTSP Server"

struct ViewerAccount {
  std::string name;
  // Exactly one of the two is set: the password, or the 32 lower-case hex digits of
  // md5(name:realm:password).
  std::string password;
  std::string passwordHash;
  // Basic sends the password in clear: only for an account that asks for it, and only
  // with a password (Basic cannot be checked against a Digest hash).
  bool allowBasic = false;
  // The server paths (exact case) this viewer may watch; empty with allPaths: every one.
  bool allPaths = true;
  std::vector<std::string> paths;

  bool MayWatch(const std::string& serverPath) const;
};

}  // namespace orvane
