#include "FuzzRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace orvane::bench {

namespace {

// A connection's history keeps at most this many bytes: a few long lines would otherwise
// hold megabytes each.
constexpr std::size_t kMaxHistoryBytes = 4 * 1024 * 1024;

}  // namespace

FuzzRecord::FuzzRecord(std::size_t perConnection, std::chrono::seconds endedKept)
    : perConnection_(std::max<std::size_t>(perConnection, 1)), endedKept_(endedKept) {
  // Local time of day of ms 0, to the millisecond, as GLib stamps its messages.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  char withMs[48];
  std::snprintf(withMs, sizeof withMs, "%s.%03lld", text, static_cast<long long>(ms));
  startedAt_ = withMs;
}

void FuzzRecord::Add(std::uint64_t connection, const std::string& what, const std::string& bytes) {
  const auto now = std::chrono::steady_clock::now();
  History& history = connections_[connection];
  FuzzEvent event;
  event.order = ++order_;
  event.ms = std::chrono::duration<double, std::milli>(now - start_).count();
  event.connection = connection;
  event.what = what;
  event.bytes = bytes;
  history.bytes += bytes.size();
  history.events.push_back(std::move(event));
  while (history.events.size() > 1 &&
         (history.events.size() > perConnection_ || history.bytes > kMaxHistoryBytes)) {
    history.bytes -= history.events.front().bytes.size();
    history.events.pop_front();
  }
}

void FuzzRecord::Ended(std::uint64_t connection) {
  auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  found->second.ended = true;
  found->second.endedAt = std::chrono::steady_clock::now();
  Forget();
}

void FuzzRecord::Forget() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.ended && now - it->second.endedAt > endedKept_)
      it = connections_.erase(it);
    else
      ++it;
  }
}

std::vector<FuzzEvent> FuzzRecord::Recent() const {
  std::vector<FuzzEvent> events;
  for (const auto& [connection, history] : connections_)
    events.insert(events.end(), history.events.begin(), history.events.end());
  std::sort(events.begin(), events.end(),
            [](const FuzzEvent& a, const FuzzEvent& b) { return a.order < b.order; });
  return events;
}

std::string EscapeBytes(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte >= 32 && byte < 127) {
      text += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += hex;
    }
  }
  return text;
}

std::string UnescapeBytes(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'r') {
      bytes += '\r';
    } else if (next == 'n') {
      bytes += '\n';
    } else if (next == 't') {
      bytes += '\t';
    } else if (next == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      bytes += next;
    }
  }
  return bytes;
}

bool WriteCaseInputs(const std::filesystem::path& folder, const std::vector<FuzzEvent>& events,
                     const std::string& comment) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::ofstream out(folder / "inputs.txt", std::ios::binary);
  if (!out) return false;
  if (!comment.empty()) out << "# " << comment << "\n";
  for (const auto& event : events) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", event.ms);
    out << ms << " c" << event.connection << " " << event.what << " " << EscapeBytes(event.bytes)
        << "\n";
  }
  return static_cast<bool>(out);
}

std::vector<FuzzEvent> ReadCaseInputs(const std::filesystem::path& folder, std::string& error) {
  std::vector<FuzzEvent> events;
  std::ifstream in(folder / "inputs.txt", std::ios::binary);
  if (!in) {
    error = "cannot read " + (folder / "inputs.txt").string();
    return events;
  }
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line[0] == '#') continue;
    std::istringstream fields(line);
    FuzzEvent event;
    std::string connection;
    if (!(fields >> event.ms >> connection >> event.what) || connection.size() < 2 ||
        connection[0] != 'c') {
      error = "line " + std::to_string(number) + " is not an event";
      return {};
    }
    event.order = number;
    event.connection = std::strtoull(connection.c_str() + 1, nullptr, 10);
    std::string rest;
    std::getline(fields, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    event.bytes = UnescapeBytes(rest);
    events.push_back(std::move(event));
  }
  if (events.empty()) error = "no events in " + (folder / "inputs.txt").string();
  return events;
}

}  // namespace orvane::bench
