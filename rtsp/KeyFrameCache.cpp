/*
 * Keeps the packets a payloader sends so a joining client can start at a key frame. Watch puts a
 * probe on the payloader's source pad that hands each packet to Add, which reads the RTP header,
 * tests for a key unit, appends under the lock, marks key-frame starts and trims old entries.
 * FromLatestKeyFrame, FrameStartOf and Between copy packets out under the same lock. The free
 * helpers read headers and rewrite timestamps for a replay.
 */
#include "rtsp/KeyFrameCache.h"

#include <algorithm>

namespace orvane {

bool ReadRtpHeader(const std::uint8_t* data, std::size_t size, std::uint16_t& seq,
                   std::uint32_t& timestamp) {
  // Twelve bytes is the fixed header, and the top two bits must hold version 2; contributing
  // sources and extensions are not checked here.
  if (size < 12 || (data[0] >> 6) != 2) return false;
  seq = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  timestamp = static_cast<std::uint32_t>(data[4]) << 24 |
              static_cast<std::uint32_t>(data[5]) << 16 | static_cast<std::uint32_t>(data[6]) << 8 |
              data[7];
  return true;
}

// Example: timestamps A, A, B, C make 3 frames and step = clamp(9000/2, 1, 90) = 90, so C stays C,
// B becomes C-90 and both A packets become C-180. With 201 frames the step is 45; past 9001 frames
// it stays at 1 tick and the spread exceeds 100 ms.
std::vector<std::uint32_t> ReplayTimestamps(const std::vector<RtpPacket>& packets) {
  // 90 kHz ticks: at most 100 ms in all, 1 ms apart when the frames are few.
  constexpr std::uint32_t kSpread = 9000;
  constexpr std::uint32_t kStep = 90;
  std::size_t frames = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // A new frame is counted each time the timestamp differs from the packet before it.
    if (i == 0 || packets[i].timestamp != packets[i - 1].timestamp) ++frames;
  }
  // A single frame gets step 0, so it keeps its own timestamp.
  const std::uint32_t step =
      frames > 1
          ? std::clamp<std::uint32_t>(kSpread / static_cast<std::uint32_t>(frames - 1), 1, kStep)
          : 0;
  std::vector<std::uint32_t> timestamps(packets.size());
  if (packets.empty()) return timestamps;
  const std::uint32_t last = packets.back().timestamp;
  std::size_t frame = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0 && packets[i].timestamp != packets[i - 1].timestamp) ++frame;
    // frames-1-frame is the number of frames after this one; the unsigned subtraction wraps modulo
    // 2^32, as RTP timestamps do.
    timestamps[i] = last - static_cast<std::uint32_t>(frames - 1 - frame) * step;
  }
  return timestamps;
}

std::size_t BytesOf(const std::vector<RtpPacket>& packets) {
  std::size_t bytes = 0;
  for (const RtpPacket& packet : packets) bytes += gst_buffer_get_size(packet.buffer.get());
  return bytes;
}

std::string WithTimestamp(const RtpPacket& packet, std::uint32_t timestamp) {
  const std::size_t size = gst_buffer_get_size(packet.buffer.get());
  std::string bytes(size, '\0');
  gst_buffer_extract(packet.buffer.get(), 0, bytes.data(), size);
  // A packet shorter than the fixed header is copied unchanged.
  if (size >= 12) {
    bytes[4] = static_cast<char>(timestamp >> 24);
    bytes[5] = static_cast<char>(timestamp >> 16);
    bytes[6] = static_cast<char>(timestamp >> 8);
    bytes[7] = static_cast<char>(timestamp);
  }
  return bytes;
}

namespace {

// The payloader's streaming thread.
GstPadProbeReturn OnPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // data is the heap shared_ptr made in Watch, which DeleteHeldCache frees when the probe goes.
  auto& cache = *static_cast<std::shared_ptr<KeyFrameCache>*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    cache->Add(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
      cache->Add(gst_buffer_list_get(list, i));
    }
  }
  // Packets pass on unchanged; the probe only observes.
  return GST_PAD_PROBE_OK;
}

