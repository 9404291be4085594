#!/usr/bin/env python3
"""The real client in app mode on an X desktop, against the stand.

Xvfb + openbox + a Tk text widget with the focus + xclip, a private PulseAudio whose default source
is fed with flite speech like a microphone, and talvo-desktop `app` with its tray icon floating (the
screen has no tray host):

- F9 held while a sentence is spoken, then let go: the text lands in the widget through Ctrl+V and
  the clipboard holds what it held before (a text, nothing, an image); once with real recognition;
- per-character typing of Cyrillic, accented Latin, a tab, a line break and an emoji, with the
  keyboard mapping left as it was;
- a premium account's recording comes back by the live path and never goes to batch; when the gateway
  fails after end, the recording goes by batch exactly once and its text is inserted;
- `toggle` twice over the control socket, and `toggle` with no client running;
- Esc during a recording (F9 held, or started by `toggle`) cancels it: nothing sent, nothing inserted;
- the tray's journal line, Ctrl+C ending with exit 0, the clipboard kept by a holder.

Usage: stol_app.py TALVO_DESKTOP TALVO_STEND [test|zamer]. `zamer` is not a test: it times 20
dictations (key release to text in the widget) and the client's idle minute.
Exit 77 (skipped) when the programs are missing. Every wait is a bounded poll.
"""
import datetime
import faulthandler
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import stol_obshchee as so
from stol_obshchee import Mikrofon, Stol, derzhatel_zhiv, nuzhny, ostanovit, png_1x1, proverit, zapustit_pulse, zhdat
import stend as st

KLIENT = sys.argv[1]
STEND = sys.argv[2]
CHTO = sys.argv[3] if len(sys.argv) > 3 else "test"

PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}
PREMIUM = ("prem@example.com", "Prem-42")
FRAZA = "the quick brown fox jumps over the lazy dog"
# What the client needs of the desktop's and PulseAudio's environment.
PEREMENNYE = ("DISPLAY", "HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG")
VYVODY = []  # the clients' console output files, shown when a check fails


def rech_flite(papka, tekst):
    """flite's "rms" voice: 16 kHz mono PCM16 without the WAV header."""
    put = os.path.join(papka, "fraza.wav")
    subprocess.run(["flite", "-voice", "rms", "-t", tekst, "-o", put], check=True, timeout=60)
    import wave
    with wave.open(put) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2), "flite: не 16 кГц моно"
        return w.readframes(w.getnframes())


