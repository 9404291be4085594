#!/usr/bin/env python3
"""Throughput of the whole client in `run`: 100 short recordings (0.5 s to 1.49 s, each its own
length) queued with --wav, sent to the stand (`--stt dlina`, answering at once) and inserted through
the file stub (--fail), until the queue is empty. Reported per --parallel value, median of the runs:

  - wall seconds from the client's start to its exit, and recordings per second over that time;
  - wall seconds from the line "очередь на диске" (everything queued, the engine about to start) to
    the exit, and recordings per second over that time (sending and inserting alone).

Every run checks that all 100 texts were inserted in the order of speech.

    python3 bench/run_skorost.py [build folder] [runs per setting] [recordings]

TALVO_KLIENT names another client binary to measure (for example the one before a change) against the
stand of the build folder.

The engine's tick with 10 and 1000 queued entries is timed by bench/dvizhok_bench (Google Benchmark).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "obshchee"))
import stend as st  # noqa: E402

papka_sborki = sys.argv[1] if len(sys.argv) > 1 else "build"
raz = int(sys.argv[2]) if len(sys.argv) > 2 else 3
zapisey = int(sys.argv[3]) if len(sys.argv) > 3 else 100
klient = os.environ.get("TALVO_KLIENT") or os.path.join(papka_sborki, "src", "talvo-desktop")
stend_exe = os.path.join(papka_sborki, "stend", "talvo-stend")
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}


def odin_progon(s, home, wav, ozhidaemye, out, parallel):
    """One run of the client; returns (seconds start→exit, seconds queue line→exit)."""
    if os.path.exists(out):
        os.unlink(out)
    args = [klient, "run", "--home", home, "--accounts-url", s.baza, "--batch-url", s.baza, "--gateway-url", "",
            "--fail", out, "--until-empty", "120"]
    if parallel is not None:
        args += ["--parallel", str(parallel)]
    for w in wav:
        args += ["--wav", w]
    ochered = []
    t0 = time.monotonic()
    p = subprocess.Popen(args, env=st.sreda(**PARA), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, text=True)
    vyvod = []

    def chitat():
        for stroka in p.stdout:
            if not ochered and "очередь на диске" in stroka:
                ochered.append(time.monotonic())
            vyvod.append(stroka)

    chtec = threading.Thread(target=chitat, name="chtec")
    chtec.start()
    kod = p.wait(300)
    t1 = time.monotonic()
    chtec.join(10)
    if kod != 0 or not ochered:
        raise SystemExit("клиент вышел с кодом %d:\n%s" % (kod, "".join(vyvod)))
    with open(out, encoding="utf-8") as f:
        vstavki = [json.loads(s)["text"] for s in f]
    if vstavki != ozhidaemye:
        raise SystemExit("вставлено не то или не в том порядке: %r" % vstavki)
    return t1 - t0, t1 - ochered[0]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        dliny = [500 + (1000 * i) // zapisey for i in range(zapisey)]
        ozhidaemye = ["dlina %d" % d for d in dliny]
        wav = [st.zapis(os.path.join(tmp, "z%03d.wav" % i), d / 1000, seed=i) for i, d in enumerate(dliny)]
        s = st.Stend(stend_exe, os.path.join(tmp, "stend"))
        try:
            # One client folder for every run: the login is made once, the queue ends empty each time.
            home = os.path.join(tmp, "klient")
            out = os.path.join(tmp, "out.jsonl")
            odin_progon(s, home, wav[:1], ozhidaemye[:1], out, None)
            print("%d recordings of %.2f-%.2f s, %d runs per setting, load average %.1f on %d cores"
                  % (zapisey, dliny[0] / 1000, dliny[-1] / 1000, raz, os.getloadavg()[0], os.cpu_count()))
            for parallel in (None, 1):
                vse, posle = [], []
                for _ in range(raz):
                    a, b = odin_progon(s, home, wav, ozhidaemye, out, parallel)
                    vse.append(a)
                    posle.append(b)
                ma, mb = statistics.median(vse), statistics.median(posle)
                imya = "--parallel %s" % (parallel if parallel is not None else "3 (default)")
                print("%-22s start→exit %.2f s (%.1f rec/s) · queued→exit %.2f s (%.1f rec/s) · runs %s"
                      % (imya, ma, zapisey / ma, mb, zapisey / mb, ", ".join("%.2f" % x for x in vse)))
        finally:
            s.stop()


if __name__ == "__main__":
    main()
