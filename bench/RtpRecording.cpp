/*
 * RecordRtp plays a camera through a LoadClient whose packet tap copies every RTP packet. Copying
 * starts after the first marked packet and stops after the requested number of whole frames, so
 * the recording holds only complete frames. SaveRecording writes the description and packets in
 * the layout kMagic's comment gives; LoadRecording parses it back, rejecting a file that is
 * truncated, has trailing bytes or holds no packet.
 */
#include "RtpRecording.h"

#include "RtspLoad.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvane::bench {

namespace {

// The file: this line, the description's length in bytes on a line of its own, the
// description, then every packet as a 16-bit big-endian length and its bytes.
constexpr char kMagic[] = "orvane-rtp-recording 1\n";

// The marker bit is the top bit of the second header byte; anything shorter than the 12-byte RTP
// header never counts as marked.
bool Marked(const std::string& packet) {
  return packet.size() >= 12 && (static_cast<std::uint8_t>(packet[1]) & 0x80) != 0;
}

}  // namespace

bool RecordRtp(std::uint16_t port, const std::string& url, std::size_t frames,
               std::chrono::seconds limit, RtpRecording& recording, std::string& error) {
  recording = RtpRecording{};
  LoadClient client(port, url, false);
  // The packets before the first marker belong to a frame begun before the PLAY.
  bool aligned = false;
  std::size_t whole = 0;
  client.SetPacketTap([&](const std::uint8_t* packet, std::size_t size) {
    // Once enough frames are kept, later packets are ignored while the client reads on until
    // ReadUntil sees the count.
    if (whole >= frames) return;
    const std::string bytes(reinterpret_cast<const char*>(packet), size);
    if (!aligned) {
      // The marked packet ends the partial frame, so it is dropped too; keeping starts with the
      // next packet.
      aligned = Marked(bytes);
      return;
    }
    recording.packets.push_back(bytes);
    if (Marked(bytes)) ++whole;
  });
  if (!client.Start(error)) return false;
  recording.description = client.Description();
  // ReadUntil returns false only when the connection closed; a timeout returns true and shows up
  // as a short frame count.
  if (!client.ReadUntil([&] { return whole >= frames; }, limit))
    error = "the server closed the connection";
  client.Teardown();
  if (whole < frames && error.empty())
    error = std::to_string(whole) + " of " + std::to_string(frames) + " frames in " +
            std::to_string(limit.count()) + " s";
  // whole cannot pass frames, because the tap stops counting at frames.
  return whole == frames;
}

bool SaveRecording(const RtpRecording& recording, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << kMagic << recording.description.size() << '\n' << recording.description;
  for (const std::string& packet : recording.packets) {
    // A length must fit the 16-bit prefix; a larger packet stops the write and leaves a partial
    // file.
    if (packet.size() > 0xffff) return false;
    const char length[2] = {static_cast<char>(packet.size() >> 8),
                            static_cast<char>(packet.size() & 0xff)};
    out.write(length, 2);
    out.write(packet.data(), static_cast<std::streamsize>(packet.size()));
  }
  out.flush();
  return out.good();
}

bool LoadRecording(const std::string& path, RtpRecording& recording) {
  recording = RtpRecording{};
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string magic = kMagic;
  if (text.compare(0, magic.size(), magic) != 0) return false;
  std::size_t at = magic.size();
  const std::size_t lineEnd = text.find('\n', at);
  if (lineEnd == std::string::npos) return false;
  // strtoul stops at the newline, so only the length line is read.
  const std::size_t described = std::strtoul(text.c_str() + at, nullptr, 10);
  at = lineEnd + 1;
  // lineEnd lies inside text, so at is at most text.size() and the subtraction cannot wrap.
  if (text.size() - at < described) return false;
  recording.description = text.substr(at, described);
  at += described;
  // A single trailing byte ends the loop with at short of the end, and the file is rejected.
  while (text.size() - at >= 2) {
    const std::size_t length =
        (static_cast<std::uint8_t>(text[at]) << 8) | static_cast<std::uint8_t>(text[at + 1]);
    at += 2;
    if (text.size() - at < length) return false;
    recording.packets.push_back(text.substr(at, length));
    at += length;
  }
  return at == text.size() && !recording.packets.empty();
}

}  // namespace orvane::bench
