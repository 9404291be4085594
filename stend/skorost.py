#!/usr/bin/env python3
"""Times the stand's speech recognition: wall and CPU seconds to recognise the ~3 s and ~30 s spoken
samples (build/tests/stend/obrazcy), and the stand's memory (RSS) after start and at its peak.

    python3 stend/skorost.py [build folder] [rounds]
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

papka = sys.argv[1] if len(sys.argv) > 1 else "build"
raz = int(sys.argv[2]) if len(sys.argv) > 2 else 3
obrazcy = os.path.join(papka, "tests", "stend", "obrazcy")
tik = os.sysconf("SC_CLK_TCK")


def status(pid, klyuch):
    with open(f"/proc/{pid}/status") as f:
        for s in f:
            if s.startswith(klyuch + ":"):
                return int(s.split()[1])
    return 0


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        polya = f.read().rsplit(")", 1)[1].split()
    return (int(polya[11]) + int(polya[12])) / tik


p = subprocess.Popen([os.path.join(papka, "stend", "talvo-stend")], stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL)
try:
    base = json.loads(p.stdout.readline())["base"]
    print(f"RSS after start: {status(p.pid, 'VmRSS') / 1024:.0f} MiB")

    def post(put, telo, tip, zagolovki=None):
        z = urllib.request.Request(base + put, data=telo, method="POST",
                                   headers={"Content-Type": tip, **(zagolovki or {})})
        return json.load(urllib.request.urlopen(z, timeout=600))

    token = post("/api/client/token", json.dumps({"email": "test@example.com", "password": "test",
                                                   "device_id": "skorost"}).encode(), "application/json")["access_token"]
    for imya in ("lisa.wav", "lisa30.wav"):
        telo = open(os.path.join(obrazcy, imya), "rb").read()
        dlit = (len(telo) - 44) / 32000
        for _ in range(raz):
            c0, t0 = cpu(p.pid), time.monotonic()
            o = post("/v2/transcribe?speed=econom", telo, "audio/wav", {"Authorization": "Bearer " + token})
            t, c = time.monotonic() - t0, cpu(p.pid) - c0
            print(f"{imya} ({dlit:.1f} s of speech): {t:.2f} s wall, {c:.2f} s CPU — {o['text'][:60]!r}")
    print(f"RSS now: {status(p.pid, 'VmRSS') / 1024:.0f} MiB, peak {status(p.pid, 'VmHWM') / 1024:.0f} MiB")
    print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
finally:
    p.terminate()
    p.wait()