def vremya_zhurnala(stroka):
    """The wall-clock moment of a journal line "YYYY-MM-DD HH:MM:SS.mmm text" (local time)."""
    return datetime.datetime.strptime(stroka[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()


class App:
    """talvo-desktop `app` in its own client folder, in the desktop's and PulseAudio's environment,
    logged in by the password pair of the environment."""

    def __init__(self, papka, imya, env_stola, stend, nastroyki=None, para=PARA, potok=False, obertka=()):
        self.env_stola = env_stola
        self.home = os.path.join(papka, imya)
        os.makedirs(self.home, mode=0o700)
        if nastroyki is not None:
            with open(os.path.join(self.home, "nastroyki.json"), "w", encoding="utf-8") as f:
                json.dump(nastroyki, f, ensure_ascii=False)
        self.xdg = os.path.join(papka, imya + "-xdg")  # where start at login would go
        env = st.sreda(**{k: env_stola[k] for k in PEREMENNYE if k in env_stola}, XDG_CONFIG_HOME=self.xdg, **para)
        self.vyvod_put = os.path.join(papka, imya + ".vyvod")
        VYVODY.append(self.vyvod_put)
        self.vyvod_f = open(self.vyvod_put, "w")
        b = stend.baza
        self.p = subprocess.Popen([*obertka, KLIENT, "app", "--home", self.home, "--accounts-url", b, "--batch-url", b,
                                   "--gateway-url", stend.ws if potok else ""],
                                  env=env, stdin=subprocess.DEVNULL, stdout=self.vyvod_f, stderr=subprocess.STDOUT)
        zhdat(lambda: "работаю в консоли" in self.zhurnal() or "трей: " in self.zhurnal() or self.p.poll() is not None,
              60, chto="app с треем или в консоли")
        if self.p.poll() is not None:
            raise AssertionError("app вышел с кодом %s: %s" % (self.p.returncode, self.vyvod()))

    def zhurnal(self):
        return st.prochitat(os.path.join(self.home, "zhurnal.log"))

    def vyvod(self):
        with open(self.vyvod_put, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stroka(self, kusok):
        """The journal line holding this piece, or None."""
        for s in self.zhurnal().splitlines():
            if kusok in s:
                return s
        return None

    def zapis_idet(self):
        """The client's capture stream is open on the sound server."""
        r = subprocess.run(["pactl", "list", "short", "source-outputs"], env=self.env_stola, capture_output=True,
                           text=True, timeout=10)
        return r.returncode == 0 and r.stdout.strip() != ""

    def toggle(self, home=None):
        return subprocess.run([KLIENT, "toggle", "--home", home or self.home], env=st.sreda(), capture_output=True,
                              text=True, timeout=20, stdin=subprocess.DEVNULL)

    def prervat(self):
        """Ctrl+C: the exit code, or None when it did not end within 30 seconds."""
        self.p.send_signal(signal.SIGINT)
        try:
            return self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            return None

    def zakryt(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=10)
        self.vyvod_f.close()


def diktovka(app, mik, rech, s):
    """Holds F9 while the phrase is spoken into the microphone, then lets go; the wall-clock moment
    the X server took the release."""
    subprocess.run(["xdotool", "keydown", "F9"], env=s.env, timeout=10)
    zhdat(app.zapis_idet, 20, shag=0.1, chto="запись началась по F9")
    if not mik.skazat(rech).wait(30):
        raise AssertionError("микрофон не проговорил фразу")
    time.sleep(0.3)  # the speaker's pause before letting go: part of the recording, not a wait
    return s.otpustit("F9")


def pustoy_bufer(s):
    """Nobody owns the clipboard: an owner takes it and goes away."""
    p = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-quiet"], env=s.env, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(b"vremenno")
    p.stdin.close()
    zhdat(lambda: s.bufer() == (0, b"vremenno"), chto="xclip владеет буфером")
    ostanovit(p)
    zhdat(lambda: s.bufer()[0] != 0, chto="буфер ничей")


def zagruzheny(pid, imena):
    """Which of these libraries (by the start of the file name) the process has mapped."""
    with open("/proc/%d/maps" % pid) as f:
        fayly = {os.path.basename(l.split()[-1]) for l in f if "/" in l}
    return sorted(f for f in fayly if any(f.startswith(i) for i in imena))


def derzhateli(env_stola):
    """The clipboard holders on this desktop (processes named talvo-bufer with its DISPLAY)."""
    nashi = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if not derzhatel_zhiv(int(pid)):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                okr = f.read().split(b"\0")
        except OSError:
            continue
        if ("DISPLAY=" + env_stola["DISPLAY"]).encode() in okr:
            nashi.append(int(pid))
    return nashi


def test_bufer_i_toggle(papka, s, env, mik, rech):
    """Dictations by F9 with the clipboard holding a text, nothing and an image; `toggle`; Ctrl+C."""
    tekst = "Диктовка через буфер."
    stend = st.Stend(STEND, os.path.join(papka, "stend-bufer"), stt="tekst:" + tekst)
    app = None
    try:
        app = App(papka, "bufer", env, stend, {"hotkey": "f9", "vstavka": "bufer"})
        proverit(app.stroka("трей: ugol") is not None,
                 "без лотка на экране значок плавает в углу: " + str(app.stroka("тре")))
        proverit(app.stroka("держите F9 и говорите; выход — меню трея или Ctrl+C") is not None,
                 "подсказка про F9 в журнале")
        # Run from a build tree: asked after the login, start at login stays off and no file appears.
        proverit(app.stroka("автозапуск: выключен") is not None and
                 not os.path.exists(os.path.join(app.xdg, "autostart", "talvo-desktop.desktop")),
                 "автозапуск после входа: " + str(app.stroka("автозапуск")))
        # Logged in and waiting: the secret store was asked from a process of its own and the sound
        # server's library waits for the first recording, so neither GLib nor PulseAudio is loaded.
        lishnie = zagruzheny(app.p.pid, ("libglib", "libgio", "libsecret", "libpulse"))
        proverit(not lishnie, "в покое не загружены GLib и PulseAudio: %s" % lishnie)

        png = png_1x1()
        for n, (opisanie, polozhit, proverka) in enumerate((
                ("текст", lambda: s.v_bufer("прежний текст".encode()),
                 lambda: s.bufer() == (0, "прежний текст".encode())),
                ("пусто", lambda: pustoy_bufer(s), lambda: s.bufer()[0] != 0),
                ("картинка", lambda: s.v_bufer(png, "image/png"), lambda: s.bufer("image/png") == (0, png))), 1):
            s.ochistit_vidzhet()
            polozhit()
            diktovka(app, mik, rech, s)
            try:
                zhdat(lambda: s.tekst() == tekst, 30, chto="текст")
                proverit(True, "F9 (в буфере %s): текст в виджете" % opisanie)
            except AssertionError:
                proverit(False, "F9 (в буфере %s): в виджете %r" % (opisanie, s.tekst()))
            zhdat(lambda: app.stroka("#%d вставлено" % n), 10, chto="#%d вставлено" % n)
            proverit(proverka(), "в буфере снова %s" % opisanie)
        proverit(stend.skolko("/v2/transcribe") == 3 and stend.skolko("/v2/live") == 0,
                 "бесплатный вход: три записи батчем, потока нет")
        proverit(zagruzheny(app.p.pid, ("libpulse-simple.so",)) != [], "после первой записи PulseAudio загружен")

        # The control socket: two toggles make one dictation.
        s.ochistit_vidzhet()
        s.v_bufer("прежний текст".encode())
        r1 = app.toggle()
        proverit(r1.returncode == 0 and r1.stdout.strip() == "ok zapis", "toggle: %r" % r1.stdout.strip())
        zhdat(app.zapis_idet, 20, shag=0.1, chto="запись по toggle")
        mik.skazat(rech).wait(30)
        r2 = app.toggle()
        proverit(r2.returncode == 0 and r2.stdout.strip() == "ok stop", "toggle второй раз: %r" % r2.stdout.strip())
        try:
            zhdat(lambda: s.tekst() == tekst, 30, chto="текст по toggle")
            proverit(True, "toggle: текст в виджете")
        except AssertionError:
            proverit(False, "toggle: в виджете %r" % s.tekst())
        zhdat(lambda: app.stroka("#4 вставлено"), 10, chto="#4 вставлено")
        proverit(s.bufer() == (0, "прежний текст".encode()), "после toggle буфер прежний")

        # Ctrl+C ends the console; the person's clipboard outlives the client.
        kod = app.prervat()
        proverit(kod == 0, "Ctrl+C: код выхода %r" % kod)
        proverit(s.bufer() == (0, "прежний текст".encode()), "после выхода буфер прежний: %r" % (s.bufer(),))
        pids = derzhateli(s.env)
        proverit(len(pids) == 1, "буфер держит talvo-bufer %s" % pids)
        s.v_bufer(b"novoe")
        for pid in pids:
            zhdat(lambda: not derzhatel_zhiv(pid), chto="держатель ушёл после нового копирования")
        r3 = app.toggle(os.path.join(papka, "net-klienta"))
        proverit(r3.returncode == 1 and r3.stderr.startswith("Talvo не запущен (нет ") and "upravlenie.sock" in r3.stderr,
                 "toggle без клиента: %d %r" % (r3.returncode, r3.stderr.strip()))
    finally:
        if app:
            app.zakryt()
        stend.stop()


def test_raspoznavanie(papka, s, env, mik, rech):
    """Real speech recognition end to end: the spoken sentence comes back as words."""
    stend = st.Stend(STEND, os.path.join(papka, "stend-auto"), stt="auto")
    app = None
    try:
        app = App(papka, "auto", env, stend)
        s.ochistit_vidzhet()
        s.v_bufer("до распознавания".encode())
        diktovka(app, mik, rech, s)
        try:
            zhdat(lambda: "lazy dog" in s.tekst(), 120, shag=0.2, chto="распознанная речь")
            proverit(True, "распознано и вставлено: %r" % s.tekst())
        except AssertionError:
            proverit(False, "распознавание: в виджете %r, журнал стенда %r" % (s.tekst(), stend.zhurnal()))
        zhdat(lambda: app.stroka("#1 вставлено"), 10, chto="#1 вставлено")
        proverit(s.bufer() == (0, "до распознавания".encode()), "после распознавания буфер прежний")
        proverit(app.prervat() == 0, "Ctrl+C")
    finally:
        if app:
            app.zakryt()
        stend.stop()
        s.v_bufer(b"posle")  # a holder left by the client goes


def test_posimvolno(papka, s, env, mik, rech):
    """Per-character typing: every kind of character arrives, the keyboard mapping stays."""
    tekst = "Привет, café\tтаб\nвторая строка ёЁ ✓ 😀"
    stend = st.Stend(STEND, os.path.join(papka, "stend-posimvolno"), stt="tekst:" + tekst)
    app = None
    try:
        app = App(papka, "posimvolno", env, stend, {"vstavka": "posimvolno"})
        s.ochistit_vidzhet()
        s.v_bufer("нетронутый".encode())
        karta = s.vyvod(["xmodmap", "-pke"])
        diktovka(app, mik, rech, s)
        try:
            zhdat(lambda: s.tekst() == tekst, 30, chto="посимвольный текст")
            proverit(True, "посимвольно дошло целым")
        except AssertionError:
            proverit(False, "посимвольно: %r вместо %r" % (s.tekst(), tekst))
        zhdat(lambda: app.stroka("#1 вставлено"), 10, chto="#1 вставлено")
        proverit(s.vyvod(["xmodmap", "-pke"]) == karta, "раскладка клавиатуры не изменилась")
        proverit(s.bufer() == (0, "нетронутый".encode()), "буфер не тронут")
        proverit(app.prervat() == 0, "Ctrl+C")
    finally:
        if app:
            app.zakryt()
        stend.stop()


def test_esc(papka, s, env, mik, rech):
    """Esc during a recording (F9 held, or started by `toggle`) cancels it: nothing goes to the stand,
    nothing is inserted, the clipboard is untouched; the next dictation goes through as usual."""
    tekst = "После отмены."
    stend = st.Stend(STEND, os.path.join(papka, "stend-esc"), stt="tekst:" + tekst)
    app = None
    try:
        app = App(papka, "esc", env, stend, {"hotkey": "f9", "vstavka": "bufer"})
        s.ochistit_vidzhet()
        s.v_bufer("до Esc".encode())
        otmeneno = "запись отменена (Esc) — ничего не ушло"
        for n, kak in enumerate(("F9 держится", "toggle"), 1):
            if kak == "toggle":
                proverit(app.toggle().stdout.strip() == "ok zapis", "toggle начал запись")
            else:
                subprocess.run(["xdotool", "keydown", "F9"], env=s.env, timeout=10)
            zhdat(app.zapis_idet, 20, shag=0.1, chto="запись началась (%s)" % kak)
            subprocess.run(["xdotool", "key", "Escape"], env=s.env, timeout=10)
            zhdat(lambda: app.zhurnal().count(otmeneno) == n, 20, chto="отмена по Esc (%s)" % kak)
            zhdat(lambda: not app.zapis_idet(), 20, shag=0.1, chto="микрофон закрыт после Esc (%s)" % kak)
            if kak != "toggle":
                subprocess.run(["xdotool", "keyup", "F9"], env=s.env, timeout=10)
            proverit(True, "Esc отменил запись (%s)" % kak)
        # The engine works in order: once the next dictation is in, anything before it would be too.
        diktovka(app, mik, rech, s)
        zhdat(lambda: s.tekst() == tekst, 30, chto="диктовка после отмен: %r" % s.tekst())
        zhdat(lambda: app.stroka("#1 вставлено"), 10, chto="#1 вставлено")
        zaprosy = [z for z in stend.zhurnal() if z["put"] == "/v2/transcribe"]
        proverit(len(zaprosy) == 1, "на стенд ушла только диктовка после отмен: %d запросов" % len(zaprosy))
        proverit(s.tekst() == tekst, "отменённое не вставлено: %r" % s.tekst())
        proverit(s.bufer() == (0, "до Esc".encode()), "буфер прежний")
        proverit(app.prervat() == 0, "Ctrl+C")
    finally:
        if app:
            app.zakryt()
        stend.stop()


def test_premium(papka, s, env, mik, rech):
    """A premium account's recording is answered by the live gateway; batch is never asked. Then a
    gateway failure: one batch request, and the text inserted."""
    tekst = "Живой поток премиума"
    stend = st.Stend(STEND, os.path.join(papka, "stend-premium"), "--polzovatel", "%s:%s:premium" % PREMIUM,
                     stt="tekst:" + tekst)
    app = None
    try:
        app = App(papka, "premium", env, stend,
                  para={"TALVO_DESKTOP_EMAIL": PREMIUM[0], "TALVO_DESKTOP_PASSWORD": PREMIUM[1]}, potok=True)
        s.ochistit_vidzhet()
        diktovka(app, mik, rech, s)
        try:
            zhdat(lambda: s.tekst() == tekst, 30, chto="текст потока")
            proverit(True, "премиум: текст в виджете")
        except AssertionError:
            proverit(False, "премиум: в виджете %r" % s.tekst())
        zhdat(lambda: app.stroka("#1 вставлено"), 10, chto="#1 вставлено")
        zapisi = stend.zhurnal()
        live = [z for z in zapisi if z["put"] == "/v2/live"]
        proverit(len(live) == 1 and live[0]["status"] == 101 and live[0]["tekst"] == tekst and live[0]["bajt"] > 0,
                 "поток /v2/live: %r" % [(z["status"], z["tekst"], z["bajt"]) for z in live])
        proverit(not any(z["put"] == "/v2/transcribe" for z in zapisi), "батч не звали")
        proverit(app.stroka("#1 поток: текст за") is not None, "журнал: " + str(app.stroka("#1 поток")))

        # The gateway fails after end: the recording goes by batch exactly once and its text is inserted.
        stend.sboi({"put": "/v2/live", "error": "internal"})
        s.ochistit_vidzhet()
        diktovka(app, mik, rech, s)
        try:
            zhdat(lambda: s.tekst() == tekst, 30, chto="текст батча после сбоя потока")
            proverit(True, "премиум, сбой потока: текст в виджете")
        except AssertionError:
            proverit(False, "премиум, сбой потока: в виджете %r" % s.tekst())
        zhdat(lambda: app.stroka("#2 вставлено"), 10, chto="#2 вставлено")
        zapisi = stend.zhurnal()
        live = [z for z in zapisi if z["put"] == "/v2/live"]
        batch = [z for z in zapisi if z["put"] == "/v2/transcribe"]
        proverit(len(live) == 2 and live[1]["tekst"] is None and live[1]["bajt"] > 0,
                 "второй поток без текста: %r" % [(z["status"], z["tekst"], z["bajt"]) for z in live])
        proverit(len(batch) == 1 and batch[0]["status"] == 200 and batch[0]["tekst"] == tekst,
                 "один запрос батча: %r" % [(z["status"], z["tekst"]) for z in batch])
        stroka = app.stroka("#2 поток без текста за")
        proverit(stroka is not None and "(error internal) — батчем" in stroka, "журнал: %r" % stroka)
        proverit(app.prervat() == 0, "Ctrl+C")
    finally:
        if app:
            app.zakryt()
        stend.stop()


def test_klavisha_zanyata(papka, s, env, mik, rech):
    """A second client in another folder finds F9 taken: it says so and keeps running."""
    stend = st.Stend(STEND, os.path.join(papka, "stend-zanyata"), stt="tekst:zanyato")
    pervyy = vtoroy = None
    try:
        pervyy = App(papka, "pervyy", env, stend)
        vtoroy = App(papka, "vtoroy", env, stend)
        stroka = vtoroy.stroka("клавиша: ")
        proverit(stroka is not None and stroka.endswith("клавиша: Клавишу F9 заняла другая программа"),
                 "второй: F9 занята: %r" % stroka)
        proverit(pervyy.stroka("клавиша: ") is None, "первый держит F9")
        proverit(vtoroy.p.poll() is None, "второй работает дальше")
        proverit(vtoroy.prervat() == 0 and pervyy.prervat() == 0, "Ctrl+C обоим")
    finally:
        for app in (vtoroy, pervyy):
            if app:
                app.zakryt()
        stend.stop()


def medlana_95(ryad):
    ryad = sorted(ryad)
    return statistics.median(ryad), ryad[min(len(ryad) - 1, int(round(0.95 * (len(ryad) - 1))))]


def zamer(papka, s, env, mik, rech):
    """Not a test: key release → text in the widget over 20 dictations with a stand that answers at
    once, split by the journals; then the client's memory and CPU over an idle minute."""
    tekst = "Замер задержки."
    stend = st.Stend(STEND, os.path.join(papka, "stend-zamer"), stt="tekst:" + tekst)
    raz = int(os.environ.get("TALVO_ZAMER_RAZ", "20"))
    app = App(papka, "zamer", env, stend)
    try:
        s.v_bufer("прежний текст".encode())
        # release → upload → answer → inserted, and the finer steps inside.
        ryady = {k: [] for k in ("отпуск→запрос на стенде", "запрос→ответ пришёл", "ответ→вставлено",
                                 "отпуск→вставлено", "отпуск→текст в виджете", "  отпуск→записано",
                                 "  записано→ушло", "  ушло→запрос на стенде", "  стенд думал",
                                 "  ответ пришёл→текст в виджете", "отпуск→текст без стенда")}
        for n in range(1, raz + 1):
            s.ochistit_vidzhet()
            otpusk = diktovka(app, mik, rech, s)
            zhdat(lambda: s.tekst() == tekst, 30, shag=0.01, chto="текст %d" % n)
            v_vidzhete = s.vremya_teksta()  # the widget's own moment, not when this poll saw it
            zhdat(lambda: app.stroka("#%d вставлено" % n), 10, chto="#%d вставлено" % n)
            t = {k: vremya_zhurnala(app.stroka("#%d %s" % (n, k))) for k in ("записано", "ушло", "ответ пришёл",
                                                                             "вставлено")}
            zapros, otvet = [(z["t"], z["t_otvet"]) for z in stend.zhurnal() if z["put"] == "/v2/transcribe"][n - 1]
            for k, v in (("отпуск→запрос на стенде", zapros - otpusk), ("запрос→ответ пришёл", t["ответ пришёл"] - zapros),
                         ("ответ→вставлено", t["вставлено"] - t["ответ пришёл"]), ("отпуск→вставлено", t["вставлено"] - otpusk),
                         ("отпуск→текст в виджете", v_vidzhete - otpusk), ("  отпуск→записано", t["записано"] - otpusk),
                         ("  записано→ушло", t["ушло"] - t["записано"]), ("  ушло→запрос на стенде", zapros - t["ушло"]),
                         ("  стенд думал", otvet - zapros), ("  ответ пришёл→текст в виджете", v_vidzhete - t["ответ пришёл"]),
                         ("отпуск→текст без стенда", v_vidzhete - otpusk - (otvet - zapros))):
                ryady[k].append(v)
        print("задержки за %d диктовок, мс (медиана / 95%%):" % raz)
        for k, ryad in ryady.items():
            m, p95 = medlana_95(ryad)
            print("  %-26s %7.0f / %7.0f" % (k, 1000 * m, 1000 * p95))

        def cpu():
            with open("/proc/%d/stat" % app.p.pid) as f:
                polya = f.read().rsplit(")", 1)[1].split()
            return (int(polya[11]) + int(polya[12])) / os.sysconf("SC_CLK_TCK")

        def status(klyuch):
            with open("/proc/%d/status" % app.p.pid) as f:
                return [l for l in f if l.startswith(klyuch)][0].split()[1]
        def po_potokam():
            itog = {}
            for tid in os.listdir("/proc/%d/task" % app.p.pid):
                try:
                    with open("/proc/%d/task/%s/stat" % (app.p.pid, tid)) as f:
                        imya, polya = f.read().split("(", 1)[1].rsplit(")", 1)
                    polya = polya.split()
                    itog[tid] = (imya, (int(polya[11]) + int(polya[12])) / os.sysconf("SC_CLK_TCK"))
                except OSError:
                    pass
            return itog
        sekund = float(os.environ.get("TALVO_POKOY_S", "60"))
        c0, t0, rss0, p0 = cpu(), time.monotonic(), status("VmRSS"), po_potokam()
        time.sleep(sekund)  # the measured idle minute
        c1, t1, p1 = cpu(), time.monotonic(), po_potokam()
        print("CPU потоков за покой, с: " + ", ".join(
            "%s %.2f" % (imya, c - p0.get(tid, (imya, 0.0))[1]) for tid, (imya, c) in sorted(p1.items())))
        print("покой %.0f с: RSS %s КиБ в начале, %s КиБ в конце (пик VmHWM %s КиБ), CPU %.2f с (%.3f %%), потоков %s" %
              (t1 - t0, rss0, status("VmRSS"), status("VmHWM"), c1 - c0, 100 * (c1 - c0) / (t1 - t0),
               status("Threads")))
        app.prervat()
    finally:
        app.zakryt()
        stend.stop()
        s.v_bufer(b"posle")


def ubrat(oborvano, papka, mik, pa, s):
    """The end of a test script: the clients' output when a check failed (or the script broke off),
    then the microphone, the sound server, the desktop and the folder go."""
    if so.PROVALY or oborvano:
        for put in VYVODY:
            with open(put, encoding="utf-8", errors="replace") as f:
                print("=== вывод клиента %s ===\n%s" % (os.path.basename(put), f.read()[-6000:]))
    if mik:
        mik.zakryt()
    if pa:
        ostanovit(pa)
    if s:
        s.zakryt()
    shutil.rmtree(papka, ignore_errors=True)


class Srok(Exception):
    pass


def srok(*_):
    raise Srok("тест не уложился в срок")


def na_stole(prefiks, fraza, deystvie, programmy, srok_s=540, shag_mikrofona=0.05):
    """Runs `deystvie(papka, s, env, mik, rech)` on a fresh desktop with its sound server, its microphone
    (handing over `shag_mikrofona` seconds at a time) and a spoken phrase, within the time limit;
    everything goes afterwards and the checks' summary ends the run."""
    sys.stdout.reconfigure(line_buffering=True)
    # Before CTest's own limit: every thread's stack, then the cleanup below still runs.
    limit = int(os.environ.get("TALVO_STOL_SROK_S", str(srok_s)))
    faulthandler.dump_traceback_later(limit - 5)
    signal.signal(signal.SIGALRM, srok)
    signal.alarm(limit)
    nuzhny(*programmy)
    papka = tempfile.mkdtemp(prefix=prefiks)
    s = pa = mik = None
    gotovo = False
    try:
        s = Stol(papka)
        pa, env, fifo = zapustit_pulse(papka, s.env)
        mik = Mikrofon(fifo, shag=shag_mikrofona)
        rech = rech_flite(papka, fraza)
        deystvie(papka, s, env, mik, rech)
        gotovo = True
    finally:
        ubrat(not gotovo, papka, mik, pa, s)
    so.itog()


def vse_testy(*argumenty):
    if CHTO == "zamer":
        zamer(*argumenty)
        return
    for test in (test_bufer_i_toggle, test_posimvolno, test_esc, test_premium, test_raspoznavanie,
                 test_klavisha_zanyata):
        so.progon(test, *argumenty)


def main():
    # The timing feeds the microphone in a sound card's 10 ms pieces: the release waits for one.
    na_stole("talvo-app-", FRAZA, vse_testy,
             ("Xvfb", "openbox", "pulseaudio", "pactl", "wish", "xclip", "xdotool", "xmodmap", "xprop", "flite"),
             shag_mikrofona=0.01 if CHTO == "zamer" else 0.05)


if __name__ == "__main__":
    main()
