#!/usr/bin/env bash
# Generates the sample camera clips that halvyn-sim serves, into the folder given as $1:
#   h264.264     H.264 1280x720 25 fps, Annex-B, SPS/PPS before every IDR
#   h265.265     H.265 1280x720 25 fps, Annex-B, VPS/SPS/PPS before every IRAP
#   mpeg4.m4v    MPEG-4 Part 2 simple profile 640x480 25 fps, VOL before every I-VOP
#   mjpeg.mjpeg  Motion JPEG 640x480 15 fps, baseline, standard Huffman tables
# Each clip is a 10 s loop of moving test content, encoded the way IP cameras deliver
# video: no B-frames and a key frame every second. A clip that already exists is kept, so
# a rebuild does not pay for the encoding again. Needs Debian's ffmpeg (libx264, libx265).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <output folder>" >&2
  exit 2
fi
out=$1
mkdir -p "$out"

if ! command -v ffmpeg >/dev/null 2>&1; then
  echo "make-sample-media: ffmpeg not found (apt-get install ffmpeg)" >&2
  exit 1
fi

seconds=10

# encode <file> <ffmpeg arguments...>: writes to a temporary name first so that an
# interrupted run never leaves a truncated clip that later runs would keep.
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
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "make-sample-media: $file came out empty" >&2
    exit 1
  fi
  mv -f "$tmp" "$out/$file"
}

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

encode mjpeg.mjpeg \
  -f lavfi -i "testsrc2=size=640x480:rate=15:duration=$seconds" \
  -pix_fmt yuvj420p -c:v mjpeg -huffman default -qscale:v 7 -f mjpeg
