#!/usr/bin/env python3
"""The real client in `run` and `--self-test` against the stand: the order of insertion whatever the
order of answers, the login refresh, rejected and unavailable answers, the single-instance lock, and
the self-test's exit codes."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "obshchee"))
import propusk  # noqa: E402
import stend as st  # noqa: E402

KLIENT = STEND = OBRAZEC = None
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}


class Konveyer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.papka = self.tmp.name
        self.home = os.path.join(self.papka, "klient")
        self.s = st.Stend(STEND, os.path.join(self.papka, "stend"))

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def adresa(self):
        b = self.s.baza
        return ["--home", self.home, "--accounts-url", b, "--batch-url", b, "--gateway-url", ""]

    def run_(self, *args, para=True, timeout=120):
        env = st.sreda(**(PARA if para else {}))
        return subprocess.run([KLIENT, "run", *self.adresa(), *args], env=env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def wav(self, imya, sekund):
        return st.zapis(os.path.join(self.papka, imya), sekund)

    def vstavki(self, put):
        if not os.path.exists(put):
            return []
        with open(put, encoding="utf-8") as f:
            return [json.loads(s)["text"] for s in f]

    def zhurnal_klienta(self):
        with open(os.path.join(self.home, "zhurnal.log"), encoding="utf-8") as f:
            return f.read()

    def test_ogg_v_desyat_raz_menshe_i_tekst_tot_zhe(self):
        if not OBRAZEC or not os.path.exists(OBRAZEC):
            propusk.propustit(self, "нет произнесённого образца (flite, sox, opusenc): %s" % OBRAZEC)
        self.s.stop()
        self.s = st.Stend(STEND, os.path.join(self.papka, "stend2"), stt="auto")
        out = os.path.join(self.papka, "out.jsonl")
        r = self.run_("--wav", OBRAZEC, "--fail", out, "--until-empty", "120")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        [ogg] = [z for z in self.s.zhurnal() if z["put"] == "/v2/transcribe"]
        self.assertEqual(ogg["content_type"], "audio/ogg")
        # The same recording as WAV, with the client's own access token.
        with open(os.path.join(self.home, "vhod.json"), encoding="utf-8") as f:
            token = json.load(f)["access_token"]
        with open(OBRAZEC, "rb") as f:
            wav = f.read()
        z = urllib.request.Request(self.s.baza + "/v2/transcribe?lang=en", data=wav, method="POST",
                                   headers={"Content-Type": "audio/wav", "Authorization": "Bearer " + token})
        with urllib.request.urlopen(z, timeout=120) as o:
            tekst_wav = json.load(o)["text"]
        self.assertIn("lazy dog", tekst_wav)
        self.assertEqual(self.vstavki(out), [tekst_wav])
        self.assertEqual(ogg["tekst"], tekst_wav)
        dolya = ogg["bajt"] / len(wav)
        print("\nOgg/Opus %d Б из WAV %d Б: %.3f" % (ogg["bajt"], len(wav), dolya), file=sys.stderr)
        self.assertTrue(0.05 < dolya < 0.15, dolya)

    def test_vstavka_po_poryadku_rechi(self):
        a, b, c = self.wav("a.wav", 1.0), self.wav("b.wav", 1.5), self.wav("c.wav", 2.0)
        # Answers come back c, a, b: a is held 1.5 s, b 3 s, c not at all.
        self.s.sboi({"put": "/v2/transcribe", "esli_tekst": "dlina 1000", "zaderzhka_ms": 1500},
                    {"put": "/v2/transcribe", "esli_tekst": "dlina 1500", "zaderzhka_ms": 3000})
        out = os.path.join(self.papka, "out.jsonl")
        r = self.run_("--wav", a, "--wav", b, "--wav", c, "--fail", out, "--until-empty", "60")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.vstavki(out), ["dlina 1000", "dlina 1500", "dlina 2000"])
        self.assertIn("#1 в очереди: a.wav", r.stdout)
        self.assertRegex(r.stdout, r"очередь на диске: \[1, 2, 3\] · батч http://127\.0\.0\.1:\d+ · поток — · pid \d+")
        self.assertTrue(r.stdout.rstrip().endswith("очередь пуста"), r.stdout)
        prishli = [s.split()[2] for s in self.zhurnal_klienta().splitlines() if "ответ пришёл" in s]
        self.assertEqual(prishli, ["#3", "#1", "#2"])
        ostatok = [f for f in os.listdir(os.path.join(self.home, "ochered")) if f.endswith((".wav", ".txt", ".try"))]
        self.assertEqual(ostatok, [])

    def test_401_stoit_odnogo_prodleniya(self):
        r = self.run_("--wav", self.wav("a.wav", 1.0), "--until-empty", "30")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 401})
        out = os.path.join(self.papka, "out.jsonl")
        r = self.run_("--wav", self.wav("b.wav", 1.2), "--fail", out, "--until-empty", "30")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.vstavki(out), ["dlina 1200"])
        self.assertEqual(self.s.skolko("/api/token/refresh"), 1)
        self.assertEqual(self.s.skolko("/api/client/token"), 0)
        self.assertEqual(self.s.skolko("/v2/transcribe"), 2)

    def test_413_v_brak_s_prichinoy(self):
        self.s.sboi({"put": "/v2/transcribe", "status": 413})
        out = os.path.join(self.papka, "out.jsonl")
        r = self.run_("--wav", self.wav("a.wav", 1.0), "--fail", out, "--until-empty", "30")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.vstavki(out), [])
        brak = os.path.join(self.home, "ochered", "brak")
        self.assertEqual(sorted(os.listdir(brak)), ["00000001.wav", "00000001.why"])
        with open(os.path.join(brak, "00000001.why"), encoding="utf-8") as f:
            self.assertIn("413", f.read())

    def test_424_zhdet_600_s(self):
        self.s.sboi({"put": "/v2/transcribe", "status": 424})
        r = self.run_("--wav", self.wav("a.wav", 1.0), "--until-empty", "3")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("очередь НЕ опустела за 3 с: [1]", r.stdout)
        with open(os.path.join(self.home, "ochered", "00000001.try"), encoding="utf-8") as f:
            popytki = json.load(f)
        self.assertEqual(popytki["n"], 1)
        self.assertAlmostEqual(popytki["next_at"] - time.time(), 600, delta=15)
        self.assertNotIn("vhod", popytki)
        self.assertEqual(self.s.skolko("/v2/transcribe"), 1)
        # The back-off outlives a restart: the next run leaves the recording waiting and asks nothing
        # (the stand would answer it now: the fault served its one request).
        r = self.run_("--until-empty", "3")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("очередь НЕ опустела за 3 с: [1]", r.stdout)
        self.assertEqual(self.s.skolko("/v2/transcribe"), 1)
        with open(os.path.join(self.home, "ochered", "00000001.try"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), popytki)

    def test_vhod_budit_zhdavshie_zapisi(self):
        # No login and nobody to ask: the recording waits for a login, not for the back-off.
        r = self.run_("--wav", self.wav("a.wav", 1.0), "--until-empty", "3", para=False)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        with open(os.path.join(self.home, "ochered", "00000001.try"), encoding="utf-8") as f:
            popytki = json.load(f)
        self.assertTrue(popytki.get("vhod"), popytki)
        self.assertGreater(popytki["next_at"] - time.time(), 200)
        # The next start logs in: the waiting recording goes at once.
        out = os.path.join(self.papka, "out.jsonl")
        r = self.run_("--fail", out, "--until-empty", "30")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("вход получен — ждавшие его записи [1] уходят сейчас", r.stdout)
        self.assertEqual(self.vstavki(out), ["dlina 1000"])

    def test_vtoroy_run_kod_4(self):
        env = st.sreda(**PARA)
        pervyy = subprocess.Popen([KLIENT, "run", *self.adresa()], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        try:
            st.zhdat(lambda: os.path.exists(os.path.join(self.home, "zhurnal.log")) and
                     "очередь на диске" in self.zhurnal_klienta(), chto="первый клиент поднялся")
            r = self.run_("--until-empty", "5")
            self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"Talvo уже запущен \(pid %d, папка %s\): второй экземпляр клавишу не слушает"
                             % (pervyy.pid, self.home.replace("/", r"\/")))
        finally:
            pervyy.send_signal(signal.SIGINT)
            vyvod, _ = pervyy.communicate(timeout=30)
        self.assertEqual(pervyy.returncode, 0, vyvod)

    def test_pustaya_ochered_srazu(self):
        # An empty queue ends the run at once: a run that waited out its ten minutes would be stopped by
        # the two-minute bound of run_ and fail.
        r = self.run_("--until-empty", "600")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.rstrip().endswith("очередь пуста"), r.stdout)
        self.assertNotIn("НЕ опустела", r.stdout)

    def test_self_test_kody(self):
        wav = self.wav("a.wav", 1.3)
        env = st.sreda()

        def self_test(*args):
            return subprocess.run([KLIENT, "--self-test", *self.adresa(), *args], env=env, capture_output=True,
                                  text=True, timeout=60, stdin=subprocess.DEVNULL)

        r = self_test("--wav", wav, "--wav", wav)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("self-test: нужен ровно один --wav", r.stderr)
        r = self_test("--wav", wav)
        self.assertEqual((r.returncode, r.stdout), (3, ""))
        self.assertIn("self-test: в %s нет сохранённого входа — сначала `vhod`" % self.home, r.stderr)
        self.assertFalse(os.path.exists(self.home))
        self.assertEqual(self.s.zhurnal(), [])

        # A stored login.
        v = subprocess.run([KLIENT, "vhod", *self.adresa()], env=st.sreda(**PARA), capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(v.returncode, 0, v.stderr)
        self.s.sbros()
        r = self_test("--wav", wav)
        self.assertEqual((r.returncode, r.stdout), (0, "dlina 1300\n"), r.stderr)
        self.assertRegex(r.stderr, r"self-test: \d+ Б → 10 симв\. за \d+ мс · device talvo-desktop-[0-9a-f-]+ · дверь 0 · продлений 0")

        # An empty text.
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 200, "telo": {"text": ""}})
        r = self_test("--wav", wav)
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("self-test: сервер вернул пустой текст", r.stderr)

        # The stored login refused: the door is never called.
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 401, "raz": 0},
                    {"put": "/api/token/refresh", "status": 401, "raz": 0})
        r = self_test("--wav", wav)
        self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
        self.assertIn("self-test: не ушло: ", r.stderr)
        self.assertEqual(self.s.skolko("/api/client/token"), 0)

if __name__ == "__main__":
    KLIENT, STEND = sys.argv.pop(1), sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-") and sys.argv[1].endswith(".wav"):
        OBRAZEC = sys.argv.pop(1)
    propusk.zapustit(verbosity=2)
