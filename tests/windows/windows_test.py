#!/usr/bin/env python3
"""The Windows client under Wine against the stand: its version, and `run` through the real pipeline
(Ogg/Opus body, insertion in the order of speech, the refresh token under the system's data protection,
a client folder with a Cyrillic name)."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "obshchee"))
import propusk  # noqa: E402
import stend as st  # noqa: E402

WINE = KLIENT = KLIENT_LINUX = STEND = None
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}


def windows(*args, env=None, timeout=180):
    """The Windows client with its arguments under Wine; the Wine prefix is the build tree's."""
    return subprocess.run([WINE, KLIENT, *args], env=env or st.sreda(), capture_output=True, text=True,
                          encoding="utf-8", errors="replace", timeout=timeout, stdin=subprocess.DEVNULL)


class Windows(unittest.TestCase):
    def test_versiya_kak_u_linux(self):
        r = windows("--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        linux = subprocess.run([KLIENT_LINUX, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.replace("\r\n", "\n"), linux.stdout)

    def test_toggle_nazyvaet_klavishu(self):
        with tempfile.TemporaryDirectory() as papka:
            r = windows("toggle", "--home", papka)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("на Windows нажмите", r.stderr)
        self.assertIn("toggle — для Linux/Wayland", r.stderr)


class Konveyer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.papka = self.tmp.name
        # A person's folder name beyond the ANSI code page.
        self.home = os.path.join(self.papka, "Иван", "klient")
        self.s = st.Stend(STEND, os.path.join(self.papka, "stend"))

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def test_run_po_poryadku_rechi_opus_i_token_pod_zashchitoy(self):
        a, b, c = (st.zapis(os.path.join(self.papka, imya), s) for imya, s in
                   (("a.wav", 1.0), ("b.wav", 1.5), ("c.wav", 2.0)))
        # Answers come back c, a, b; the texts are inserted a, b, c.
        self.s.sboi({"put": "/v2/transcribe", "esli_tekst": "dlina 1000", "zaderzhka_ms": 1500},
                    {"put": "/v2/transcribe", "esli_tekst": "dlina 1500", "zaderzhka_ms": 3000})
        out = os.path.join(self.papka, "out.jsonl")
        b_ = self.s.baza
        r = windows("run", "--home", self.home, "--accounts-url", b_, "--batch-url", b_, "--gateway-url", "",
                    "--wav", a, "--wav", b, "--wav", c, "--fail", out, "--until-empty", "120",
                    env=st.sreda(**PARA))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, encoding="utf-8") as f:
            self.assertEqual([json.loads(s)["text"] for s in f], ["dlina 1000", "dlina 1500", "dlina 2000"])
        self.assertIn("#1 в очереди: a.wav", r.stdout)
        tela = [z for z in self.s.zhurnal() if z["put"] == "/v2/transcribe"]
        self.assertEqual([z["content_type"] for z in tela], ["audio/ogg"] * 3, "libopus beside the program")
        # The refresh token is protected for the account: the file holds only what the system's data
        # protection made of it, and the client reads it back: a refused access token costs one refresh.
        with open(os.path.join(self.home, "vhod.json"), encoding="utf-8") as f:
            vhod = json.load(f)
        self.assertTrue(vhod["refresh_token"].startswith("dpapi:"), vhod["refresh_token"][:12])
        self.assertGreater(len(base64.b64decode(vhod["refresh_token"][len("dpapi:"):])), 32)
        ostatok = [f for f in os.listdir(os.path.join(self.home, "ochered")) if f.endswith((".wav", ".txt", ".try"))]
        self.assertEqual(ostatok, [])
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 401, "raz": 1})
        r = windows("run", "--home", self.home, "--accounts-url", b_, "--batch-url", b_, "--gateway-url", "",
                    "--wav", a, "--fail", out, "--until-empty", "120")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.s.skolko("/api/token/refresh"), 1)
        self.assertEqual(self.s.skolko("/api/client/token"), 0, "no password asked: the stored login served")

if __name__ == "__main__":
    WINE, KLIENT, KLIENT_LINUX, STEND = (sys.argv.pop(1) for _ in range(4))
    if not os.path.exists(KLIENT):
        propusk.propustit_skript("нет Windows-клиента (scripts/windows/sobrat): " + KLIENT)
    propusk.zapustit(verbosity=2)