void DeleteHeldCache(gpointer data) { delete static_cast<std::shared_ptr<KeyFrameCache>*>(data); }

}  // namespace

void KeyFrameCache::Watch(const std::shared_ptr<KeyFrameCache>& cache, GstElement* payloader) {
  auto pad = GRef<GstPad>::Adopt(gst_element_get_static_pad(payloader, "src"));
  if (!pad) return;
  // The probe's data owns a copy of the shared pointer, so the cache lives at least as long as the
  // probe.
  gst_pad_add_probe(
      pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      OnPayloaded, new std::shared_ptr<KeyFrameCache>(cache), DeleteHeldCache);
}

void KeyFrameCache::Add(GstBuffer* packet) {
  GstMapInfo map;
  // A packet that cannot be mapped is not kept.
  if (!gst_buffer_map(packet, &map, GST_MAP_READ)) return;
  RtpPacket entry;
  const bool rtp = ReadRtpHeader(map.data, map.size, entry.seq, entry.timestamp);
  const bool key = rtp && HoldsKeyUnit(map.data, map.size);
  const std::size_t size = map.size;
  // The buffer is unmapped before the lock is taken, so the mapping is never held while other
  // threads wait.
  gst_buffer_unmap(packet, &map);
  if (!rtp) return;
  entry.buffer = GRef<GstBuffer>::Ref(packet);

  const auto now = Clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  // Indices count every packet ever added and stay valid across drops, because DropOldest raises
  // firstIndex_.
  const std::uint64_t index = firstIndex_ + entries_.size();
  if (!any_ || entry.timestamp != frameTimestamp_) {
    any_ = true;
    frameTimestamp_ = entry.timestamp;
    frameStart_ = index;
    frameIsKey_ = false;
  }
  entries_.push_back({std::move(entry), now});
  bytes_ += size;
  // Only the first key unit of a frame marks it, and only if the frame's first packet is still
  // held. Example: a frame whose third packet first holds the key unit gets its first packet
  // marked, so a replay starts at the frame's start.
  if (key && !frameIsKey_ && frameStart_ >= firstIndex_) {
    frameIsKey_ = true;
    entries_[frameStart_ - firstIndex_].packet.keyStart = true;
    ++keyStarts_;
    // Keep the frames since this key frame, and the last second besides: a client whose
    // answer went out a moment ago is sent the packets since its replay, which may be the
    // end of the key frame interval before (and with a key frame in every frame, as Motion
    // JPEG has, one key frame is 40 ms).
    while (keyStarts_ > 1 && now - entries_.front().added > Clock::duration(kMinKept)) {
      DropOldest();
      while (!entries_.empty() && !entries_.front().packet.keyStart) DropOldest();
    }
  }
  // These bounds apply even to the latest key frame, which can leave FromLatestKeyFrame empty.
  while (!entries_.empty() &&
         (bytes_ > kMaxBytes || now - entries_.front().added > Clock::duration(kMaxAge))) {
    DropOldest();
  }
}

