#include "sim/MediaIndex.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

namespace halvyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One unit between two start codes: `begin` is where its start code begins (3 or 4
// bytes), `payload` the byte after the start code, `end` where the next unit's start
// code begins.
struct Unit {
  std::size_t begin;
  std::size_t payload;
  std::size_t end;
};

// Finds every 00 00 01 start code. With `fourByte` (NAL unit streams) a zero right before
// one makes it a 4-byte start code; further zeros stay with the previous unit as
// trailing bytes. MPEG-4 Part 2 start codes are always 3 bytes: the byte before one is
// the previous unit's, even a zero (the video object start code 00 00 01 00).
std::vector<Unit> SplitStartCodes(const Bytes& b, bool fourByte) {
  std::vector<Unit> units;
  const std::size_t n = b.size();
  std::size_t i = 2;  // index of the candidate 01 byte
  while (i < n) {
    const void* one = std::memchr(b.data() + i, 1, n - i);
    if (one == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - b.data());
    if (b[i - 1] == 0 && b[i - 2] == 0) {
      const std::size_t code = i - 2;
      const std::size_t begin = (fourByte && code > 0 && b[code - 1] == 0) ? code - 1 : code;
      if (!units.empty()) units.back().end = begin;
      units.push_back(Unit{begin, i + 1, n});
      i += 3;
    } else {
      ++i;
    }
  }
  return units;
}

Bytes Slice(const Bytes& b, std::size_t begin, std::size_t end) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(begin),
               b.begin() + static_cast<std::ptrdiff_t>(end));
}

// Codec rules for cutting a NAL unit stream into access units. A camera sends a picture
// as many slices (one per macroblock row is common), often behind an access unit
// delimiter and SEI: all of it is one frame.
struct NalRules {
  std::size_t headerSize;
  int (*type)(std::uint8_t first);
  bool (*isVcl)(int type);
  // A VCL unit whose first bit after the header tells whether it is a picture's first
  // slice: first_mb_in_slice == 0 (H.264, an ue(v) coded 0 is the single bit 1) or
  // first_slice_segment_in_pic_flag (H.265). H.264 data partitions B and C start with
  // slice_id instead and always belong to the picture of their partition A.
  bool (*hasFirstSliceBit)(int type);
  bool (*startsAccessUnit)(int type);  // a non-VCL unit that opens the next access unit
  bool (*isKey)(int type);
  int delimiter;                   // access unit delimiter: first in its access unit
  std::vector<int> parameterSets;  // the types a key frame must carry, in order
};

const NalRules kH264{
    1,
    [](std::uint8_t h) { return h & 0x1f; },
    [](int t) { return t >= 1 && t <= 5; },
    [](int t) { return t == 1 || t == 2 || t == 5; },
    [](int t) { return t == 6 || t == 7 || t == 8 || t == 9 || (t >= 14 && t <= 18); },
    [](int t) { return t == 5; },
    9,
    {7, 8}};

// Suffix SEI (40) and the end of sequence / bitstream / filler units (36-38) follow the
// slices of their own access unit.
const NalRules kH265{2,
                     [](std::uint8_t h) { return (h >> 1) & 0x3f; },
                     [](int t) { return t >= 0 && t <= 31; },
                     [](int t) { return t >= 0 && t <= 31; },
                     [](int t) {
                       return (t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) ||
                              (t >= 48 && t <= 55);
                     },
                     [](int t) { return t >= 16 && t <= 23; },
                     35,
                     {32, 33, 34}};

