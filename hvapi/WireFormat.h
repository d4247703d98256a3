#pragma once
// The stand-in's wire format (hvapi/PROTOCOL.md): length-prefixed binary messages over one
// TCP connection, all integers big-endian. Header-only so that the simulated server
// (sim/) speaks exactly what the client library parses, without linking to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hvapi::wire {

constexpr std::uint16_t kProtocolVersion = 1;
constexpr std::size_t kHeaderSize = 8;                 // u32 body length, u16 type, u16 zero
constexpr std::uint32_t kMaxBody = 32u * 1024 * 1024;  // larger: protocol error

enum MessageType : std::uint16_t {
  // server -> client
  kHello = 0x0001,        // u16 version, u16 zero, server name
  kLoginResult = 0x0002,  // u32 status
  kCatalogue = 0x0003,    // u32 count, count x camera entry
  kFrame = 0x0004,        // u32 camera id, u32 flags, u64 capture time (us), frame bytes
  kPong = 0x0005,         // u32 sequence, echoed
  // client -> server
  kLogin = 0x0101,        // u16 length + user name, u16 length + password
  kSubscribe = 0x0102,    // u32 camera id
  kUnsubscribe = 0x0103,  // u32 camera id
  kPing = 0x0104          // u32 sequence
};

enum LoginStatus : std::uint32_t {
  kLoginAccepted = 0,
  kLoginBadCredentials = 1,
  kLoginRefused = 2,  // the server takes no logins at the moment
  kLoginMalformed = 3
};

constexpr std::uint32_t kFrameKey = 1;  // flag: a key frame
constexpr std::size_t kFrameHeaderSize = 16;

struct CameraEntry {
  std::uint32_t id = 0;
  std::int32_t format = -1;
  std::int32_t quality = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool enabled = false;
  std::string name;  // at most 65535 bytes on the wire
};

// --- writing

inline void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void PutString16(std::vector<std::uint8_t>& out, const std::string& s) {
  const std::size_t n = s.size() > 0xffff ? 0xffff : s.size();
  PutU16(out, static_cast<std::uint16_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Appends a header for a body of `bodySize` bytes.
inline void PutHeader(std::vector<std::uint8_t>& out, std::uint16_t type, std::size_t bodySize) {
  PutU32(out, static_cast<std::uint32_t>(bodySize));
  PutU16(out, type);
  PutU16(out, 0);
}

// A whole message: header and body.
inline std::vector<std::uint8_t> Message(std::uint16_t type,
                                         const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  PutHeader(out, type, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<std::uint8_t> CatalogueBody(const std::vector<CameraEntry>& cameras) {
  std::vector<std::uint8_t> body;
  PutU32(body, static_cast<std::uint32_t>(cameras.size()));
  for (const CameraEntry& c : cameras) {
    PutU32(body, c.id);
    PutU32(body, static_cast<std::uint32_t>(c.format));
    PutU32(body, static_cast<std::uint32_t>(c.quality));
    PutU32(body, static_cast<std::uint32_t>(c.width));
    PutU32(body, static_cast<std::uint32_t>(c.height));
    body.push_back(c.enabled ? 1 : 0);
    body.push_back(0);
    PutString16(body, c.name);
  }
  return body;
}

// --- reading: a cursor over one body that turns every overrun into a failed read.

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool U8(std::uint8_t& v) {
    if (Left() < 1) return Fail();
    v = *p_++;
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (Left() < 2) return Fail();
    v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (Left() < 4) return Fail();
    v = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) | (std::uint32_t{p_[2]} << 8) |
        p_[3];
    p_ += 4;
    return true;
  }
  bool I32(std::int32_t& v) {
    std::uint32_t u = 0;
    if (!U32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (!U32(hi) || !U32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool String16(std::string& s) {
    std::uint16_t n = 0;
    if (!U16(n)) return false;
    if (Left() < n) return Fail();
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  const std::uint8_t* Position() const { return p_; }
  std::size_t Left() const { return ok_ ? static_cast<std::size_t>(end_ - p_) : 0; }
  bool Ok() const { return ok_; }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

inline bool ParseCatalogue(const std::uint8_t* data, std::size_t size,
                           std::vector<CameraEntry>& cameras) {
  Reader r(data, size);
  std::uint32_t count = 0;
  if (!r.U32(count)) return false;
  cameras.clear();
  // Every entry takes at least 24 bytes: a count that cannot fit is a lie, not a reason
  // to reserve gigabytes.
  if (count > r.Left() / 24) return false;
  cameras.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    CameraEntry c;
    std::uint8_t enabled = 0, zero = 0;
    if (!r.U32(c.id) || !r.I32(c.format) || !r.I32(c.quality) || !r.I32(c.width) ||
        !r.I32(c.height) || !r.U8(enabled) || !r.U8(zero) || !r.String16(c.name)) {
      return false;
    }
    c.enabled = enabled != 0;
    cameras.push_back(std::move(c));
  }
  return true;
}

// Header fields of a message whose first kHeaderSize bytes are at `p`.
inline std::uint32_t HeaderBodySize(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline std::uint16_t HeaderType(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[4] << 8) | p[5]);
}

}  // namespace hvapi::wire
