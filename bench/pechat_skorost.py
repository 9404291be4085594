#!/usr/bin/env python3
"""Typing speed per character on X11: 1 500 characters of Russian and Latin text typed by the layer's
key presser (`talvo_stol_proba vstavit posimvolno`) into a Tk text widget under Xvfb, first idle,
then made busy on a timer (150 ms of every 250 ms). Prints, per run, the seconds from the start of
the typing until the whole text is in the widget (or until the widget stops changing), and whether it
arrived intact. Not a test: the figures go into reports.

    python3 bench/pechat_skorost.py [build folder] [runs] [characters]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
import stol_obshchee as so  # noqa: E402

papka_sborki = sys.argv[1] if len(sys.argv) > 1 else "build"
raz = int(sys.argv[2]) if len(sys.argv) > 2 else 3
simvolov = int(sys.argv[3]) if len(sys.argv) > 3 else 1500

OBRAZEC = "Съешь же ещё этих мягких французских булок, да выпей чаю. The quick brown fox jumps over the lazy dog 0123456789. "


def tekst_dliny(n):
    t = OBRAZEC * (n // len(OBRAZEC) + 1)
    return t[:n]


def odin_raz(s, tekst):
    """Seconds until the widget holds the text (or stops changing for 5 s), and whether it is intact."""
    s.ochistit_vidzhet()
    nachalo = time.monotonic()
    p = subprocess.Popen([s.proba_exe, "vstavit", "posimvolno"], env=s.env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(tekst.encode())
    p.stdin.close()
    bylo, s_tekh_por = None, time.monotonic()
    while time.monotonic() - nachalo < 600:
        seychas = s.tekst()
        if seychas == tekst:
            break
        if seychas != bylo:
            bylo, s_tekh_por = seychas, time.monotonic()
        elif p.poll() is not None and time.monotonic() - s_tekh_por > 5:
            break
        time.sleep(0.01)
    sekund = time.monotonic() - nachalo
    p.wait(timeout=600)
    poluchili = s.tekst()
    return sekund, poluchili == tekst, len(poluchili)


def main():
    proba = os.path.join(papka_sborki, "tests", "desktop", "talvo_stol_proba")
    for prog in ("Xvfb", "openbox", "wish", "xdotool", "xprop"):
        if shutil.which(prog) is None:
            sys.exit("нет " + prog)
    tekst = tekst_dliny(simvolov)
    papka = tempfile.mkdtemp(prefix="talvo-pechat-")
    s = so.Stol(papka, proba)
    try:
        for imya, zanyat in (("свободное окно", False), ("занятое окно", True)):
            s.zanyat(zanyat)
            ryad = []
            for n in range(raz):
                sekund, celyy, dlina = odin_raz(s, tekst)
                ryad.append(sekund)
                print("%s, прогон %d: %d символов за %.2f с, %s (в окне %d)" %
                      (imya, n + 1, len(tekst), sekund, "целым" if celyy else "ИСКАЖЁН", dlina), flush=True)
            print("%s: медиана %.2f с на %d символов" % (imya, statistics.median(ryad), len(tekst)), flush=True)
        s.zanyat(False)
    finally:
        s.zakryt()
        shutil.rmtree(papka, ignore_errors=True)


if __name__ == "__main__":
    main()
