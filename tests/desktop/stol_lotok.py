#!/usr/bin/env python3
"""The tray icon's X services against real X servers, one Xvfb per case:

- two monitors side by side made with `xrandr --setmonitor`, the right one primary: it comes first;
- no XRandR but Xinerama over two screens: Xinerama's screens, in its order; neither: no monitors;
- no system tray: none is found; with trayer running it is found, and a docked window ends up inside it;
- the round window: the shape of a live window is taken, that of a window that is gone is refused.

Usage: stol_lotok.py PROBA [unittest arguments]. Every wait is a bounded poll. Exit 77 (skipped) when the
programs are missing, exit 1 with TALVO_BEZ_PROPUSKOV=1.
"""
import os
import select
import shutil
import subprocess
import sys
import unittest

from stol_obshchee import Stroki, ostanovit, zhdat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obshchee"))
import propusk  # noqa: E402

PROBA = sys.argv[1]


class Lotok(unittest.TestCase):
    def xvfb(self, *argi):
        """Starts an X server of this case (stopped at its end); the environment that talks to it."""
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", *argi], pass_fds=(w,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.addCleanup(ostanovit, p)
        with os.fdopen(r) as f:
            gotov, _, _ = select.select([f], [], [], 30)
            nomer = f.readline().strip() if gotov else ""
        self.assertTrue(nomer, "Xvfb %s не запустился" % " ".join(argi))
        env = dict(os.environ, DISPLAY=":" + nomer)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def proba(self, env, *argv):
        r = subprocess.run([PROBA, *argv], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, "proba %s: %s %s" % (argv, r.stdout, r.stderr))
        return r.stdout.splitlines()

    def vyvod(self, env, *argv):
        return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=20).stdout

    def test_monitory(self):
        # (server arguments, monitors to make with xrandr, the answer)
        sluchai = [
            ("randr", ["-noreset", "-screen", "0", "1280x480x24"],
             [["levyy", "640/170x480/127+0+0", "screen"], ["*pravyy", "640/170x480/127+640+0", "none"]],
             ["640 0 640 480", "0 0 640 480"]),
            ("xinerama", ["-extension", "RANDR", "+xinerama", "-screen", "0", "640x480x24", "-screen", "1",
                          "800x600x24"], [], ["0 0 640 480", "0 0 800 600"]),
            ("nichego", ["-extension", "RANDR", "-screen", "0", "640x480x24"], [], []),
        ]
        for imya, argi, sozdat, ozhidaem in sluchai:
            with self.subTest(imya):
                env = self.xvfb(*argi)
                for m in sozdat:
                    subprocess.run(["xrandr", "--setmonitor", *m], env=env, check=True, capture_output=True,
                                   timeout=20)
                if sozdat:
                    self.assertEqual(len(self.vyvod(env, "xrandr", "--listactivemonitors").splitlines()),
                                     len(sozdat) + 1, "xrandr сделал мониторы")
                self.assertEqual(self.proba(env, "monitory"), ozhidaem)

    def predki(self, env, okno):
        """The windows from okno's parent up to the root."""
        r = []
        while True:
            stroki = self.vyvod(env, "xwininfo", "-children", "-id", okno).splitlines()
            roditel = [s.split()[3] for s in stroki if "Parent window id:" in s]
            if not roditel or int(roditel[0], 16) == 0:
                return r
            okno = roditel[0]
            r.append(okno)

    def v_treyere(self, env, okno):
        return any("trayer" in self.vyvod(env, "xprop", "-id", p, "WM_CLASS") for p in self.predki(env, okno)[:-1])

    def test_lotok(self):
        env = self.xvfb("-screen", "0", "800x600x24")
        self.assertEqual(self.proba(env, "lotok"), ["lotok net"])
        if shutil.which("trayer") is None:
            propusk.propustit(self, "нет trayer")
        treyer = subprocess.Popen(["trayer"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(ostanovit, treyer)
        zhdat(lambda: self.proba(env, "lotok") != ["lotok net"], chto="trayer владеет лотком")

        p = subprocess.Popen([PROBA, "pristykovat"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        self.addCleanup(p.stdout.close)
        self.addCleanup(ostanovit, p)
        stroka = Stroki(p.stdout).readline()
        self.assertTrue(stroka.startswith("okno "), stroka)
        okno = hex(int(stroka.split()[1]))
        zhdat(lambda: self.v_treyere(env, okno), chto="окно %s внутри trayer: %s" % (okno, self.predki(env, okno)))
        p.stdin.close()
        self.assertEqual(p.wait(timeout=30), 0)

    def test_forma_kruga(self):
        env = self.xvfb("-screen", "0", "800x600x24")
        self.assertEqual(self.proba(env, "forma_kruga"), ["okno true", "ushedshee false"])


if __name__ == "__main__":
    if shutil.which("Xvfb") is None or shutil.which("xrandr") is None or shutil.which("xwininfo") is None:
        propusk.propustit_skript("нет Xvfb, xrandr или xwininfo")
    propusk.zapustit(argv=sys.argv[:1] + sys.argv[2:])
