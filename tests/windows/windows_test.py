#!/usr/bin/env python3
"""The Windows client under Wine against the stand, on a virtual X display with a window manager and a
Windows text window in front:
- its version and the refused `toggle`;
- `run` dictates three recordings through the real pipeline (Ogg/Opus bodies, the texts inserted into the
  window in the order of speech although the answers come back in another order, the person's clipboard
  put back, the refresh token stored under the system's data protection and read back), in a client
  folder with a Cyrillic name;
- per-character typing of Cyrillic, accented Latin and an emoji;
- `app`: right Alt pressed and released on the X server (so that Wine's keyboard hook sees a real key,
  not an injected one, which the layer lets through by its rules) records from Wine's PulseAudio driver,
  fed by a virtual microphone, and the stand's text arrives in the window, the clipboard put back; the
  recording popup shows its red dot during the recording (layered, click-through, never activated, the text
  window keeping the focus) and its green check mark once the text is in; the window's login section went
  to the default browser (no web-view runtime, no Edge);
- the window process (`okno`) without the web-view runtime falls back to the default browser;
- with the runtime (its registry key, and a stand-in loader beside the program that records what it is
  asked): a show request starts one window process, whose window "Talvo" holds the view sent to the
  window's address; a close only hides it, the next show brings the same process's window back, and the
  client's end ends it; a runtime that refuses sends the process to its fallback and leaves no window;
- the self-update of a client the installer put in place, asked through the window's update action: the
  installer is downloaded from the stand's feed, waits while a recording is queued, then starts with its
  switches in order and the client quits; an installer whose SHA-256 is not the feed's never starts.
- the tray: its icon's kind read from inside Wine goes ready → recording → ready around a dictation, the
  newest history text chosen again from its menu lands in the text window that was in front, and Quit from
  the menu ends the client.
Every wait is bounded polling."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

ZDES = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ZDES, "..", "obshchee"))
sys.path.insert(0, os.path.join(ZDES, "..", "desktop"))
import propusk  # noqa: E402
import snimok  # noqa: E402
import stend as st  # noqa: E402

WINE = SBORKA = KLIENT_LINUX = STEND = None
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}
# Wine decodes the command line by the locale; the desktop's and the sound server's variables pass on.
PEREMENNYE = ("DISPLAY", "WINEPREFIX", "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG", "XDG_RUNTIME_DIR")


def klient():
    return os.path.join(SBORKA, "src", "talvo-desktop.exe")


def okno_exe():
    return os.path.join(SBORKA, "tests", "talvo_okno.exe")


def ustanovshik_exe():
    return os.path.join(SBORKA, "tests", "talvo_ustanovshik.exe")


def podmena_webview2():
    return os.path.join(SBORKA, "tests", "podmena", "WebView2Loader.dll")


def put_windows(put):
    """A Linux path as Windows programs under Wine see it."""
    return "Z:" + put.replace("/", "\\")


def okno_api(adres, put, telo=None):
    """One request to the client's window server: GET, or POST with a JSON body."""
    dannye = None if telo is None else json.dumps(telo).encode()
    zapros = urllib.request.Request(adres + put, data=dannye, method="GET" if telo is None else "POST",
                                    headers={"Content-Type": "application/json"})
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(zapros, timeout=30) as otvet:
        return json.load(otvet)


def sleduyushchaya_versiya():
    r = subprocess.run([KLIENT_LINUX, "--version"], capture_output=True, text=True, timeout=30, env=st.sreda())
    chasti = r.stdout.split()[-1].split(".")
    return ".".join(chasti[:-1] + [str(int(chasti[-1]) + 1)])


