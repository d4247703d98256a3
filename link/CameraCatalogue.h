#pragma once
// The catalogue of a server's cameras, written to the log once after the start-up login.

#include "hvapi.h"

#include <cstdint>
#include <string>

namespace orvane {

// One "ID=… Name=… Format=…" line, as ListCameras writes it.
std::string CatalogueLine(std::uint32_t cameraId, const std::string& name, std::int32_t format);

// Service thread, blocking mode, before the connection enters the server table: one INFO
// line per enabled camera that the server knows a format for.
void ListCameras(HVAPI_HANDLE handle);

}  // namespace orvane
