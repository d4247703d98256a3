#pragma once
// The grammar of a stream name: "<server>/<camera id>" with an optional "?query".

#include <cstdint>
#include <string>

namespace orvane {

struct StreamName {
  std::string serverName;  // before the first "/"
  std::int32_t cameraId = 0;
  std::string query;  // after the first "?", empty when there is none
};

enum class StreamNameError { None, ServerAndCameraRequired, BadCameraId };

// Splits `name` and reads the camera id (like `int` extraction from a stream: leading
// blanks, sign, digits, the rest ignored; fails without digits or out of 32-bit range).
StreamNameError ParseStreamName(const std::string& name, StreamName& out);

// "start=<n>&length=<m>" anywhere in the query; start and start+length on success.
bool ParseSearchParameters(const std::string& query, std::int64_t& searchStart,
                           std::int64_t& searchEnd);

// The stream name of a request path (URL path without the leading "/", query included)
// seen in a SETUP: drops the track control ("/stream=N") and a "/" that a query-bearing
// content base leaves at the end of the query. lobby/12?start=1&length=2/stream=0 gives
// lobby/12?start=1&length=2.
std::string StreamNameOfSetupPath(const std::string& path);

}  // namespace orvane