class Stol:
    """Xvfb + openbox + the Windows text window (talvo_okno) with the focus, in a Wine prefix of its own."""

    def __init__(self, papka):
        from stol_obshchee import nuzhny
        nuzhny("Xvfb", "openbox", "xdotool", "xprop")
        self.papka = papka
        self.processy = []
        r, w = os.pipe()
        self.processy.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                               "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL))
        os.close(w)
        with os.fdopen(r) as f:
            nomer = f.readline().strip()
        self.env = dict(st.sreda(), DISPLAY=":" + nomer, WINEPREFIX=os.environ["WINEPREFIX"], LC_ALL="C.UTF-8")
        self.processy.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        st.zhdat(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.vyvod(["xprop", "-root",
                                                                           "_NET_SUPPORTING_WM_CHECK"]),
                 60, chto="openbox")
        self.okno = None

    def vyvod(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=30).stdout.decode("utf-8", "replace")

    def windows(self, *argv, env=None, timeout=60):
        """A Windows program through the Wine runner, to its end."""
        return subprocess.run([WINE, *argv], env=env or self.env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def otkryt_okno(self):
        """The text window in front with the focus; its text is kept in a file."""
        self.fail = os.path.join(self.papka, "okno.txt")
        for konec in ("", ".gotov", ".stop"):
            if os.path.exists(self.fail + konec):
                os.remove(self.fail + konec)
        self.okno = subprocess.Popen([WINE, okno_exe(), "okno", self.fail], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        st.zhdat(lambda: os.path.exists(self.fail + ".gotov"), 120, chto="окно Windows с текстом")
        st.zhdat(lambda: "Talvo okno" in self.vyvod(["xdotool", "getwindowfocus", "getwindowname"]), 30,
                 chto="фокус у окна Windows")

    def vernut_fokus(self):
        """Wine without an XEmbed tray on the X server shows the notification area as a window of its own,
        which the window manager focuses when it appears; a person would click their window again. That
        window comes when Wine's desktop takes our icon, so it is waited for first."""
        st.zhdat(lambda: self.vyvod(["xdotool", "search", "--onlyvisible", "--name", "Wine System Tray"]).strip(),
                 60, chto="окно трея Wine")
        okna = self.vyvod(["xdotool", "search", "--name", "Talvo okno"]).split()
        if okna:
            subprocess.run(["xdotool", "windowactivate", okna[0]], env=self.env, timeout=10)
        st.zhdat(lambda: "Talvo okno" in self.vyvod(["xdotool", "getwindowfocus", "getwindowname"]), 30,
                 chto="фокус снова у окна Windows")

    def zakryt_okno(self):
        if self.okno is not None:
            open(self.fail + ".stop", "w").close()
            try:
                self.okno.wait(30)
            except subprocess.TimeoutExpired:
                self.okno.kill()
                self.okno.wait(10)
            self.okno = None

    def tekst(self):
        return st.prochitat(self.fail)

    def v_bufer(self, tekst):
        r = self.windows(okno_exe(), "bufer", tekst)
        if r.returncode != 0:
            raise AssertionError("буфер не положен: %r" % r.returncode)

    def bufer(self):
        put = os.path.join(self.papka, "bufer.txt")
        r = self.windows(okno_exe(), "bufer-v", put)
        if r.returncode != 0:
            raise AssertionError("буфер не прочитан: %r" % r.returncode)
        with open(put, encoding="utf-8") as f:
            return f.read()

    def popap(self):
        """What the client's popup window is, from inside Wine: {} when there is none."""
        put = os.path.join(self.papka, "popap.txt")
        if self.windows(okno_exe(), "popap", put).returncode != 0:
            return {}
        tekst = st.prochitat(put)
        return dict(chast.split("=") for chast in tekst.split()) if tekst != "net" else {}

    def trey(self):
        """The kind the client's tray icon shows, asked from inside Wine; "net" without a tray."""
        put = os.path.join(self.papka, "trey.txt")
        if self.windows(okno_exe(), "trey", put).returncode != 0:
            return "net"
        return st.prochitat(put)

    def vebokno(self):
        """The window process's window, from inside Wine: {} when there is none."""
        put = os.path.join(self.papka, "vebokno.txt")
        if self.windows(okno_exe(), "vebokno", put).returncode != 0:
            return {}
        tekst = st.prochitat(put)
        return dict(chast.split("=", 1) for chast in tekst.split()) if tekst != "net" else {}

    def okna(self):
        """The visible or minimised top-level windows inside Wine: "<pid> <class> <title>" lines."""
        put = os.path.join(self.papka, "okna.txt")
        self.windows(okno_exe(), "okna", put)
        return st.prochitat(put) if os.path.exists(put) else ""

    def trey_menyu(self, deystvie):
        """A tray menu action chosen as from the menu; whether the tray took it."""
        return self.windows(okno_exe(), "trey-menyu", deystvie).returncode == 0

    def cvet_popapa(self, cvet):
        """Whether a shown popup window has a spot of this colour (its alpha over black allowed for)."""
        for okno in self.vyvod(["xdotool", "search", "--onlyvisible", "--name", "^Talvo$"]).split():
            try:
                if len(snimok.snyat(self.env, okno).naiti(cvet, dopusk=14)) >= 10:
                    return True
            except (subprocess.CalledProcessError, ValueError):
                continue  # hidden or gone between the search and the shot
        return False

    def zakryt(self):
        self.zakryt_okno()
        # Every Windows program of this prefix, the client among them, ends with its server.
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, capture_output=True)
        for p in reversed(self.processy):
            st_ostanovit(p)


def st_ostanovit(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)


class Windows(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.papka = self.tmp.name
        self.stol = Stol(self.papka)
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.stol.zakryt)

    def stend(self, imya, stt="dlina"):
        s = st.Stend(STEND, os.path.join(self.papka, imya), stt=stt)
        self.addCleanup(s.stop)
        return s

    def test_versiya_i_toggle(self):
        r = self.stol.windows(klient(), "--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        linux = subprocess.run([KLIENT_LINUX, "--version"], capture_output=True, timeout=30)
        self.assertEqual(r.stdout.replace(b"\r\n", b"\n"), linux.stdout)
        r = self.stol.windows(klient(), "toggle", "--home", os.path.join(self.papka, "toggle"))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        oshibka = r.stderr.decode("utf-8", "replace")
        self.assertIn("на Windows нажмите Правый Alt", oshibka)
        self.assertIn("toggle — для Linux/Wayland", oshibka)

    def run_klienta(self, s, home, *wav, env=None):
        b = s.baza
        argv = [klient(), "run", "--home", home, "--accounts-url", b, "--batch-url", b, "--gateway-url", ""]
        for w in wav:
            argv += ["--wav", w]
        return self.stol.windows(*argv, "--until-empty", "120", env=env or self.stol.env, timeout=300)

    def test_run_po_poryadku_rechi_opus_bufer_i_token_pod_zashchitoy(self):
        s = self.stend("stend")
        # A person's folder name beyond the ANSI code page.
        home = os.path.join(self.papka, "Иван", "klient")
        a, b, c = (st.zapis(os.path.join(self.papka, imya), sek) for imya, sek in
                   (("a.wav", 1.0), ("b.wav", 1.5), ("c.wav", 2.0)))
        # Answers come back c, a, b; the texts go into the window a, b, c.
        s.sboi({"put": "/v2/transcribe", "esli_tekst": "dlina 1000", "zaderzhka_ms": 1500},
               {"put": "/v2/transcribe", "esli_tekst": "dlina 1500", "zaderzhka_ms": 3000})
        self.stol.v_bufer("моё 😀")
        self.stol.otkryt_okno()
        r = self.run_klienta(s, home, a, b, c, env=dict(self.stol.env, **PARA))
        vyvod = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, vyvod)
        self.assertIn("#1 в очереди: a.wav", vyvod)
        st.zhdat(lambda: "dlina 2000" in self.stol.tekst(), 30, chto="третий текст в окне")
        tekst = self.stol.tekst()
        mesta = [tekst.find(t) for t in ("dlina 1000", "dlina 1500", "dlina 2000")]
        self.assertTrue(-1 not in mesta and mesta == sorted(mesta), "порядок речи: %r" % tekst)
        self.assertEqual(self.stol.bufer(), "моё 😀", "буфер человека возвращён")
        tela = [z for z in s.zhurnal() if z["put"] == "/v2/transcribe"]
        self.assertEqual([z["content_type"] for z in tela], ["audio/ogg"] * 3, "libopus beside the program")
        # The refresh token is protected for the account: the file holds only what the system's data
        # protection made of it, and the client reads it back: a refused access token costs one refresh.
        with open(os.path.join(home, "vhod.json"), encoding="utf-8") as f:
            vhod = json.load(f)
        self.assertTrue(vhod["refresh_token"].startswith("dpapi:"), vhod["refresh_token"][:12])
        zashchishchen = base64.b64decode(vhod["refresh_token"][len("dpapi:"):])
        self.assertGreater(len(zashchishchen), 32)
        ostatok = [f for f in os.listdir(os.path.join(home, "ochered")) if f.endswith((".wav", ".txt", ".try"))]
        self.assertEqual(ostatok, [])
        s.sbros()
        s.sboi({"put": "/v2/transcribe", "status": 401, "raz": 1})
        r = self.run_klienta(s, home, a)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode("utf-8", "replace"))
        self.assertEqual(s.skolko("/api/token/refresh"), 1)
        self.assertEqual(s.skolko("/api/client/token"), 0, "no password asked: the stored login served")

    def test_posimvolno(self):
        tekst = "Привет, café ёЁ ✓ 😀"
        s = self.stend("stend-posimvolno", stt="tekst:" + tekst)
        home = os.path.join(self.papka, "posimvolno")
        os.makedirs(home)
        with open(os.path.join(home, "nastroyki.json"), "w", encoding="utf-8") as f:
            json.dump({"vstavka": "posimvolno"}, f)
        self.stol.otkryt_okno()
        r = self.run_klienta(s, home, st.zapis(os.path.join(self.papka, "p.wav"), 1.0),
                             env=dict(self.stol.env, **PARA))
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode("utf-8", "replace"))
        st.zhdat(lambda: tekst in self.stol.tekst(), 30, chto="текст по символам")
        self.assertEqual(self.stol.tekst().strip(), tekst)

    def zapustit_app(self, tekst, imya):
        """The stand answering `tekst`, a PulseAudio server with a virtual microphone, the text window in
        front and the client in app mode, logged in by the password pair."""
        from stol_obshchee import Mikrofon, nuzhny, zapustit_pulse
        nuzhny("pulseaudio", "pactl", "espeak-ng")
        s = self.stend("stend-" + imya, stt="tekst:" + tekst)
        pa, env_pulse, fifo = zapustit_pulse(self.papka, self.stol.env)
        self.addCleanup(st_ostanovit, pa)
        mik = Mikrofon(fifo)
        self.addCleanup(mik.zakryt)
        env = dict(self.stol.env, **{k: env_pulse[k] for k in PEREMENNYE if k in env_pulse}, **PARA)
        home = os.path.join(self.papka, imya)
        os.makedirs(home)
        self.stol.v_bufer("моё 😀")
        self.stol.otkryt_okno()
        b = s.baza
        vyvod = open(os.path.join(self.papka, imya + ".vyvod"), "wb")
        self.addCleanup(vyvod.close)
        app = subprocess.Popen([WINE, klient(), "app", "--home", home, "--accounts-url", b, "--batch-url", b,
                                "--gateway-url", ""], env=env, stdin=subprocess.DEVNULL, stdout=vyvod,
                               stderr=subprocess.STDOUT)
        self.addCleanup(st_ostanovit, app)

        def zhurnal():
            return st.prochitat(os.path.join(home, "zhurnal.log"))

        st.zhdat(lambda: "трей: " in zhurnal() or "работаю в консоли" in zhurnal() or app.poll() is not None,
                 120, chto="app запущен")
        self.assertIsNone(app.poll(), zhurnal())
        st.zhdat(lambda: os.path.exists(os.path.join(home, "vhod.json")), 60, chto="вход по паре")

        def zapis_idet():
            r = subprocess.run(["pactl", "list", "short", "source-outputs"], env=env_pulse, capture_output=True,
                               text=True, timeout=10)
            return r.returncode == 0 and r.stdout.strip() != ""

        # The client's sound library has found the sound server (Wine names it by its loader): the client
        # is up and idle.
        def klient_na_zvuke():
            r = subprocess.run(["pactl", "list", "short", "clients"], env=env_pulse, capture_output=True,
                               text=True, timeout=10).stdout
            return any(stroka.split("\t")[-1] != "pactl" for stroka in r.splitlines())

        st.zhdat(klient_na_zvuke, 60, shag=0.1, chto="клиент на звуковом сервере")
        self.stol.vernut_fokus()
        return s, app, home, zhurnal, zapis_idet, mik

    def test_app_pravyy_alt_i_mikrofon(self):
        from stol_obshchee import rech_16k
        tekst = "Привет из Wine"
        s, app, home, zhurnal, zapis_idet, mik = self.zapustit_app(tekst, "app")
        # A show request to the window server: without the web-view runtime and Edge (Wine has neither) the
        # page goes to the default browser.
        with open(os.path.join(home, "okno.json"), encoding="utf-8") as f:
            adres = json.load(f)["url"]
        zapros = urllib.request.Request(adres + "api/okno/pokazat", data=b"{}", method="POST",
                                        headers={"Content-Type": "application/json"})
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(zapros, timeout=30) as otvet:
            self.assertEqual(otvet.status, 200)
        try:
            st.zhdat(lambda: "окно: браузер по умолчанию" in zhurnal(), 60, chto="окно в браузере по умолчанию")
        except AssertionError as e:
            raise AssertionError(str(e) + "\n" + zhurnal()) from None

        # Right Alt toggles, counted at its release: one press starts the recording, the next one stops it.
        subprocess.run(["xdotool", "key", "Alt_R"], env=self.stol.env, timeout=10)
        try:
            st.zhdat(zapis_idet, 90, shag=0.1, chto="запись началась по правому Alt")
        except AssertionError as e:
            with open(os.path.join(self.papka, "app.vyvod"), encoding="utf-8", errors="replace") as f:
                raise AssertionError(str(e) + "\n" + zhurnal()[-3000:] + f.read()[-3000:]) from None
        # The popup: shown, layered, click-through and never activated; the text window keeps the focus.
        st.zhdat(lambda: self.stol.popap().get("vidno") == "1", 60, chto="попап записи виден")
        popap = self.stol.popap()
        ex = int(popap["ex"])
        self.assertTrue(ex & 0x80000 and ex & 0x20 and ex & 0x8000000 and ex & 0x8, popap)
        self.assertEqual(popap["vperedi"], "0", "the popup never becomes the foreground window")
        self.assertIn("Talvo okno", self.stol.vyvod(["xdotool", "getwindowfocus", "getwindowname"]))
        st.zhdat(lambda: self.stol.cvet_popapa((217, 48, 37)), 30, chto="красная точка записи на попапе")
        self.assertTrue(mik.skazat(rech_16k("привет из вайн")).wait(30), "микрофон проговорил фразу")
        subprocess.run(["xdotool", "key", "Alt_R"], env=self.stol.env, timeout=10)
        # The inserted frame stays a second: the shots follow each other closely.
        st.zhdat(lambda: self.stol.cvet_popapa((31, 157, 99)), 120, shag=0.02,
                 chto="зелёная галочка «вставлено» на попапе: " + zhurnal()[-2000:])
        st.zhdat(lambda: tekst in self.stol.tekst(), 120, chto="распознанный текст в окне: " + zhurnal()[-2000:])
        self.assertEqual(self.stol.tekst().strip(), tekst)
        tela = [z for z in s.zhurnal() if z["put"] == "/v2/transcribe"]
        self.assertEqual(len(tela), 1)
        self.assertGreater(tela[0]["bajt"], 1000, "the recording carried sound")
        st.zhdat(lambda: self.stol.bufer() == "моё 😀", 10, shag=0.5, chto="буфер человека возвращён")

    def test_okno_bez_webview2_v_brauzer(self):
        r = self.stol.windows(klient(), "okno", "http://127.0.0.1:9/sekret/")
        oshibka = r.stderr.decode("utf-8", "replace")
        self.assertIn("окно: WebView2 не встал (RuntimeError: WebView2Loader.dll не найден", oshibka)
        # Wine has no Edge; its default browser takes the address.
        self.assertEqual(r.returncode, 0, oshibka)
        r = self.stol.windows(klient(), "okno", "http://example.com/")
        self.assertEqual(r.returncode, 2)
        self.assertIn("okno: нужен адрес окна", r.stderr.decode("utf-8", "replace"))

    def ustanovit_klienta(self):
        """The client as the installer leaves it: the program, its libraries and languages, and the
        uninstaller beside them, in a folder outside any build tree."""
        papka = os.path.join(self.papka, "Talvo")
        istochnik = os.path.dirname(klient())
        os.makedirs(papka)
        for imya in os.listdir(istochnik):
            if imya == "talvo-desktop.exe" or imya.endswith(".dll"):
                shutil.copy(os.path.join(istochnik, imya), papka)
        shutil.copytree(os.path.join(istochnik, "yazyki"), os.path.join(papka, "yazyki"))
        open(os.path.join(papka, "unins000.exe"), "wb").close()
        return os.path.join(papka, "talvo-desktop.exe")

    def zapustit_ustanovlennyy(self, programma, s, home, imya, obnovlenie=True, env=None):
        vyvod = open(os.path.join(self.papka, imya + ".vyvod"), "wb")
        self.addCleanup(vyvod.close)
        b = s.baza
        app = subprocess.Popen([WINE, programma, "app", "--home", home, "--accounts-url", b, "--batch-url", b,
                                "--gateway-url", ""], env=dict(self.stol.env, **PARA, **(env or {})),
                               stdin=subprocess.DEVNULL, stdout=vyvod, stderr=subprocess.STDOUT)
        self.addCleanup(st_ostanovit, app)
        zhurnal = os.path.join(home, "zhurnal.log")
        st.zhdat(lambda: "трей: " in st.prochitat(zhurnal) or "работаю в консоли" in st.prochitat(zhurnal)
                 or app.poll() is not None, 120, chto="app запущен")
        self.assertIsNone(app.poll(), st.prochitat(zhurnal))
        st.zhdat(lambda: os.path.exists(os.path.join(home, "okno.json")), 60, chto="okno.json")
        with open(os.path.join(home, "okno.json"), encoding="utf-8") as f:
            adres = json.load(f)["url"]
        if not obnovlenie:
            return app, adres

        # The watcher has read the stand's feed: the window offers the update this client installs itself.
        def sam():
            o = okno_api(adres, "api/sost").get("obnovlenie")
            return o is not None and o.get("sam") is True
        try:
            st.zhdat(sam, 60, shag=0.5, chto="обновление «сам» в окне")
        except AssertionError as e:
            raise AssertionError(str(e) + "\n" + st.prochitat(zhurnal)) from None
        return app, adres

    def postavit_webview2(self):
        """The web-view runtime as its installer registers it, and the stand-in loader beside a client put in
        place as the installer leaves it; the loader's record of calls."""
        klyuch = r"HKCU\SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
        r = self.stol.windows("reg", "add", klyuch, "/v", "pv", "/d", "120.0.2210.91", "/f")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(self.stol.windows, "reg", "delete", klyuch, "/f")
        programma = self.ustanovit_klienta()
        shutil.copy(podmena_webview2(), os.path.dirname(programma))
        return programma, os.path.join(self.papka, "webview2.log")

    def test_okno_s_webview2(self):
        programma, zapisi = self.postavit_webview2()
        s = self.stend("stend-webview2")
        home = os.path.join(self.papka, "webview2")
        app, adres = self.zapustit_ustanovlennyy(programma, s, home, "webview2", obnovlenie=False,
                                                 env={"TALVO_PODMENA_ZHURNAL": put_windows(zapisi)})
        zhurnal = os.path.join(home, "zhurnal.log")
        self.assertEqual(okno_api(adres, "api/okno/pokazat", {}), {"ok": True})
        st.zhdat(lambda: self.stol.vebokno().get("vidno") == "1", 60,
                 chto="окно процесса окна видно: " + st.prochitat(zhurnal)[-2000:])
        self.assertEqual(self.stol.vebokno()["zaglavie"], "Talvo")
        st.zhdat(lambda: "adres " in st.prochitat(zapisi), 30, chto="вид отправлен по адресу")
        stroki = st.prochitat(zapisi).splitlines()
        # The view keeps its profile in the client's folder (the program's may not be writable), fills the
        # window, is shown, and goes to the window's page.
        self.assertTrue(stroki[0].startswith("sreda ") and stroki[0].endswith("\\Talvo\\webview2"), stroki)
        self.assertEqual(stroki[1], "vid", stroki)
        granicy = [int(x) for x in stroki[2].split()[1:]] if stroki[2].startswith("granicy ") else []
        self.assertTrue(len(granicy) == 2 and granicy[0] >= 720 and granicy[1] >= 400, stroki)
        self.assertEqual(stroki[3], "vidno 1", stroki)
        self.assertTrue(stroki[4].startswith("adres " + adres), stroki)
        self.assertIn("окно: WebView2 120.0.2210.91: процесс окна pid", st.prochitat(zhurnal))

        # The person's close hides the window; the next show brings the same process's window back.
        self.assertEqual(self.stol.windows(okno_exe(), "vebokno-zakryt").returncode, 0)
        st.zhdat(lambda: self.stol.vebokno().get("vidno") == "0", 30, chto="окно спрятано, не закрыто")
        self.assertNotIn("zakryt", st.prochitat(zapisi).splitlines())
        self.assertEqual(okno_api(adres, "api/okno/pokazat", {}), {"ok": True})
        st.zhdat(lambda: self.stol.vebokno().get("vidno") == "1", 30, chto="окно снова видно")
        # The window process wakes on the show request as the client looks for a window to raise: either
        # may come first, and no second process starts.
        tekst = st.prochitat(zhurnal)
        self.assertEqual(tekst.count("процесс окна pid"), 1, tekst[-2000:] + self.stol.okna())
        self.assertTrue("окно WebView2 уже запущено — покажется само" in tekst or
                        tekst.count("окно: вперёд уже открытое окно") == 1, tekst[-2000:])

        # The client's end ends the window process: its view closed, its window gone.
        self.assertTrue(self.stol.trey_menyu("vyhod"))
        st.zhdat(lambda: app.poll() is not None, 60, chto="клиент вышел")
        st.zhdat(lambda: self.stol.vebokno() == {}, 60, chto="окно процесса окна закрылось")
        self.assertEqual(st.prochitat(zapisi).splitlines()[-1], "zakryt")

    def test_okno_webview2_otkazal(self):
        programma, zapisi = self.postavit_webview2()
        for otkaz, prichina in (("srazu", "CreateCoreWebView2EnvironmentWithOptions: 0x80070002"),
                                ("sreda", "среда не создана: 0x80004005")):
            with self.subTest(otkaz=otkaz):
                env = dict(self.stol.env, TALVO_PODMENA_OTKAZ=otkaz, TALVO_PODMENA_ZHURNAL=put_windows(zapisi))
                r = self.stol.windows(programma, "okno", "http://127.0.0.1:9/sekret/", env=env)
                oshibka = r.stderr.decode("utf-8", "replace")
                self.assertIn("окно: WebView2 не встал (RuntimeError: " + prichina, oshibka)
                # Wine has no Edge; its default browser takes the address; no window of ours is left.
                self.assertEqual(r.returncode, 0, oshibka)
                self.assertEqual(self.stol.vebokno(), {})

    def test_samoobnovlenie_cherez_okno(self):
        novaya = sleduyushchaya_versiya()
        s = self.stend("stend-obnovlenie", stt="tekst:после обновления")
        imya = "Talvo-Setup-%s.exe" % novaya
        os.makedirs(os.path.join(self.papka, "stend-obnovlenie", "download"), exist_ok=True)
        na_stende = os.path.join(self.papka, "stend-obnovlenie", "download", imya)
        shutil.copy(ustanovshik_exe(), na_stende)
        with open(na_stende, "rb") as f:
            dannye = f.read()
        sha = hashlib.sha256(dannye).hexdigest()
        lenta = {"version": novaya, "download_url": s.baza + "/download/" + imya, "sha256": sha,
                 "size": len(dannye)}
        s._zapros("/_stend/lenta", {"platform": "windows", "lenta": lenta})
        programma = self.ustanovit_klienta()

        # A recording waits in the queue: the batch service refuses it until the test lets it through.
        home = os.path.join(self.papka, "samo")
        os.makedirs(os.path.join(home, "ochered"))
        st.zapis(os.path.join(home, "ochered", "00000001.wav"), 1.0)
        s.sboi({"put": "/v2/transcribe", "status": 503, "raz": 0})
        self.stol.otkryt_okno()
        app, adres = self.zapustit_ustanovlennyy(programma, s, home, "samo")
        self.stol.vernut_fokus()
        zhurnal = os.path.join(home, "zhurnal.log")
        self.assertEqual(okno_api(adres, "api/obnovit", {}), {"ok": True, "kak": "sam"})
        zhdet = "Версия %s скачана — установлю, когда Talvo освободится (записей в очереди: 1)" % novaya
        st.zhdat(lambda: zhdet in st.prochitat(zhurnal), 60, chto="ждёт очередь: " + st.prochitat(zhurnal)[-2000:])
        zapis = os.path.join(home, "obnovlenie", imya + ".argumenty")
        self.assertFalse(os.path.exists(zapis), "the installer waits for the queue")
        self.assertIsNone(app.poll())

        s.sbros()
        st.zhdat(lambda: "после обновления" in self.stol.tekst(), 120, chto="текст из очереди вставлен")
        st.zhdat(lambda: os.path.exists(zapis), 60, chto="установщик запущен: " + st.prochitat(zhurnal)[-2000:])
        self.assertEqual(st.prochitat(zapis), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/ZHDAT=1\n")
        st.zhdat(lambda: app.poll() is not None, 60, chto="клиент вышел после запуска установщика")
        self.assertEqual(app.returncode, 0)
        tekst = st.prochitat(zhurnal)
        self.assertEqual(tekst.count(zhdet), 1, "the waiting words are journalled once per change")
        self.assertIn("Устанавливаю версию %s…" % novaya, tekst)

        # A download whose SHA-256 is not the feed's is removed and never started.
        lenta["sha256"] = "0" * 64
        s._zapros("/_stend/lenta", {"platform": "windows", "lenta": lenta})
        home = os.path.join(self.papka, "samo-sha")
        app, adres = self.zapustit_ustanovlennyy(programma, s, home, "samo-sha")
        zhurnal = os.path.join(home, "zhurnal.log")
        self.assertEqual(okno_api(adres, "api/obnovit", {}), {"ok": True, "kak": "sam"})
        pochemu = "обновление: sha256 скачанного %s, в ленте %s" % (sha, "0" * 64)
        st.zhdat(lambda: pochemu in st.prochitat(zhurnal), 60, chto="sha256 в журнале")
        st.zhdat(lambda: not okno_api(adres, "api/sost")["obnovlenie"]["idet"], 30, shag=0.5,
                 chto="обновление закончилось")
        tekst = st.prochitat(zhurnal)
        self.assertIn("Скачанная версия %s не прошла проверку" % novaya, tekst)
        self.assertNotIn("Устанавливаю", tekst)
        self.assertEqual(os.listdir(os.path.join(home, "obnovlenie")), [])
        self.assertIsNone(app.poll(), "the client keeps running its version")

    def test_trey_vid_i_vstavka_snova(self):
        from stol_obshchee import rech_16k
        tekst = "Снова из трея"
        s, app, home, zhurnal, zapis_idet, mik = self.zapustit_app(tekst, "trey")
        self.assertIn("трей: lotok", zhurnal())
        st.zhdat(lambda: self.stol.trey() == "gotov", 30, chto="значок трея «готов»")
        # Wine without an XEmbed tray on the X server keeps the icons in a window of its own.
        lotok = self.stol.vyvod(["xdotool", "search", "--name", "System Tray"]).split()
        print("окна трея Wine: %r" % lotok, file=sys.stderr)
        subprocess.run(["xdotool", "key", "Alt_R"], env=self.stol.env, timeout=10)
        st.zhdat(zapis_idet, 90, shag=0.1, chto="запись началась по правому Alt: " + zhurnal()[-2000:])
        st.zhdat(lambda: self.stol.trey() == "zapis", 30, chto="значок трея «запись»")
        self.assertTrue(mik.skazat(rech_16k("снова из трея")).wait(30), "микрофон проговорил фразу")
        subprocess.run(["xdotool", "key", "Alt_R"], env=self.stol.env, timeout=10)
        st.zhdat(lambda: tekst in self.stol.tekst(), 120, chto="распознанный текст в окне: " + zhurnal()[-2000:])
        st.zhdat(lambda: self.stol.trey() == "gotov", 30, chto="значок трея снова «готов»")
        # The newest history text again from the menu: the menu takes the foreground for its own window,
        # the text still goes into the window that was in front before it.
        st.zhdat(lambda: os.path.exists(os.path.join(home, "istoriya.jsonl")), 30, chto="история записана")
        self.assertTrue(self.stol.trey_menyu("posledniya"), "the tray took the action")
        st.zhdat(lambda: self.stol.tekst().count(tekst) == 2, 30,
                 chto="текст вставлен снова: %r\n%s" % (self.stol.tekst(), zhurnal()[-2000:]))
        self.assertIn("Talvo okno", self.stol.vyvod(["xdotool", "getwindowfocus", "getwindowname"]))
        # Quit from the menu ends the client, and its tray window with it.
        self.assertTrue(self.stol.trey_menyu("vyhod"))
        st.zhdat(lambda: app.poll() is not None, 60, chto="клиент вышел из меню трея")
        self.assertEqual(app.returncode, 0)
        self.assertEqual(self.stol.trey(), "net")


if __name__ == "__main__":
    WINE, SBORKA, KLIENT_LINUX, STEND = (sys.argv.pop(1) for _ in range(4))
    if not os.path.exists(klient()) or not os.path.exists(okno_exe()):
        propusk.propustit_skript("нет Windows-клиента (scripts/windows/sobrat): " + klient())
    if not shutil.which("wine"):
        propusk.propustit_skript("нет Wine")
    propusk.zapustit(verbosity=2)
