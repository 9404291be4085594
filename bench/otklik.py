#!/usr/bin/env python3
"""Client overhead from key release to the text in the window, with the stand answering at once.

For each given client: app mode on a fresh X desktop (Xvfb, openbox, a Tk text widget with the focus)
with a private PulseAudio whose microphone is fed with synthesized speech (flite) in 10 ms pieces, as
a sound card hands them over, N dictations by F9 pressed and released through XTest, each read back
from the widget. The desktop, the microphone and the dictation are the system test's own
(tests/desktop/stol_app.py, its `zamer` part); this script runs it for every client, one after the
other, and prints the medians and 95th percentiles side by side:

  - release → request at the stand (the stand's request log: the whole body received), split into
    release → "записано" (the WAV on disk, synced), "записано" → "ушло" (the send started) and
    "ушло" → request at the stand;
  - request → "ответ пришёл" (the answer read by the client), and inside it the stand's own time
    (request received → answer ready, from its log: decoding the Ogg/Opus body);
  - "ответ пришёл" → "вставлено" (the insertion's journal line);
  - release → text in the widget, and the same less the stand's own time: the client's overhead.

The release is the moment the X server took it (XTest on the script's own connection, synced); the
text's moment is the widget's own, noted by its modification event. Journal times are the journal
lines' own wall-clock stamps (millisecond resolution).

    python3 bench/otklik.py [-n N] TALVO_STEND CLIENT [CLIENT ...]

The machine's load disturbs the figures; run it when nothing else is building, and compare clients
from the same run.
"""
import os
import re
import subprocess
import sys

PAPKA = os.path.dirname(os.path.abspath(__file__))
STOL_APP = os.path.join(PAPKA, "..", "tests", "desktop", "stol_app.py")


def main():
    argi = sys.argv[1:]
    raz = 20
    if len(argi) > 1 and argi[0] == "-n":
        raz = int(argi[1])
        argi = argi[2:]
    if len(argi) < 2:
        raise SystemExit(__doc__)
    stend, klienty = argi[0], argi[1:]
    itogi = {}
    for klient in klienty:
        sreda = dict(os.environ, TALVO_ZAMER_RAZ=str(raz), TALVO_POKOY_S="0")
        p = subprocess.run([sys.executable, STOL_APP, klient, stend, "zamer"], env=sreda, capture_output=True,
                           text=True, timeout=60 + 30 * raz)
        if p.returncode != 0:
            raise SystemExit("%s: код %d\n%s\n%s" % (klient, p.returncode, p.stdout[-4000:], p.stderr[-4000:]))
        ryady = {}
        for stroka in p.stdout.splitlines():
            m = re.match(r"^  (.+?)\s+(\d+) /\s+(\d+)$", stroka)
            if m:
                ryady[m.group(1).rstrip()] = (int(m.group(2)), int(m.group(3)))
        itogi[klient] = ryady
    print("%d диктовок на клиента, мс: медиана / 95%%; загрузка %.1f на %d ядрах" %
          (raz, os.getloadavg()[0], os.cpu_count()))
    imena = list(next(iter(itogi.values())).keys())
    shirina = max(len(k) for k in imena)
    for i, k in enumerate(klienty, 1):
        print("  [%d] %s" % (i, k))
    print("%-*s  %s" % (shirina, "", "  ".join("%18s" % ("[%d]" % i) for i in range(1, len(klienty) + 1))))
    for imya in imena:
        print("%-*s  %s" % (shirina, imya, "  ".join("%8d / %7d" % itogi[k].get(imya, (-1, -1)) for k in klienty)))


if __name__ == "__main__":
    main()
