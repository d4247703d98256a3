#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts the simulated Halvyn server
# (halvyn-sim) with four sample cameras and the camera profiles, and runs the RTSP server in the foreground from
# build/. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/build.sh orvane-rtsp-server halvyn-sim hvapi-probe sample_media

cd build
# The server reads rtsp-server.conf from its own folder and writes logs/ there.
[ -f rtsp-server.conf ] || cp "$root/scripts/demo/rtsp-server.conf" rtsp-server.conf
cp "$root/sim/halvyn-sim.xml" halvyn-sim.xml

./halvyn-sim halvyn-sim.xml > halvyn-sim.log 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT

# Give the simulator a moment to bind its port before the RTSP server logs in.
for _ in $(seq 1 50); do
  if (exec 3<>/dev/tcp/127.0.0.1/22609) 2>/dev/null; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then echo "halvyn-sim did not start:"; cat halvyn-sim.log; exit 1; fi
  sleep 0.1
done

port=$(sed -n 's/.*<RTSPServer[^>]*Port="\([0-9]*\)".*/\1/p' rtsp-server.conf | head -n1)
port=${port:-8554}
cat <<MSG
halvyn-sim is serving four sample cameras (log: build/halvyn-sim.log). Play them with:
  ffplay rtsp://127.0.0.1:$port/demo/1     (H.264)
  ffplay rtsp://127.0.0.1:$port/demo/2     (H.265)
  ffplay rtsp://127.0.0.1:$port/demo/3     (MPEG-4 Part 2)
  ffplay rtsp://127.0.0.1:$port/demo/4     (Motion JPEG)
Cameras 5 to 21 are shaped like real IP cameras (many slices, long key-frame intervals,
big key frames, 4:2:2 and large Motion JPEG, ...): sim/README.md lists them.
Add -rtsp_transport tcp to play over TCP. The server's log is build/logs/$(date +%Y%m%d).txt.
Press Ctrl+C to stop.
MSG
./orvane-rtsp-server
