#pragma once
// RTP packets of one camera as our server sent them, recorded once by a client of the
// benchmark so that a bare sender can send the very same packets: the session description
// and whole frames of packets, saved to a file and read back by the sender's process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::bench {

struct RtpRecording {
  std::string description;  // the SDP of the DESCRIBE's answer
  // Whole frames, in order: the packets of one RTP timestamp up to the marker bit, each
  // with its RTP header.
  std::vector<std::string> packets;
};

// Plays `url` over TCP (interleaved) and keeps `frames` whole frames from the first frame
// that begins after the PLAY: a whole loop of the camera's clip, when `frames` is its
// length, so that sending them over and over is the camera's stream again. False, and why
// in `error`, when the stream could not be played or the frames did not come within
// `limit`.
bool RecordRtp(std::uint16_t port, const std::string& url, std::size_t frames,
               std::chrono::seconds limit, RtpRecording& recording, std::string& error);

// The recording as a file of its own; false when it could not be written or read.
bool SaveRecording(const RtpRecording& recording, const std::string& path);
bool LoadRecording(const std::string& path, RtpRecording& recording);

}  // namespace orvane::bench
