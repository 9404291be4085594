#!/bin/sh
# The outside encoder on the same WAV, same bitrate and complexity: seconds of audio per second.
# Usage: bench/opusenc.sh szhatie_bench.wav   (written by the szhatie_bench run)
set -eu
wav="${1:-szhatie_bench.wav}"
command -v opusenc >/dev/null || { echo "нет opusenc (opus-tools)"; exit 77; }
hyperfine --warmup 1 --runs 5 --export-json /tmp/opusenc_bench.json \
    "opusenc --quiet --bitrate 24 --comp 5 --framesize 20 '$wav' /tmp/opusenc_bench.opus" >/dev/null
python3 - "$wav" <<'PY'
import json, sys, os
d = json.load(open("/tmp/opusenc_bench.json"))["results"][0]
sek = (os.path.getsize(sys.argv[1]) - 44) / 32000
print(f"opusenc: {d['mean']*1000:.1f} ms на {sek:.0f} s записи = {sek/d['mean']:.0f}x реального времени, "
      f"{os.path.getsize('/tmp/opusenc_bench.opus')/1024:.1f} KB")
PY