bool KeyFrameCache::HoldsKeyUnit(const std::uint8_t* packet, std::size_t size) const {
  // The payload follows the fixed header, the contributing sources and any extension.
  std::size_t offset = 12 + 4u * (packet[0] & 0x0f);
  // The extension header is 4 bytes plus its length in 32-bit words, read from bytes 2 and 3 of
  // that header.
  if ((packet[0] & 0x10) && offset + 4 <= size) {
    offset += 4 + 4u * (static_cast<std::size_t>(packet[offset + 2]) << 8 | packet[offset + 3]);
  }
  if (offset >= size) return false;
  const std::uint8_t* p = packet + offset;
  const std::size_t n = size - offset;
  // Walks 16-bit size-prefixed units from `first`. Example: a STAP-A [24][00 05][5 bytes] tests
  // the 5 bytes at p+3, then moves on to offset 8. A zero size or an overrunning unit ends the
  // walk.
  const auto aggregated = [&](std::size_t first) {
    for (std::size_t at = first; at + 2 < n;) {
      const std::size_t unit = static_cast<std::size_t>(p[at]) << 8 | p[at + 1];
      if (unit == 0 || at + 2 + unit > n) break;
      if (codec_.isKeyUnit(p + at + 2, unit)) return true;
      at += 2 + unit;
    }
    return false;
  };
  switch (codec_.format) {
    case H264: {  // RFC 6184: STAP-A 24, FU-A 28
      const unsigned type = p[0] & 0x1f;
      if (type == 24) return aggregated(1);
      if (type == 28) {
        // Only the fragment carrying the start bit holds the unit's start.
        if (n < 2 || !(p[1] & 0x80)) return false;
        // Rebuilds the fragmented unit's header from the indicator's F and NRI bits and the FU
        // header's type. Example: 0x7C, 0x85 gives 0x65.
        const std::uint8_t header = static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
        return codec_.isKeyUnit(&header, 1);
      }
      return codec_.isKeyUnit(p, n);
    }
    case H265: {  // RFC 7798: aggregation 48, fragmentation 49
      // Two header bytes plus the FU header are needed before any field is read.
      if (n < 3) return false;
      const unsigned type = (p[0] >> 1) & 0x3f;
      if (type == 48) return aggregated(2);
      if (type == 49) {
        if (!(p[2] & 0x80)) return false;
        const std::uint8_t header[2] = {
            static_cast<std::uint8_t>((p[0] & 0x81) | ((p[2] & 0x3f) << 1)), p[1]};
        return codec_.isKeyUnit(header, 2);
      }
      return codec_.isKeyUnit(p, n);
    }
    default:
      return codec_.isKeyUnit(p, n);
  }
}

// Callers hold the lock and the deque is not empty; this keeps bytes_, keyStarts_ and firstIndex_
// in step with entries_.
void KeyFrameCache::DropOldest() {
  const Entry& oldest = entries_.front();
  bytes_ -= gst_buffer_get_size(oldest.packet.buffer.get());
  if (oldest.packet.keyStart) --keyStarts_;
  entries_.pop_front();
  ++firstIndex_;
}

std::vector<RtpPacket> KeyFrameCache::FromLatestKeyFrame() const {
  std::lock_guard<std::mutex> guard(lock_);
  auto key = std::find_if(entries_.rbegin(), entries_.rend(),
                          [](const Entry& e) { return e.packet.keyStart; });
  std::vector<RtpPacket> out;
  if (key == entries_.rend()) return out;
  // prev(key.base()) is the forward iterator to the same entry the reverse iterator found.
  for (auto it = std::prev(key.base()); it != entries_.end(); ++it) out.push_back(it->packet);
  return out;
}

std::optional<KeyFrameCache::FrameStart> KeyFrameCache::FrameStartOf(std::uint16_t seq) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The newest match wins when a sequence number has wrapped and appears twice.
  auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                         [&](const Entry& e) { return e.packet.seq == seq; });
  if (it == entries_.rend()) return std::nullopt;
  const std::uint32_t timestamp = it->packet.timestamp;
  FrameStart start;
  // Walks back through the packets sharing the timestamp. start.seq ends at the earliest of them,
  // and key is set if any of them starts a key frame.
  for (; it != entries_.rend() && it->packet.timestamp == timestamp; ++it) {
    start.seq = it->packet.seq;
    start.key = start.key || it->packet.keyStart;
  }
  return start;
}

bool KeyFrameCache::Between(std::uint16_t after, std::uint16_t before,
                            std::vector<RtpPacket>& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint16_t expected = static_cast<std::uint16_t>(after + 1);
  for (const Entry& e : entries_) {
    // SeqBefore handles wrap-around: after 65535 and before 1 takes only 0.
    if (!SeqBefore(after, e.packet.seq)) continue;
    if (!SeqBefore(e.packet.seq, before)) break;
    // A gap returns false, though out may already hold packets.
    if (e.packet.seq != expected) return false;
    out.push_back(e.packet);
    ++expected;
  }
  // Example: after 10, before 13 needs 11 and 12. When after+1 equals before, the result is true
  // with nothing added. When nothing matches, expected stays at after+1 and the result is false.
  return expected == before;
}

}  // namespace orvane
