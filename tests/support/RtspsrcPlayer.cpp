/*
 * Runs gst-launch with identity ending the stream after the given number of pictures. Success is
 * judged by the "Got EOS from element" line in standard output, not by the exit code.
 */
#include "support/RtspsrcPlayer.h"

namespace orvane::test {

std::vector<std::string> RtspsrcCommand(const std::string& url, const std::string& protocols,
                                        int pictures) {
  return {"gst-launch-1.0",
          "rtspsrc",
          "location=" + url,
          "protocols=" + protocols,
          "!",
          "decodebin",
          "!",
          "identity",
          "eos-after=" + std::to_string(pictures),
          "!",
          "fakesink"};
}

bool RtspsrcDecoded(const std::string& out) {
  return out.find("Got EOS from element") != std::string::npos;
}

RtspsrcRun PlayWithRtspsrc(const std::string& url, const std::string& protocols, int pictures,
                           std::chrono::milliseconds limit) {
  RtspsrcRun run;
  run.process = Run(RtspsrcCommand(url, protocols, pictures), limit);
  // A run stopped by the time limit counts as not decoded, even if the EOS line was already
  // written.
  run.decoded = !run.process.timedOut && RtspsrcDecoded(run.process.out);
  return run;
}

}  // namespace orvane::test
