#!/usr/bin/env python3
"""The client's window server in the real client in app mode, on an X desktop, against the stand.

The person's browser is a stand-in `xdg-open` first on PATH that writes down every address it is given;
the stand's sign-in pages are driven by plain HTTP requests, as a browser would send them.

- The first start without a login (the password dialog cancelled) asks for the window's login section:
  the journal says so, and the browser was given the page's address at "#vhod".
- `api/voyti` starts the browser login; the stand's sign-in page, then its "connect" button, send the
  browser back to the client's loopback, and `api/sost` reports `voshel` with the stand's e-mail and tier.
- A dictation by F9 shows up in `api/istoriya` and as `posl` of `api/sost`; `api/vstavit` puts it again
  into the window the person was in (the Tk text widget).
- The update feed lists a newer version: `api/sost` offers it (the download link, not a self-install on
  Linux), and `api/obnovit` gives that link to the browser.
- A second `app` on the same folder exits 4 once the running client took its show request (the show
  counter of `api/sost` went up).

Usage: okno_test.py TALVO_DESKTOP TALVO_STEND [test|zamer]. `zamer` is not a test: it measures the
server's idle cost (threads, resident memory) and the latency of `api/sost` while a page polls. Exit 77 (skipped) when the programs are missing. Every
wait is a bounded poll.
"""
import html
import json
import os
import re
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import stol_app as sa
import stol_obshchee as so
from stol_obshchee import proverit, zhdat
import stend as st

KLIENT = sys.argv[1]
STEND = sys.argv[2]
CHTO = sys.argv[3] if len(sys.argv) > 3 else "test"
TEKST = "Окно видит диктовку."
NOVAYA = "https://talvo.example/download/talvo-desktop_99.0_amd64.deb"


class BezPerenapravleniy(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *_):
        return None


BRAUZER = urllib.request.build_opener(BezPerenapravleniy)


def zapros(adres, telo=None, forma=None, sekund=10):
    """(status, headers, body bytes) of one request; redirects are not followed."""
    zagolovki = {}
    dannye = None
    if telo is not None:
        dannye = json.dumps(telo).encode()
        zagolovki["Content-Type"] = "application/json"
    elif forma is not None:
        dannye = urllib.parse.urlencode(forma).encode()
        zagolovki["Content-Type"] = "application/x-www-form-urlencoded"
    z = urllib.request.Request(adres, data=dannye, headers=zagolovki, method="POST" if dannye else "GET")
    try:
        with BRAUZER.open(z, timeout=sekund) as o:
            return o.status, o.headers, o.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Okno:
    """The running client's window, found through okno.json in its folder."""

    def __init__(self, home):
        with open(os.path.join(home, "okno.json"), encoding="utf-8") as f:
            self.url = json.load(f)["url"]

    def get(self, put):
        status, _, telo = zapros(self.url + put)
        assert status == 200, "%s: %s %r" % (put, status, telo[:200])
        return json.loads(telo)

    def post(self, put, telo=None):
        status, _, otvet = zapros(self.url + put, telo=telo if telo is not None else {})
        return status, json.loads(otvet)


class StavnyBrauzer:
    """The stand-in browser: a script named xdg-open that appends each address to a file."""

    def __init__(self, papka):
        self.bin = os.path.join(papka, "bin")
        os.makedirs(self.bin)
        self.spisok = os.path.join(papka, "brauzer.txt")
        put = os.path.join(self.bin, "xdg-open")
        with open(put, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.spisok)
        os.chmod(put, 0o755)

    def adresa(self):
        try:
            with open(self.spisok, encoding="utf-8") as f:
                return f.read().split()
        except FileNotFoundError:
            return []


def otmenyat_dialogi(s, stop):
    """Cancels every password dialog of the client (titled "Talvo") until stopped: the person who
    logs in through the window does not type a password."""
    while not stop.wait(0.2):
        okna = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Talvo$"], env=s.env,
                              capture_output=True, text=True, timeout=10).stdout.split()
        for wid in okna:
            subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "Escape"], env=s.env,
                           capture_output=True, timeout=10)


def voyti_v_brauzere(stend, adres, email, parol):
    """What a person does in the browser on the stand's page: sign in, then connect this computer.
    The address the stand sends the browser back to (the client's loopback)."""
    chasti = urllib.parse.urlsplit(adres)
    polya = dict(urllib.parse.parse_qsl(chasti.query))
    stranica = stend.baza + chasti.path
    status, _, telo = zapros(stranica, forma=dict(polya, shag="vhod", email=email, password=parol))
    assert status == 200, "вход на стенде: %s" % status
    sessiya = re.search(r'name="sessiya" value="([^"]*)"', telo.decode())
    assert sessiya, "на странице стенда нет кнопки «Подключить»"
    status, zagolovki, _ = zapros(stranica, forma=dict(polya, shag="da", sessiya=html.unescape(sessiya.group(1))))
    assert status in (302, 303), "«Подключить»: %s" % status
    return zagolovki["Location"]


