#!/usr/bin/env bash
# Generates the camera clips that halvyn-sim serves, into the folder given as $1.
#
#   scripts/make-sample-media.sh <output folder> [--bench]
#
# The four sample cameras (10 s of ffmpeg's moving test pattern each, no B-frames, a key
# frame every second with the parameter sets repeated):
#   h264.264     H.264 1280x720 25 fps, Annex-B, SPS/PPS before every IDR
#   h265.265     H.265 1280x720 25 fps, Annex-B, VPS/SPS/PPS before every IRAP
#   mpeg4.m4v    MPEG-4 Part 2 simple profile 640x480 25 fps, VOL before every I-VOP
#   mjpeg.mjpeg  Motion JPEG 640x480 15 fps, baseline, standard Huffman tables
#
# Camera profiles, shaped like what IP cameras send where they differ from the samples
# (short loops, since what matters is the shape of each frame, not the length):
#   h264-1080p-68slices.264   H.264 1920x1080 25 fps, one slice per macroblock row (68)
#   h265-1080p-8slices.265    H.265 1920x1080 25 fps, 8 slices per picture
#   h264-gop10s.264           H.264 640x360 15 fps, a 10 s loop with one key frame
#   h265-gop10s.265           H.265 640x360 15 fps, a 10 s loop with one key frame
#   h264-gop30s.264           H.264 640x360 15 fps, a 30 s loop with one key frame
#   h264-aud-sei.264          H.264 1280x720 25 fps, AUD + picture timing SEI in every
#                             frame, buffering period SEI in every key frame
#   h264-1080p-bigkey.264     H.264 1920x1080 25 fps, detailed (noisy) picture at a high
#                             bit rate: key frames above 1 MB
#   mjpeg-1080p-420.mjpeg           Motion JPEG 1920x1080 10 fps, 4:2:0 (H2V2)
#   mjpeg-1080p-422.mjpeg           Motion JPEG 1920x1080 10 fps, 4:2:2 (H2V1)
#   mjpeg-1080p-420-restart.mjpeg   as 4:2:0, restart marker after every MCU row
#   mjpeg-1080p-422-restart.mjpeg   as 4:2:2, restart marker every 64 MCUs
#   mjpeg-2592x1944-420.mjpeg       Motion JPEG 2592x1944 5 fps, 4:2:0
#   mjpeg-2592x1944-422.mjpeg       Motion JPEG 2592x1944 5 fps, 4:2:2
#   mjpeg-1080p-444.mjpeg           Motion JPEG 1920x1080 10 fps, 4:4:4 (H1V1)
# The JPEG profiles are written by cjpeg, frame by frame from pictures ffmpeg renders:
# ffmpeg's encoder codes 4:2:2 and 4:4:4 with sampling factors no camera uses (luma 2x2
# with chroma 1x2, all 1x2), and writes restart markers only as a side effect of slice
# threading, one interval per MCU row, with no setting of its own.
#
# With --bench (or ORVANE_BENCH_MEDIA=1 in the environment) also:
#   h264-2160p-135slices.264  H.264 3840x2160 25 fps, 10 s, one slice per macroblock row
#                             (135); too slow and too big for every build, made for the
#                             benchmark only.
#
# A clip that already exists is kept, so a rebuild does not pay for the encoding again.
# Needs Debian's ffmpeg (libx264, libx265) and libjpeg-turbo-progs (cjpeg).
set -euo pipefail

