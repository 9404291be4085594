#!/usr/bin/env python3
"""The desktop's secret store that does not answer is a temporary failure, not a lost login: logged
in under a session bus with gnome-keyring, the client runs with the bus gone and an expired access
token, keeps both tokens in vhod.json, says that the store is unavailable and asks nobody; with the
bus back the next refresh succeeds without the door."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "obshchee"))
import propusk  # noqa: E402
import stend as st  # noqa: E402

KLIENT = STEND = None
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}
# A session bus with the keyring unlocked (its files live under HOME, so a second session finds the
# same items); the bus and the keyring end with the command.
S_HRANILISHCHEM = ("echo -n parol | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$@\"")


class Hranilishche(unittest.TestCase):
    def setUp(self):
        nuzhno = [p for p in ("dbus-run-session", "gnome-keyring-daemon") if not shutil.which(p)]
        if nuzhno:
            propusk.propustit(self, "нет " + ", ".join(nuzhno))
        self.tmp = tempfile.TemporaryDirectory()
        self.papka = self.tmp.name
        self.dom = os.path.join(self.papka, "dom")
        os.makedirs(self.dom)
        self.home = os.path.join(self.papka, "klient")
        self.s = st.Stend(STEND, os.path.join(self.papka, "stend"))

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def klient(self, komanda, *args, shina, para=False):
        b = self.s.baza
        env = st.sreda(HOME=self.dom, **(PARA if para else {}))
        if not shina:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.papka, "net-shiny")
        kom = [KLIENT, komanda, "--home", self.home, "--accounts-url", b, "--batch-url", b, "--gateway-url", "", *args]
        if shina:
            kom = ["dbus-run-session", "--", "sh", "-c", S_HRANILISHCHEM, "sh", *kom]
        r = subprocess.run(kom, env=env, capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)
        return r

    def vhod(self):
        with open(os.path.join(self.home, "vhod.json"), encoding="utf-8") as f:
            return json.load(f)

    def zhurnal(self):
        with open(os.path.join(self.home, "zhurnal.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_hranilishche_ne_otvechaet(self):
        r = self.klient("vhod", shina=True, para=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        v = self.vhod()
        self.assertTrue(v["refresh_token"].startswith("secret-service:"), v)

        # The bus gone, the access token expired, nobody to ask: the run asks the store and waits.
        v["access_exp"] = 0
        with open(os.path.join(self.home, "vhod.json"), "w", encoding="utf-8") as f:
            json.dump(v, f)
        self.s.sbros()
        r = self.klient("run", "--until-empty", "3", shina=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        posle = self.vhod()
        self.assertEqual(posle.get("refresh_token"), v["refresh_token"], r.stdout)
        self.assertEqual(posle.get("access_token"), v["access_token"], r.stdout)
        self.assertIn("вход: хранилище секретов недоступно", self.zhurnal())
        self.assertNotIn("нужен вход заново", self.zhurnal())
        self.assertEqual(self.s.skolko("/api/client/token"), 0, "the door is not called")
        self.assertEqual(self.s.skolko("/api/token/refresh"), 0, "no refresh without the refresh token")

        # The bus back: the stored refresh token is read and the next refresh succeeds.
        self.s.sbros()
        r = self.klient("run", "--until-empty", "3", shina=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.s.skolko("/api/token/refresh"), 1, r.stdout)
        self.assertEqual(self.s.skolko("/api/client/token"), 0, "no door")
        self.assertNotEqual(self.vhod().get("access_token"), v["access_token"])
        self.assertGreater(self.vhod()["access_exp"], 0)


if __name__ == "__main__":
    KLIENT, STEND = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    propusk.zapustit(verbosity=2)
