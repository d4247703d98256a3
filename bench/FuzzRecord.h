#pragma once
// What the RTSP fuzzer sent lately, per connection, and a crash case made of it: the
// file inputs.txt in a case folder, one event a line, in the order they happened:
//
//   <ms since the run started> c<connection> <event> <bytes, escaped>
//
// after a first line "# ms 0 = <local time of day>" (lines starting with "#" are comments),
// so that an event can be matched with the time GLib stamps on a message.
//
// Events: open, send (the bytes written), session (an id the server gave this
// connection), close, reset. Escaped: printable ASCII as it is, backslash as "\\", CR, LF
// and tab as "\r", "\n", "\t", every other byte as "\xNN". --replay reads the file back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvane::bench {

struct FuzzEvent {
  std::uint64_t order = 0;
  double ms = 0;
  std::uint64_t connection = 0;
  std::string what;
  std::string bytes;
};

// Keeps the last `perConnection` events of each connection, and the connections that
// ended within the last `endedKept` (what crashes a server is often what a connection did
// just before it went).
class FuzzRecord {
 public:
  FuzzRecord(std::size_t perConnection, std::chrono::seconds endedKept);

  void Add(std::uint64_t connection, const std::string& what, const std::string& bytes = {});
  // The connection has gone (its close or reset was added).
  void Ended(std::uint64_t connection);
  // Everything kept, in the order it happened.
  std::vector<FuzzEvent> Recent() const;
  void Clear() { connections_.clear(); }
  // The local time of day of ms 0: "03:27:42.884".
  const std::string& StartedAt() const { return startedAt_; }

 private:
  struct History {
    std::deque<FuzzEvent> events;
    std::size_t bytes = 0;
    bool ended = false;
    std::chrono::steady_clock::time_point endedAt;
  };
  void Forget();
  std::size_t perConnection_;
  std::chrono::seconds endedKept_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string startedAt_;
  std::uint64_t order_ = 0;
  std::map<std::uint64_t, History> connections_;
};

std::string EscapeBytes(const std::string& bytes);
std::string UnescapeBytes(const std::string& text);

// Writes inputs.txt into `folder` (made if needed), `comment` on its first line; false when
// it could not.
bool WriteCaseInputs(const std::filesystem::path& folder, const std::vector<FuzzEvent>& events,
                     const std::string& comment);
// Reads `folder`/inputs.txt; `error` says why when it returns nothing.
std::vector<FuzzEvent> ReadCaseInputs(const std::filesystem::path& folder, std::string& error);

}  // namespace orvane::bench
