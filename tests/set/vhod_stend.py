#!/usr/bin/env python3
"""The vhod command against the stand: token, refresh, the password question in a terminal, refusals,
the device limit, the desktop's secret store, and no secret in any file or output."""
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obshchee"))
import propusk  # noqa: E402

KLIENT = STEND = None


class Stend:
    """talvo-stend on a free port in its own folder; the ready line within 60 seconds."""

    def __init__(self, papka, *dop):
        self.p = subprocess.Popen([STEND, "--port", "0", "--dir", papka, "--stt", "tekst:hello", *dop],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        gotovo, _, _ = select.select([self.p.stdout], [], [], 60)
        if not gotovo:
            self.stop()
            raise RuntimeError("стенд не поднялся")
        self.baza = json.loads(self.p.stdout.readline())["base"]

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            self.p.wait(20)
        self.p.stdout.close()

    def zhurnal(self):
        with urllib.request.urlopen(self.baza + "/_stend/zhurnal", timeout=10) as o:
            return json.load(o)["zapisi"]

    def skolko(self, put):
        return sum(1 for z in self.zhurnal() if z["put"] == put)


def sreda(**dop):
    s = {k: v for k, v in os.environ.items()
         if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TALVO_DESKTOP_EMAIL",
                      "TALVO_DESKTOP_PASSWORD", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY")}
    s["LANG"] = "ru_RU.UTF-8"
    s.update(dop)
    return s


def slova(klyuch):
    ishodnik = os.path.join(os.path.dirname(__file__), "..", "..", "src", "yazyki", "ru.json")
    with open(ishodnik, encoding="utf-8") as f:
        return json.load(f)[klyuch]


class VhodStend(unittest.TestCase):
    def setUp(self):
        self.papka = tempfile.mkdtemp(prefix="talvo-set-")
        self.stendy = []

    def tearDown(self):
        for s in self.stendy:
            s.stop()
        shutil.rmtree(self.papka, ignore_errors=True)

    def stend(self, *dop):
        s = Stend(os.path.join(self.papka, "stend%d" % len(self.stendy)), *dop)
        self.stendy.append(s)
        return s

    def vhod(self, stend, home="klient", para=("test@example.com", "test"), **dop):
        env = sreda(**dop)
        if para:
            env.update(TALVO_DESKTOP_EMAIL=para[0], TALVO_DESKTOP_PASSWORD=para[1])
        return subprocess.run([KLIENT, "vhod", "--home", os.path.join(self.papka, home), "--accounts-url",
                               stend.baza], env=env, capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    @staticmethod
    def stroka(r):
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_vhod_dvazhdy_bez_dveri(self):
        st = self.stend()
        r = self.vhod(st)
        self.assertEqual(r.returncode, 0, r.stderr)
        s = self.stroka(r)
        self.assertEqual(list(s), ["device_id", "platform", "tier", "door_calls", "refresh_calls"])
        self.assertEqual((s["platform"], s["tier"], s["door_calls"], s["refresh_calls"]), ("linux", "free", 1, 0))
        self.assertTrue(s["device_id"].startswith("talvo-desktop-"))
        r2 = self.vhod(st)
        self.assertEqual(self.stroka(r2), s)
        self.assertEqual(st.skolko("/api/client/token"), 1)
        rezhim = os.stat(os.path.join(self.papka, "klient", "vhod.json")).st_mode & 0o777
        self.assertEqual(rezhim, 0o600)

    def test_prosrochennyy_prodlevaetsya(self):
        st = self.stend("--access-s", "60")  # always within the 120-second margin: every use refreshes
        self.assertEqual(self.stroka(self.vhod(st))["door_calls"], 1)
        s = self.stroka(self.vhod(st))
        self.assertEqual((s["door_calls"], s["refresh_calls"]), (1, 1))
        self.assertEqual(st.skolko("/api/token/refresh"), 1)

    def test_net_svyazi_i_limit(self):
        st = self.stend("--predel-ustroystv", "1")
        self.assertEqual(self.vhod(st, home="a").returncode, 0)
        r = self.vhod(st, home="b")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("вход не удался: ", r.stderr)
        self.assertIn(st.baza + "/cabinet/devices", r.stderr)
        st.stop()
        r = self.vhod(st, home="c")
        self.assertEqual(r.returncode, 1)
        self.assertIn(st.baza + "/api/client/token", r.stderr)

    def terminal(self, stend, vvod, home="klient"):
        """Runs vhod on a pseudo-terminal; answers each "Почта: "/"Пароль: " prompt from the list."""
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(KLIENT, [KLIENT, "vhod", "--home", os.path.join(self.papka, home), "--accounts-url",
                               stend.baza], sreda())
        vyvod = b""
        ostalos = list(vvod)
        srok = time.monotonic() + 120
        while time.monotonic() < srok:
            r, _, _ = select.select([fd], [], [], 1)
            if not r:
                continue
            try:
                kusok = os.read(fd, 4096)
            except OSError:
                break
            if not kusok:
                break
            vyvod += kusok
            while ostalos and (vyvod.count("Почта: ".encode()) + vyvod.count("Пароль: ".encode())) > len(vvod) - len(ostalos):
                os.write(fd, (ostalos.pop(0) + "\n").encode())
        gotov, status = os.waitpid(pid, os.WNOHANG)
        if not gotov:  # still asking after the deadline: no hang, a failure
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), vyvod.decode("utf-8", "replace")

    def test_parol_v_terminale(self):
        st = self.stend()
        kod, vyvod = self.terminal(st, ["test@example.com", "neverno-1", "test@example.com", "test"])
        self.assertEqual(kod, 0, vyvod)
        self.assertIn(slova("vh_nevernyi") + ".", vyvod)
        self.assertNotIn("neverno-1", vyvod)  # no echo
        self.assertNotIn("\ntest\r", vyvod)
        s = json.loads(vyvod.strip().splitlines()[-1])
        self.assertEqual(s["door_calls"], 2)

        # The same pair twice: refused without a second door call.
        kod, vyvod = self.terminal(st, ["test@example.com", "neverno-2", "test@example.com", "neverno-2"], home="d")
        self.assertEqual(kod, 3, vyvod)
        self.assertIn("вход: HTTP 401 bad_credentials (те же почта и пароль)", vyvod)
        with open(os.path.join(self.papka, "d", "vhod.json")) as f:
            self.assertEqual(json.load(f)["door_calls"], 1)

        # End of input: no console to ask in, exit 1.
        r = self.vhod(st, home="e", para=None)
        self.assertEqual(r.returncode, 1, r.stderr)

    def test_otozvannyy_sprashivaet_snova(self):
        st = self.stend("--access-s", "60")
        r = self.vhod(st)
        self.assertEqual(r.returncode, 0)
        device_id = self.stroka(r)["device_id"]
        self.assertTrue(otozvat(st, "test@example.com", "test", device_id), "кабинет не отозвал устройство")
        kod, vyvod = self.terminal(st, ["test@example.com", "test"])
        self.assertEqual(kod, 0, vyvod)
        self.assertIn(slova("vh_otozvan") + ".", vyvod)
        s = json.loads(vyvod.strip().splitlines()[-1])
        self.assertEqual((s["door_calls"], s["refresh_calls"]), (2, 1))

    def test_hranilishche_sekretov(self):
        if not shutil.which("dbus-run-session") or not shutil.which("gnome-keyring-daemon"):
            propusk.propustit(self, "нет dbus-run-session или gnome-keyring-daemon")
        st = self.stend("--access-s", "60")
        home = os.path.join(self.papka, "klient")
        skript = (
            'echo -n parol-svyazki | gnome-keyring-daemon --unlock --components=secrets >/dev/null; '
            'for i in 1 2; do "$KLIENT" vhod --home "$HOME_K" --accounts-url "$BAZA" || exit 9; done; '
            'ssylka=$(sed -n \'s/.*"secret-service:\\([^"]*\\)".*/\\1/p\' "$HOME_K/vhod.json"); '
            'echo "TOKEN=$(secret-tool lookup ssylka "$ssylka")"')
        env = sreda(KLIENT=KLIENT, HOME_K=home, BAZA=st.baza, HOME=self.papka,
                    TALVO_DESKTOP_EMAIL="test@example.com", TALVO_DESKTOP_PASSWORD="test")
        env.pop("XDG_RUNTIME_DIR", None)
        r = subprocess.run(["dbus-run-session", "--", "sh", "-c", skript], env=env, capture_output=True, text=True,
                           timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        stroki = [json.loads(s) for s in r.stdout.splitlines() if s.startswith("{")]
        self.assertEqual([(s["door_calls"], s["refresh_calls"]) for s in stroki], [(1, 0), (1, 1)])
        token = re.search(r"^TOKEN=(.*)$", r.stdout, re.M).group(1)
        self.assertGreater(len(token), 10, r.stdout)
        with open(os.path.join(home, "vhod.json"), encoding="utf-8") as f:
            fayl = f.read()
        self.assertIn('"refresh_token": "secret-service:', fayl)
        self.assertNotIn(token, fayl)
        self.assertNotIn(token, r.stdout.replace("TOKEN=" + token, ""))

    def test_nigde_net_sekretov(self):
        st = self.stend("--access-s", "60", "--polzovatel", "ivan@example.com:Sekretnyy-Parol-42:premium")
        para = ("ivan@example.com", "Sekretnyy-Parol-42")
        vyvody = [self.vhod(st, para=para) for _ in range(2)]
        kod, vyvod = self.terminal(st, ["ivan@example.com", "neverno", "ivan@example.com", "Sekretnyy-Parol-42"],
                                   home="t")
        self.assertEqual(kod, 0)
        home = os.path.join(self.papka, "klient")
        with open(os.path.join(home, "vhod.json"), encoding="utf-8") as f:
            access = json.load(f)["access_token"]
        tekst = vyvod + "".join(r.stdout + r.stderr for r in vyvody)
        for put in ("zhurnal.log", "servery.json", "vhod.json"):
            for h in (home, os.path.join(self.papka, "t")):
                if os.path.exists(os.path.join(h, put)):
                    with open(os.path.join(h, put), encoding="utf-8") as f:
                        soderzhimoe = f.read()
                    self.assertNotIn("Sekretnyy-Parol-42", soderzhimoe)
                    self.assertNotIn("neverno", soderzhimoe)
        for sekret in ("Sekretnyy-Parol-42", "neverno", access):
            self.assertNotIn(sekret, tekst)


def otozvat(stend, pochta, parol, device_id):
    """Revokes a device as the person would in the cabinet; False when the page did not allow it."""
    import http.cookiejar
    import urllib.parse
    banka = http.cookiejar.CookieJar()
    otkr = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(banka))
    try:
        with otkr.open(stend.baza + "/cabinet/devices", timeout=10) as o:
            stranica = o.read().decode()
    except Exception:
        return False
    forma = re.search(r'<form[^>]*action="([^"]*)"', stranica)
    if forma and "password" in stranica:
        dannye = urllib.parse.urlencode({"email": pochta, "password": parol, "dalee": "/cabinet/devices"}).encode()
        try:
            with otkr.open(urllib.parse.urljoin(stend.baza + "/cabinet/devices", forma.group(1)), dannye, timeout=10):
                pass
            with otkr.open(stend.baza + "/cabinet/devices", timeout=10) as o:
                stranica = o.read().decode()
        except Exception:
            return False
    m = re.search(r'<form[^>]*action="([^"]*)"[^>]*>(?:(?!</form>).)*' + re.escape(device_id) + r'.*?</form>', stranica, re.S)
    if not m:
        return False
    polya = dict(re.findall(r'<input[^>]*name="([^"]*)"[^>]*value="([^"]*)"', m.group(0)))
    try:
        with otkr.open(urllib.parse.urljoin(stend.baza + "/cabinet/devices", m.group(1)),
                       urllib.parse.urlencode(polya).encode(), timeout=10):
            pass
    except Exception:
        return False
    return True


if __name__ == "__main__":
    KLIENT, STEND = sys.argv[1], sys.argv[2]
    propusk.zapustit(argv=sys.argv[:1], verbosity=2)