bool IndexNal(const NalRules& rules, const Bytes& b, MediaClip& clip, std::string& error) {
  const std::vector<Unit> units = SplitStartCodes(b, true);
  // The latest unit of each parameter set type, start code included.
  std::vector<Bytes> latest(rules.parameterSets.size());

  struct Part {
    std::size_t begin, end;
    int type;  // -1: an empty unit
  };
  struct AccessUnit {
    std::vector<Part> parts;
    bool hasVcl = false, key = false;
    std::vector<bool> hasParameterSet;
  };
  AccessUnit au;
  bool open = false;

  auto isParameterSet = [&](int type) {
    return std::find(rules.parameterSets.begin(), rules.parameterSets.end(), type) !=
           rules.parameterSets.end();
  };

  auto finish = [&]() {
    if (!open || !au.hasVcl) return;
    Bytes frame;
    const bool complete = std::find(au.hasParameterSet.begin(), au.hasParameterSet.end(), false) ==
                          au.hasParameterSet.end();
    if (au.key && !complete) {
      // A key frame without its parameter sets would leave a new viewer stuck until the
      // encoder repeats them; give it the latest ones, as cameras do: after the access
      // unit delimiter, which must stay first, and in their order.
      std::size_t i = 0;
      if (au.parts[0].type == rules.delimiter) {
        frame.insert(frame.end(), b.begin() + static_cast<std::ptrdiff_t>(au.parts[0].begin),
                     b.begin() + static_cast<std::ptrdiff_t>(au.parts[0].end));
        i = 1;
      }
      for (const Bytes& ps : latest) frame.insert(frame.end(), ps.begin(), ps.end());
      for (; i < au.parts.size(); ++i) {
        const Part& part = au.parts[i];
        if (isParameterSet(part.type)) continue;  // already in front, the latest being its own
        frame.insert(frame.end(), b.begin() + static_cast<std::ptrdiff_t>(part.begin),
                     b.begin() + static_cast<std::ptrdiff_t>(part.end));
      }
    } else {
      frame.assign(b.begin() + static_cast<std::ptrdiff_t>(au.parts.front().begin),
                   b.begin() + static_cast<std::ptrdiff_t>(au.parts.back().end));
    }
    clip.frames.push_back(std::move(frame));
    clip.keyFrames.push_back(au.key);
  };

  for (const Unit& u : units) {
    if (u.payload + rules.headerSize > u.end) {  // empty unit: kept where it is
      if (open) au.parts.push_back(Part{u.begin, u.end, -1});
      continue;
    }
    const int type = rules.type(b[u.payload]);
    const bool vcl = rules.isVcl(type);
    bool newAu = false;
    if (open && au.hasVcl) {
      if (vcl) {
        const std::size_t at = u.payload + rules.headerSize;
        newAu = rules.hasFirstSliceBit(type) && at < u.end && (b[at] & 0x80) != 0;
      } else {
        newAu = rules.startsAccessUnit(type);
      }
    }
    if (!open || newAu) {
      finish();
      au = AccessUnit{};
      au.hasParameterSet.assign(rules.parameterSets.size(), false);
      open = true;
    }
    au.parts.push_back(Part{u.begin, u.end, type});
    au.hasVcl = au.hasVcl || vcl;
    au.key = au.key || rules.isKey(type);
    for (std::size_t i = 0; i < rules.parameterSets.size(); ++i) {
      if (rules.parameterSets[i] == type) {
        au.hasParameterSet[i] = true;
        latest[i] = Slice(b, u.begin, u.end);
      }
    }
  }
  finish();
  if (clip.frames.empty()) {
    error = "no access unit found";
    return false;
  }
  for (const Bytes& ps : latest) {
    if (ps.empty()) {
      error = "parameter sets missing";
      return false;
    }
  }
  return true;
}

bool IndexMpeg4(const Bytes& b, MediaClip& clip, std::string& error) {
  static const std::uint8_t kVideoObject[] = {0, 0, 1, 1};
  Bytes vol;
  for (const Unit& u : SplitStartCodes(b, false)) {
    if (u.payload >= u.end) continue;
    const std::uint8_t code = b[u.payload];
    if (code >= 0x20 && code <= 0x2f) {
      vol = Slice(b, u.begin, u.end);
    } else if (code == 0xb6) {
      if (u.payload + 1 >= u.end) continue;
      const bool key = (b[u.payload + 1] >> 6) == 0;  // vop_coding_type I
      Bytes frame;
      if (key) {
        if (vol.empty()) continue;  // nothing decodable before the first configuration
        frame.assign(std::begin(kVideoObject), std::end(kVideoObject));
        frame.insert(frame.end(), vol.begin(), vol.end());
      } else if (clip.frames.empty()) {
        continue;
      }
      frame.insert(frame.end(), b.begin() + static_cast<std::ptrdiff_t>(u.begin),
                   b.begin() + static_cast<std::ptrdiff_t>(u.end));
      clip.frames.push_back(std::move(frame));
      clip.keyFrames.push_back(key);
    }
    // Visual object sequence (B0/B1), visual object (B5), user data (B2), GOV (B3) and the
    // video object start code itself (00-1F) are dropped: the configuration is rebuilt
    // as 00 00 01 01 + VOL in front of each I-VOP.
  }
  if (clip.frames.empty()) {
    error = "no VOP after a VOL header found";
    return false;
  }
  return true;
}

