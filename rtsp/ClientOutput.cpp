#include "rtsp/ClientOutput.h"

#include "base/Log.h"
#include "rtsp/MessageBytes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvane {

namespace {

// Pieces handed to the socket per call.
constexpr std::size_t kPiecesPerSend = 256;

std::array<std::uint8_t, 4> InterleavedHeader(std::uint8_t channel, std::size_t size) {
  return {'$', channel, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

}  // namespace

// What one Send has to write, in order.
class ClientOutput::Batch {
 public:
  void Own(std::string bytes) { chunks_.emplace_back(std::move(bytes)); }
  // An interleaved packet: its header, then the buffer as it is.
  void Frame(std::uint8_t channel, GstBuffer* buffer) {
    const auto header = InterleavedHeader(channel, gst_buffer_get_size(buffer));
    Own(std::string(header.begin(), header.end()));
    chunks_.emplace_back(buffer, 0);
  }
  // An interleaved packet with `timestamp` in place of its own: the header of our own, the
  // rest as it is.
  void Frame(std::uint8_t channel, GstBuffer* buffer, std::uint32_t timestamp) {
    const auto header = InterleavedHeader(channel, gst_buffer_get_size(buffer));
    std::string head(header.begin(), header.end());
    head.resize(header.size() + 12);
    gst_buffer_extract(buffer, 0, &head[header.size()], 12);
    for (int i = 0; i < 4; ++i) {
      head[header.size() + 4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
    }
    Own(std::move(head));
    chunks_.emplace_back(buffer, 12);
  }
  std::deque<Chunk>& Chunks() { return chunks_; }

 private:
  std::deque<Chunk> chunks_;
};

ClientOutput::ClientOutput(std::unique_ptr<SocketWatch> socket,
                           std::shared_ptr<SocketEvents> events, std::string address,
                           Callbacks callbacks)
    : socket_(std::move(socket)),
      events_(std::move(events)),
      address_(std::move(address)),
      callbacks_(std::move(callbacks)) {}

ClientOutput::~ClientOutput() { Shutdown(); }

void ClientOutput::Shutdown() {
  std::lock_guard<std::mutex> guard(lock_);
  writable_.reset();  // before the socket handle it watches
  socket_.reset();
  unsent_.clear();
  unsentOffset_ = 0;
  unsentBytes_ = 0;
  joins_.clear();
}

std::optional<ClientOutput::Announce> ClientOutput::PrepareJoin(
    std::uint8_t channel, std::vector<RtpPacket> replay, std::shared_ptr<KeyFrameCache> cache) {
  std::lock_guard<std::mutex> guard(lock_);
  // Live packets may have gone out on the channel already: the library starts sending to a
  // client before it answers its PLAY. Players pass over media that comes before the answer
  // they wait for, so the replay still goes right behind the answer.
  if (replay.empty() || !socket_) return std::nullopt;
  Join join;
  join.timestamps = ReplayTimestamps(replay);
  const Announce announce{replay.front().seq, join.timestamps.front()};
  join.replay = std::move(replay);
  join.cache = std::move(cache);
  joins_[channel] = std::move(join);
  replayedTo_.erase(channel);
  return announce;
}

bool ClientOutput::Send(GstRTSPMessage* messages, unsigned count, bool close) {
  // Responses are serialised before the lock: the serialiser has a lock of its own. Most
  // calls carry media packets only, and allocate nothing here.
  std::vector<std::string> serialised;
  for (unsigned i = 0; i < count; ++i) {
    if (gst_rtsp_message_get_type(&messages[i]) != GST_RTSP_MESSAGE_DATA) {
      if (serialised.empty()) serialised.resize(count);
      serialised[i] = MessageBytes(&messages[i]);
      if (serialised[i].empty()) {
        // Its player would wait for it for ever.
        LOG(WARNING) << "client " << address_ << ": an answer could not be written; closing";
        callbacks_.giveUp();
        return false;
      }
    }
  }
  bool ok = false;
  bool overflowed = false;
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_ || !socket_) return false;
    Batch batch;
    for (unsigned i = 0; i < count; ++i) {
      GstRTSPMessage& message = messages[i];
      if (gst_rtsp_message_get_type(&message) == GST_RTSP_MESSAGE_DATA) {
        std::uint8_t channel = 0;
        if (gst_rtsp_message_parse_data(&message, &channel) == GST_RTSP_OK) {
          AddData(batch, channel, message);
        }
      } else {
        batch.Own(std::move(serialised[i]));
        // The PLAY answer a join was prepared for: its replay follows it at once.
        for (auto& [channel, join] : joins_) {
          if (!join.replayed) AddReplay(batch, channel, join);
        }
      }
    }
    if (close) closeWhenSent_ = true;
    ok = WriteLocked(&batch, overflowed);
    closeNow = ok && closeWhenSent_ && unsent_.empty();
    if (closeNow) closeWhenSent_ = false;
  }
  if (overflowed) {
    LOG(WARNING) << "client " << address_ << ": more than " << (kMaxUnsentBytes >> 20)
                 << " MiB sent and not read; closing";
    callbacks_.giveUp();
  } else if (!ok || closeNow) {
    callbacks_.close();
  }
  return ok;
}

void ClientOutput::AddData(Batch& batch, std::uint8_t channel, GstRTSPMessage& message) {
  GstBuffer* body = nullptr;
  if (gst_rtsp_message_get_body_buffer(&message, &body) != GST_RTSP_OK || !body) return;
  std::uint8_t header[12];
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  const bool rtp = gst_buffer_extract(body, 0, header, sizeof header) == sizeof header &&
                   ReadRtpHeader(header, sizeof header, seq, timestamp);
  if (rtp) {
    auto join = joins_.find(channel);
    if (join != joins_.end()) {
      if (!join->second.replayed) AddReplay(batch, channel, join->second);
      AddGap(batch, channel, join->second, seq);
      joins_.erase(join);
    }
    auto replayed = replayedTo_.find(channel);
    if (replayed != replayedTo_.end()) {
      if (!SeqBefore(replayed->second, seq)) return;  // went out with the replay
      replayedTo_.erase(replayed);
    }
  }
  batch.Frame(channel, body);
}

void ClientOutput::AddReplay(Batch& batch, std::uint8_t channel, Join& join) {
  for (std::size_t i = 0; i < join.replay.size(); ++i) {
    GstBuffer* packet = join.replay[i].buffer.get();
    const std::size_t size = gst_buffer_get_size(packet);
    if (size < 12 || size > 0xffff) continue;
    batch.Frame(channel, packet, join.timestamps[i]);
    replayAllowance_ += size + 4;
  }
  join.replayed = true;
}

void ClientOutput::AddGap(Batch& batch, std::uint8_t channel, Join& join, std::uint16_t firstLive) {
  std::uint16_t last = join.replay.back().seq;
  // Packets the stream sent between the snapshot the replay was taken from and this first
  // live one, as they were.
  std::vector<RtpPacket> between;
  if (SeqBefore(last, firstLive) && static_cast<std::uint16_t>(last + 1) != firstLive &&
      join.cache && join.cache->Between(last, firstLive, between)) {
    for (const RtpPacket& packet : between) {
      batch.Frame(channel, packet.buffer.get());
      replayAllowance_ += gst_buffer_get_size(packet.buffer.get()) + 4;
    }
    last = between.back().seq;
  }
  replayedTo_[channel] = last;
}

bool ClientOutput::WriteLocked(Batch* batch, bool& overflowed) {
  overflowed = false;
  if (failed_ || !socket_) return false;
  if (batch) {
    for (Chunk& chunk : batch->Chunks()) {
      if (chunk.size() == 0) continue;
      unsentBytes_ += chunk.size();
      unsent_.push_back(std::move(chunk));
    }
  }
  while (!unsent_.empty()) {
    SocketWatch::Piece pieces[kPiecesPerSend];
    std::size_t count = 0;
    for (std::size_t i = 0; i < unsent_.size() && count < kPiecesPerSend; ++i) {
      const std::size_t skip = i == 0 ? unsentOffset_ : 0;
      pieces[count++] = {unsent_[i].data() + skip, unsent_[i].size() - skip};
    }
    const std::ptrdiff_t sent = socket_->Send(pieces, count);
    if (sent == SocketWatch::kFailed) return FailLocked();
    if (sent <= 0) break;  // the socket takes nothing now
    std::size_t left = static_cast<std::size_t>(sent);
    unsentBytes_ -= left;
    while (left > 0) {
      const std::size_t rest = unsent_.front().size() - unsentOffset_;
      if (left < rest) {
        unsentOffset_ += left;
        break;
      }
      left -= rest;
      unsent_.pop_front();
      unsentOffset_ = 0;
    }
  }
  if (unsentBytes_ > kMaxUnsentBytes + replayAllowance_) {
    overflowed = true;
    return FailLocked();
  }
  if (unsent_.empty()) {
    replayAllowance_ = 0;
    writable_.reset();
  } else if (!writable_) {
    std::weak_ptr<ClientOutput> weak = shared_from_this();
    if (events_) {
      writable_ = socket_->OnWritable(*events_, [weak] {
        if (auto self = weak.lock()) self->Flush();
      });
    }
    // What waits could never be written.
    if (!writable_) return FailLocked();
  }
  return true;
}

bool ClientOutput::FailLocked() {
  failed_ = true;
  unsent_.clear();
  unsentOffset_ = 0;
  unsentBytes_ = 0;
  writable_.reset();
  return false;
}

void ClientOutput::Flush() {
  bool ok = false;
  bool overflowed = false;
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!socket_) return;
    ok = WriteLocked(nullptr, overflowed);
    closeNow = ok && closeWhenSent_ && unsent_.empty();
    if (closeNow) closeWhenSent_ = false;
  }
  if (!ok || closeNow) callbacks_.close();
}

}  // namespace orvane