usage() {
  echo "usage: $0 <output folder> [--bench]" >&2
  exit 2
}
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
out=$1
bench=${ORVANE_BENCH_MEDIA:-0}
if [ $# -eq 2 ]; then
  if [ "$2" != "--bench" ]; then usage; fi
  bench=1
fi
mkdir -p "$out"

for tool in ffmpeg cjpeg; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "make-sample-media: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

seconds=10

# Written to a temporary name first so that an interrupted run never leaves a truncated
# clip that later runs would keep.
publish() {
  local tmp=$1 file=$2
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "make-sample-media: $file came out empty" >&2
    exit 1
  fi
  mv -f "$tmp" "$out/$file"
}

# encode <file> <ffmpeg arguments...>
encode() {
  local file=$1
  shift
  if [ -s "$out/$file" ]; then
    return 0
  fi
  local tmp="$out/.$file.tmp"
  if ! ffmpeg -nostdin -hide_banner -loglevel error -y "$@" "$tmp"; then
    rm -f "$tmp"
    echo "make-sample-media: encoding $file failed" >&2
    exit 1
  fi
  publish "$tmp" "$file"
}

# jpeg <file> <width>x<height> <fps> <seconds> <cjpeg options...>: ffmpeg renders the
# pictures, cjpeg compresses each, the files are joined into one Motion JPEG stream.
jpeg() {
  local file=$1 size=$2 rate=$3 length=$4
  shift 4
  if [ -s "$out/$file" ]; then
    return 0
  fi
  local work="$out/.$file.frames"
  rm -rf "$work"
  mkdir -p "$work"
  if ! ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=$size:rate=$rate:duration=$length" \
    -f image2 -c:v ppm "$work/%04d.ppm"; then
    rm -rf "$work"
    echo "make-sample-media: rendering $file failed" >&2
    exit 1
  fi
  local picture
  for picture in "$work"/*.ppm; do
    # Baseline with the standard Huffman tables (no -optimize), as cameras send it.
    if ! cjpeg -quality 75 -baseline "$@" "$picture" >>"$work/clip"; then
      rm -rf "$work"
      echo "make-sample-media: compressing $file failed" >&2
      exit 1
    fi
    rm -f "$picture"
  done
  publish "$work/clip" "$file"
  rm -rf "$work"
}

# --- the four sample cameras

# libx264 writes SPS/PPS in-band before every IDR when the output has no global header.
encode h264.264 \
  -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=$seconds" \
  -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
  -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -crf 30 -f h264

encode h265.265 \
  -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=$seconds" \
  -c:v libx265 -preset fast -pix_fmt yuv420p -crf 32 \
  -x265-params "log-level=error:keyint=25:min-keyint=25:scenecut=0:bframes=0:repeat-headers=1:open-gop=0:info=0" \
  -f hevc

# The mpeg4 encoder repeats its visual object sequence, visual object and VOL headers
# before every I-VOP; the simulator's indexer reshapes them as cameras send them.
encode mpeg4.m4v \
  -f lavfi -i "testsrc2=size=640x480:rate=25:duration=$seconds" \
  -c:v mpeg4 -profile:v 0 -level 3 -bf 0 -g 25 -qscale:v 7 -f m4v

# Frame threading only: with slice threads the encoder would add restart markers.
encode mjpeg.mjpeg \
  -f lavfi -i "testsrc2=size=640x480:rate=15:duration=$seconds" \
  -pix_fmt yuvj420p -c:v mjpeg -huffman default -qscale:v 7 -thread_type frame -f mjpeg

# --- camera profiles

# One slice per macroblock row: 1080 lines are 68 rows of 16 (the last one padded).
encode h264-1080p-68slices.264 \
  -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=4" \
  -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
  -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -crf 28 -x264-params "slices=68" -f h264

encode h265-1080p-8slices.265 \
  -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=4" \
  -c:v libx265 -preset ultrafast -pix_fmt yuv420p -crf 30 \
  -x265-params "log-level=error:keyint=25:min-keyint=25:scenecut=0:bframes=0:repeat-headers=1:open-gop=0:info=0:slices=8" \
  -f hevc

# Long key-frame intervals: the clip loops, so a clip of N seconds with a single key
# frame at its start gives a key frame every N seconds.
encode h264-gop10s.264 \
  -f lavfi -i "testsrc2=size=640x360:rate=15:duration=10" \
  -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
  -bf 0 -g 150 -keyint_min 150 -sc_threshold 0 -crf 28 -f h264

encode h265-gop10s.265 \
  -f lavfi -i "testsrc2=size=640x360:rate=15:duration=10" \
  -c:v libx265 -preset ultrafast -pix_fmt yuv420p -crf 30 \
  -x265-params "log-level=error:keyint=150:min-keyint=150:scenecut=0:bframes=0:repeat-headers=1:open-gop=0:info=0" \
  -f hevc

encode h264-gop30s.264 \
  -f lavfi -i "testsrc2=size=640x360:rate=15:duration=30" \
  -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
  -bf 0 -g 450 -keyint_min 450 -sc_threshold 0 -crf 28 -f h264

# aud=1 puts an access unit delimiter first in every frame; pic-struct=1 adds a picture
# timing SEI to every frame and nal-hrd a buffering period SEI to every key frame (it
# needs a VBV, hence maxrate/bufsize).
encode h264-aud-sei.264 \
  -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=4" \
  -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
  -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -crf 28 -maxrate 3M -bufsize 3M \
  -x264-params "aud=1:pic-struct=1:nal-hrd=vbr" -f h264

# Static noise over the test pattern is fine detail that intra coding cannot squeeze:
# key frames come out at 1.5 to 1.8 MB, while P frames stay around 90 kB since the noise
# does not move.
encode h264-1080p-bigkey.264 \
  -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=2" -vf "noise=alls=30" \
  -c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p \
  -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -crf 16 -f h264

jpeg mjpeg-1080p-420.mjpeg 1920x1080 10 2 -sample 2x2
jpeg mjpeg-1080p-422.mjpeg 1920x1080 10 2 -sample 2x1
# -restart 1: one restart interval per MCU row; 64B: every 64 MCUs, across row ends.
jpeg mjpeg-1080p-420-restart.mjpeg 1920x1080 10 2 -sample 2x2 -restart 1
jpeg mjpeg-1080p-422-restart.mjpeg 1920x1080 10 2 -sample 2x1 -restart 64B
jpeg mjpeg-2592x1944-420.mjpeg 2592x1944 5 2 -sample 2x2
jpeg mjpeg-2592x1944-422.mjpeg 2592x1944 5 2 -sample 2x1
jpeg mjpeg-1080p-444.mjpeg 1920x1080 10 2 -sample 1x1

# --- benchmark only
if [ "$bench" = 1 ]; then
  encode h264-2160p-135slices.264 \
    -f lavfi -i "testsrc2=size=3840x2160:rate=25:duration=$seconds" \
    -c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p \
    -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -crf 28 -x264-params "slices=135" -f h264
fi