// The end of the JPEG file starting at `at` (just past its EOI), or 0 when it is cut short.
std::size_t JpegEnd(const Bytes& b, std::size_t at) {
  const std::size_t n = b.size();
  std::size_t i = at + 2;  // past SOI
  while (i + 1 < n) {
    if (b[i] != 0xff) return 0;
    std::uint8_t marker = b[i + 1];
    if (marker == 0xff) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (marker == 0xd9) return i;                                        // EOI
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;  // no length
    if (i + 2 > n) return 0;
    const std::size_t length = (std::size_t{b[i]} << 8) | b[i + 1];
    if (length < 2) return 0;
    i += length;
    if (marker == 0xda) {
      // Entropy-coded data runs to the next marker that is neither a stuffed zero nor a
      // restart marker.
      while (i + 1 < n) {
        if (b[i] == 0xff && b[i + 1] != 0x00 && b[i + 1] != 0xff &&
            !(b[i + 1] >= 0xd0 && b[i + 1] <= 0xd7)) {
          break;
        }
        ++i;
      }
    }
  }
  return 0;
}

bool IndexJpeg(const Bytes& b, MediaClip& clip, std::string& error) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i + 1 < n) {
    if (b[i] == 0xff && b[i + 1] == 0xd8) {
      const std::size_t end = JpegEnd(b, i);
      if (end == 0) break;
      clip.frames.push_back(Slice(b, i, end));
      clip.keyFrames.push_back(true);
      i = end;
    } else {
      ++i;
    }
  }
  if (clip.frames.empty()) {
    error = "no complete JPEG image found";
    return false;
  }
  return true;
}

std::string LowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

bool MediaKindOf(const std::string& path, std::int32_t formatCode, MediaKind& kind) {
  const std::string ext = LowerExtension(path);
  if (ext == "264" || ext == "h264") {
    kind = MediaKind::H264;
  } else if (ext == "265" || ext == "h265" || ext == "hevc") {
    kind = MediaKind::H265;
  } else if (ext == "m4v" || ext == "mpeg4" || ext == "cmp") {
    kind = MediaKind::Mpeg4;
  } else if (ext == "mjpeg" || ext == "mjpg" || ext == "jpg" || ext == "jpeg") {
    kind = MediaKind::Jpeg;
  } else if (formatCode == 5) {
    kind = MediaKind::H264;
  } else if (formatCode == 6) {
    kind = MediaKind::H265;
  } else if (formatCode == 4) {
    kind = MediaKind::Mpeg4;
  } else if (formatCode == 0) {
    kind = MediaKind::Jpeg;
  } else {
    return false;
  }
  return true;
}

bool IndexMedia(MediaKind kind, const Bytes& bytes, MediaClip& clip, std::string& error) {
  clip = MediaClip{};
  switch (kind) {
    case MediaKind::H264:
      return IndexNal(kH264, bytes, clip, error);
    case MediaKind::H265:
      return IndexNal(kH265, bytes, clip, error);
    case MediaKind::Mpeg4:
      return IndexMpeg4(bytes, clip, error);
    case MediaKind::Jpeg:
      return IndexJpeg(bytes, clip, error);
  }
  error = "unknown media kind";
  return false;
}

bool IndexMediaFile(MediaKind kind, const std::string& path, MediaClip& clip, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  Bytes bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size < 0 || !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    error = "cannot read " + path;
    return false;
  }
  if (!IndexMedia(kind, bytes, clip, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace halvyn
