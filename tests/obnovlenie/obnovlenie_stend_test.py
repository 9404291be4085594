#!/usr/bin/env python3
"""The update feed of the stand asked by the real client: the `obnovlenie` command against an older,
equal and newer version, a feed that is not JSON and one that cannot be reached; and the background
watcher of `run`, whose last attempt in obnovlenie.json keeps a second start from asking again."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "obshchee"))
import propusk  # noqa: E402
import stend as st  # noqa: E402

KLIENT = STEND = None
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}
LENTA = "/download/version-linux.json"
FUTEX = 202  # x86-64: a thread waiting on a condition


def nasha_versiya():
    r = subprocess.run([KLIENT, "--version"], capture_output=True, text=True, timeout=30, env=st.sreda())
    return r.stdout.split()[-1]


def sleduyushchaya(v):
    chasti = v.split(".")
    return ".".join(chasti[:-1] + [str(int(chasti[-1]) + 1)])


def predydushchaya(v):
    chasti = [int(c) for c in v.split(".")]
    for i in reversed(range(len(chasti))):
        if chasti[i] > 0:
            chasti[i] -= 1
            return ".".join(map(str, chasti))
    return "0"


class Obnovlenie(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.papka = self.tmp.name
        self.s = st.Stend(STEND, os.path.join(self.papka, "stend"))
        self.nomer = 0

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def lenta(self, lenta):
        self.s._zapros("/_stend/lenta", {"platform": "linux", "lenta": lenta})

    def home(self):
        self.nomer += 1
        return os.path.join(self.papka, "klient%d" % self.nomer)

    def komanda(self, home, baza=None):
        return subprocess.run([KLIENT, "obnovlenie", "--home", home, "--platform", "linux",
                               "--accounts-url", baza or self.s.baza],
                              env=st.sreda(), capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_komanda_obnovlenie(self):
        nasha = nasha_versiya()
        novaya = sleduyushchaya(nasha)
        ssylka = self.s.baza + "/download/Talvo-Setup-%s.exe" % novaya
        sluchai = [
            ("older", {"version": predydushchaya(nasha)}, 1, None),
            ("equal", {"version": "v" + nasha + ".0"}, 1, None),
            ("newer", {"version": novaya, "download_url": ssylka, "sha256": "ab" * 32, "size": 1234}, 0,
             "есть новая %s — %s (sha256 %s, 1234 Б)" % (novaya, ssylka, "ab" * 32)),
        ]
        for imya, lenta, kod, stroka in sluchai:
            with self.subTest(imya):
                self.lenta(lenta)
                home = self.home()
                r = self.komanda(home)
                self.assertEqual(r.returncode, kod, r.stdout + r.stderr)
                if stroka:
                    self.assertIn(stroka, r.stdout)
                else:
                    self.assertNotIn("есть новая", r.stdout)
                    self.assertNotIn("обновление:", r.stdout)
        self.assertEqual(self.s.skolko(LENTA), 3)

        # A feed that is not JSON: its console line, exit 1.
        self.s.sboi({"put": LENTA, "status": 200, "telo": "<html>нет</html>"})
        r = self.komanda(self.home())
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("обновление: лента %s%s — HTTP 200, не JSON-объект" % (self.s.baza, LENTA), r.stdout)

        # A feed nobody answers.
        r = self.komanda(self.home(), "http://127.0.0.1:9")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("обновление: связи нет (", r.stdout)

    # ------------------------------------------------------------ the watcher across starts

    def zapustit(self, home):
        return subprocess.Popen([KLIENT, "run", "--home", home, "--platform", "linux", "--accounts-url", self.s.baza,
                                 "--batch-url", self.s.baza, "--gateway-url", ""],
                                env=st.sreda(**PARA), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)

    def ostanovit(self, p):
        p.send_signal(signal.SIGINT)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)
            self.fail("клиент не закончился после Ctrl+C")

    @staticmethod
    def nabludatel_zhdet(p):
        """True once the thread "obnovlenie" has finished its step and waits for its next one."""
        zadachi = "/proc/%d/task" % p.pid
        try:
            for tid in os.listdir(zadachi):
                if st.prochitat(os.path.join(zadachi, tid, "comm")).strip() != "obnovlenie":
                    continue
                vyzov = st.prochitat(os.path.join(zadachi, tid, "syscall")).split()
                return bool(vyzov) and vyzov[0] == str(FUTEX)
        except OSError:
            pass
        return False

    def projti_start(self, home):
        """One start of the client until its watcher has made its step; then Ctrl+C."""
        p = self.zapustit(home)
        try:
            # Seen twice, a moment apart: not a passing lock inside the step.
            st.zhdat(lambda: self.nabludatel_zhdet(p) and (time.sleep(0.1) or self.nabludatel_zhdet(p)),
                     sekund=60, chto="шаг наблюдателя обновлений")
        finally:
            self.ostanovit(p)

    def test_nablyudatel_pomnit_popytku_mezhdu_startami(self):
        nasha = nasha_versiya()
        sluchai = [
            ("a feed without news", {"version": nasha}, None),
            ("a failed feed", None, {"put": LENTA, "status": 404, "telo": {"error": "not_found"}, "raz": 0}),
        ]
        for imya, lenta, sboy in sluchai:
            with self.subTest(imya):
                self.s.sbros()
                if lenta:
                    self.lenta(lenta)
                if sboy:
                    self.s.sboi(sboy)
                home = self.home()
                fayl = os.path.join(home, "obnovlenie.json")
                self.projti_start(home)
                self.assertEqual(self.s.skolko(LENTA), 1)
                zapis = json.loads(st.prochitat(fayl))
                self.assertEqual(list(zapis), ["t", "feed_url", "lenta"])
                self.assertEqual(zapis["feed_url"], self.s.baza + LENTA)
                self.assertEqual(zapis["lenta"], lenta or {})

                # A restart within six hours keeps to the stored attempt.
                self.projti_start(home)
                self.assertEqual(self.s.skolko(LENTA), 1)
                self.assertEqual(json.loads(st.prochitat(fayl)), zapis)

                # Seven hours later the feed is asked again.
                zapis["t"] -= 7 * 3600
                with open(fayl, "w", encoding="utf-8") as f:
                    json.dump(zapis, f, ensure_ascii=False)
                self.projti_start(home)
                self.assertEqual(self.s.skolko(LENTA), 2)


if __name__ == "__main__":
    KLIENT, STEND = sys.argv.pop(1), sys.argv.pop(1)
    if not sys.platform.startswith("linux"):
        propusk.propustit_skript("наблюдатель виден через /proc только на Linux")
    propusk.zapustit(verbosity=2)