def test_okno(papka, s, env, mik, rech):
    stend = st.Stend(STEND, os.path.join(papka, "stend"), stt="tekst:" + TEKST)
    stend._zapros("/_stend/lenta", {"platform": "linux", "lenta": {"version": "99.0", "download_url": NOVAYA}})
    brauzer = StavnyBrauzer(papka)
    stop = threading.Event()
    otmena = threading.Thread(target=otmenyat_dialogi, args=(s, stop), daemon=True)
    otmena.start()
    app = None
    try:
        put_env = {"PATH": brauzer.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        app = sa.App(papka, "okno", env, stend, {"hotkey": "f9", "vstavka": "bufer"}, para=put_env)
        zhdat(lambda: app.stroka("окно: браузер (xdg-open)"), 20, chto="окно показано браузером")
        okno = Okno(app.home)
        sekret = okno.url.rstrip("/").rsplit("/", 1)[1]
        proverit(app.stroka("окно: http://127.0.0.1:") is not None and sekret not in app.zhurnal(),
                 "адрес окна в журнале без секрета")
        proverit(okno.url + "#vhod" in brauzer.adresa(),
                 "без входа при старте браузеру дан раздел входа: %r" % brauzer.adresa())
        sost = okno.get("api/sost")
        proverit(sost["vhod"]["voshel"] is False and sost["platforma"] == "linux" and
                 sost["zapros"]["razdel"] == "vhod", "api/sost до входа: %r" % sost["vhod"])

        # The browser login started from the window, completed on the stand's pages.
        status, otvet = okno.post("api/voyti")
        proverit(status == 200 and otvet == {"ok": True}, "api/voyti: %s %r" % (status, otvet))
        adres = zhdat(lambda: [a for a in brauzer.adresa() if a.startswith(stend.baza)], 20,
                      chto="браузеру дан адрес входа стенда")[-1]
        proverit(okno.get("api/sost")["vhod"]["zhdem"] is True, "пока вход ждёт браузер, zhdem")
        nazad = voyti_v_brauzere(stend, adres, "test@example.com", "test")
        status, _, _ = zapros(nazad)
        proverit(status in (200, 302, 303), "браузер вернулся в программу: %s" % status)
        try:
            vhod = zhdat(lambda: (lambda v: v if v["voshel"] and v["s_kabineta"] else None)(
                okno.get("api/sost")["vhod"]), 30, chto="вход и сводка")
            proverit(vhod["email"] == "test@example.com" and vhod["tier"] == "free" and vhod["zhdem"] is False,
                     "api/sost после входа: %r" % vhod)
        except AssertionError as e:
            proverit(False, "api/sost после входа: %s %r" % (e, okno.get("api/sost")["vhod"]))

        # A dictation, seen by the window, then inserted again.
        s.ochistit_vidzhet()
        sa.diktovka(app, mik, rech, s)
        zhdat(lambda: s.tekst() == TEKST, 30, chto="текст диктовки в виджете")
        zapisi = zhdat(lambda: okno.get("api/istoriya")["zapisi"], 10, chto="запись в истории")
        proverit(zapisi[0]["text"] == TEKST and zapisi[0]["kogda"]["dney"] == 0,
                 "api/istoriya: %r" % zapisi[0])
        posl = okno.get("api/sost")["posl"]
        proverit(posl is not None and posl["text"] == TEKST and posl["t"] == zapisi[0]["t"],
                 "posl в api/sost: %r" % posl)
        s.ochistit_vidzhet()
        status, otvet = okno.post("api/vstavit", {"t": zapisi[0]["t"]})
        proverit(status == 200 and otvet.get("ok") is True, "api/vstavit: %s %r" % (status, otvet))
        try:
            zhdat(lambda: s.tekst() == TEKST, 20, chto="вставлено ещё раз")
            proverit(otvet.get("kak") == "vstavleno", "вставлено снова в окно человека: %r" % otvet)
        except AssertionError:
            proverit(False, "api/vstavit: в виджете %r, ответ %r" % (s.tekst(), otvet))
        status, otvet = okno.post("api/vstavit", {"t": 1.5})
        proverit(status == 404 and otvet == {"ok": False, "error": "net_zapisi"}, "чужое t: %s %r" % (status, otvet))

        # The watcher took the feed's newer version into the state at start.
        obn = zhdat(lambda: okno.get("api/sost")["obnovlenie"], 20, chto="новая версия в api/sost")
        proverit(obn == {"versiya": "99.0", "sam": False, "slova": None, "idet": False},
                 "api/sost предлагает новую версию ссылкой: %r" % obn)
        status, otvet = okno.post("api/obnovit")
        proverit(status == 200 and otvet == {"ok": True, "kak": "brauzer"}, "api/obnovit: %s %r" % (status, otvet))
        zhdat(lambda: NOVAYA in brauzer.adresa(), 10, chto="ссылка новой версии в браузере")

        # A second start on the same folder brings this window forward and leaves.
        n = okno.get("api/sost")["zapros"]["n"]
        vtoroy = subprocess.run([KLIENT, "app", "--home", app.home, "--accounts-url", stend.baza, "--batch-url",
                                 stend.baza, "--gateway-url", ""],
                                env=st.sreda(**{k: env[k] for k in sa.PEREMENNYE if k in env}, **put_env),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        proverit(vtoroy.returncode == 4, "второй app: код %s" % vtoroy.returncode)
        proverit(okno.get("api/sost")["zapros"]["n"] == n + 1, "счётчик показа вырос на один")
        proverit("показано его окно" in vtoroy.stdout + vtoroy.stderr,
                 "второй сказал «показано его окно»: %r" % (vtoroy.stdout + vtoroy.stderr)[-300:])
    finally:
        stop.set()
        otmena.join(timeout=10)
        if app:
            kod = app.prervat()
            proverit(kod == 0, "Ctrl+C: код %s" % kod)
            app.zakryt()
        stend.stop()


def status_processa(pid):
    """(threads, resident KiB) of a process."""
    polya = {}
    with open("/proc/%d/status" % pid) as f:
        for stroka in f:
            k, _, v = stroka.partition(":")
            polya[k] = v.strip()
    return int(polya["Threads"]), int(polya["VmRSS"].split()[0])


def zamer(papka, s, env, mik, rech):
    """The window server's idle cost and the latency of the state request while a page polls it every
    2 s and its level bars every 120 ms: 300 state requests, 0.2 s apart."""
    import statistics
    import time
    stend = st.Stend(STEND, os.path.join(papka, "stend"))
    stop = threading.Event()
    otmena = threading.Thread(target=otmenyat_dialogi, args=(s, stop), daemon=True)
    otmena.start()
    brauzer = StavnyBrauzer(papka)
    put_env = {"PATH": brauzer.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
    app = sa.App(papka, "zamer", env, stend, {"hotkey": "f9"}, para=dict(sa.PARA, **put_env))
    try:
        okno = Okno(app.home)
        time.sleep(5)  # settle: the measurement is of a client at rest
        potokov, rss = status_processa(app.p.pid)
        print("покой: потоков %d, RSS %.1f МиБ" % (potokov, rss / 1024))

        def stranica(put, shag):
            while not stop.wait(shag):
                zapros(okno.url + put)

        fon = [threading.Thread(target=stranica, args=("api/sost", 2.0), daemon=True),
               threading.Thread(target=stranica, args=("api/uroven", 0.12), daemon=True)]
        for t in fon:
            t.start()
        vremena = []
        for _ in range(300):
            t0 = time.perf_counter()
            okno.get("api/sost")
            vremena.append((time.perf_counter() - t0) * 1000)
            time.sleep(0.2)
        vremena.sort()
        potokov2, rss2 = status_processa(app.p.pid)
        print("api/sost при опросе страницы: медиана %.2f мс, 99-й процентиль %.2f мс, наибольшее %.2f мс"
              % (statistics.median(vremena), vremena[int(len(vremena) * 0.99) - 1], vremena[-1]))
        print("под опросом: потоков %d, RSS %.1f МиБ" % (potokov2, rss2 / 1024))
    finally:
        stop.set()
        otmena.join(timeout=10)
        app.prervat()
        app.zakryt()
        stend.stop()


def main():
    sa.na_stole("talvo-okno-", "the window sees the dictation",
             lambda *a: zamer(*a) if CHTO == "zamer" else so.progon(test_okno, *a),
             ("Xvfb", "openbox", "pulseaudio", "pactl", "wish", "xclip", "xdotool", "flite"), srok_s=400)


if __name__ == "__main__":
    main()
