#pragma once
// How long clients that join a camera wait for a picture they can decode: N clients start
// (DESCRIBE, SETUP, PLAY) at random moments spread over a few seconds, and each is timed
// from the PLAY's answer to the first RTP packet of its first key frame.
//
// Threads: the caller's thread starts the clients one after the other at their moments;
// one reading thread ("join-reader") reads every started client (and the clients already
// playing that the case is given) from then on.

#include "Measure.h"
#include "RtspLoad.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::bench {

struct JoinCase {
  std::uint16_t port = 0;
  std::string url;
  int joiners = 1;
  bool udp = false;
  // The start moments are drawn evenly from [0, spread).
  std::chrono::milliseconds spread{3000};
  // Clients already playing the camera (not measured): read along with the joiners so
  // that they keep up. They stay playing.
  std::vector<LoadClient*> playing;
};

struct JoinResult {
  int started = 0;  // clients whose PLAY was answered 200
  int keyed = 0;    // ... of which a key frame reached
  // PLAY's answer -> the first packet of the first key frame, ms, over the keyed clients.
  Percentiles keyMs;
  // How much later than need be, ms: the first packet of the first key frame, after the
  // earliest any client got one or the client's PLAY answer, whichever is later (the key
  // frame had reached the server by then); over the keyed clients.
  Percentiles lateMs;
  // The latest a client began after its drawn moment, ms: the one starting thread was
  // still busy with the clients before it.
  double startLagMs = 0;
  std::string error;  // the first client that could not start, and why
};

// Starts the case's clients, waits (bounded: 5 s after the last PLAY) until a key frame
// has reached each, then tears them down.
JoinResult MeasureJoins(const JoinCase& join);

}  // namespace orvane::bench
