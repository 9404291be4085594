#!/usr/bin/env python3
"""The Linux tray of the real client in app mode, on an X desktop, against the stand.

- With an XEmbed tray host (trayer) the icon docks ("трей: lotok"); read back from screenshots, its
  pixels show ready, recording while F9 is held, sending while the stand takes its time, then ready;
  a refusal of the service shows the problem until the retry brings the text.
- A click opens the menu; its entries (read from the menu window) are those of the state, in English;
  the history's newest text chosen from the submenu goes again into the focused Tk text widget; Quit
  ends the client with exit 0 and leaves talvo-bufer serving the person's clipboard.
- In Arabic the labels come in visual order, the same as GNU FriBidi's for a right-to-left paragraph
  (letter shapes aside).
- Without a tray host the icon floats in the corner of the primary monitor, not in the corner of the
  whole screen: two RandR monitors side by side, the left one primary and shorter (then unplugged: the
  icon moves to the other's corner); and Xinerama's screens (Xvfb lays them over each other from the
  top left, so the first, 640×480, lies inside the second, 800×600).
- Without Tk's library, or without a display, app mode runs in the console as before and still dictates.

Usage: trey_test.py TALVO_DESKTOP TALVO_STEND [DIR]: with DIR, the screenshots are kept there as PNG.
Exit 77 (skipped) when the programs are missing. Every wait is a bounded poll.
"""
import codecs
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata

import stol_app as sa
import stol_obshchee as so
from stol_obshchee import Mikrofon, Stol, nuzhny, proverit, zapustit_pulse, zhdat
import snimok
import stend as st

STEND = sys.argv[2]
SNIMKI = sys.argv[3] if len(sys.argv) > 3 else None
ISHODNIK = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CVETA = {"gotov": (0x4A, 0x6F, 0xA5), "zapis": (0xD9, 0x30, 0x25), "otpravka": (0xF0, 0xA5, 0x00),
         "oshibka": (0x5F, 0x63, 0x68)}
TEKST = "Диктовка через трей."


def ramka_cveta(kartinka, cvet, oblast=None):
    """The bounding box (x0, y0, x1, y1) of the pixels of this colour; None when fewer than 12."""
    tochki = kartinka.naiti(cvet, oblast)
    if len(tochki) < 12:
        return None
    xs = [x for x, _ in tochki]
    ys = [y for _, y in tochki]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def zhdat_cvet(env, vid, oblast=None, sekund=30, snimok_v=None):
    """Polls screenshots until the icon shows the kind's colour; its bounding box."""
    najdeno = {}

    def est():
        k = snimok.snyat(env)
        najdeno["r"] = ramka_cveta(k, CVETA[vid], oblast)
        najdeno["k"] = k
        return najdeno["r"] is not None

    zhdat(est, sekund, shag=0.1, chto="значок цвета " + vid)
    if snimok_v and SNIMKI:
        x0, y0, x1, y1 = najdeno["r"]
        najdeno["k"].png(os.path.join(SNIMKI, snimok_v), (x0 - 8, y0 - 8, x1 - x0 + 16, y1 - y0 + 16), 8)
    return najdeno["r"]


def okna_menyu(env):
    """The open menus of the tray: [(x, y, w, h, entries)], each entry (type, state, top, bottom, label)."""
    derevo = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True,
                            timeout=20).stdout
    menyu = []
    for okno in re.findall(r"^\s+(0x[0-9a-f]+)", derevo, re.M):
        r = subprocess.run(["xprop", "-id", okno, "-notype", "_TALVO_PUNKTY"], env=dict(env, LANG="C.UTF-8"),
                           capture_output=True, timeout=20)
        m = re.match(rb'_TALVO_PUNKTY = "(.*)"\s*$', r.stdout, re.S)
        if not m:
            continue
        tekst = codecs.escape_decode(m.group(1))[0].decode("utf-8")
        punkty = [tuple(s.split("\t", 4)) for s in tekst.split("\n") if s]
        info = subprocess.run(["xwininfo", "-id", okno], env=env, capture_output=True, text=True, timeout=20).stdout
        chisla = {k: int(re.search(k + r":\s+(-?\d+)", info).group(1))
                  for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        if "IsViewable" not in info:
            continue
        menyu.append((chisla["Absolute upper-left X"], chisla["Absolute upper-left Y"], chisla["Width"],
                      chisla["Height"], punkty))
    return menyu


def otkryt_menyu(env, ramka):
    """Clicks the icon and waits for its menu; (x, y, w, h, entries)."""
    x = (ramka[0] + ramka[2]) // 2
    y = (ramka[1] + ramka[3]) // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=env, timeout=10)
    return zhdat(lambda: next(iter(okna_menyu(env)), None), 20, shag=0.1, chto="меню трея")


def vybrat(env, menyu, metka):
    """Clicks the entry with this label."""
    x, y, w, _, punkty = menyu
    for p in punkty:
        if p[4] == metka:
            subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + (int(p[2]) + int(p[3])) // 2), "click",
                            "1"], env=env, timeout=10)
            return
    raise AssertionError("в меню нет пункта %r: %s" % (metka, [p[4] for p in punkty]))


def otkryt_podmenyu(env, menyu, metka):
    """Clicks the entry that opens a submenu until the submenu shows, reading the menu's place again
    before each click: a click that reaches the menu before it settled is lost."""
    pervaya = menyu[4][0][4]
    for _ in range(3):
        vybrat(env, next((m for m in okna_menyu(env) if m[4][0][4] == pervaya), menyu), metka)
        try:
            return zhdat(lambda: next((m for m in okna_menyu(env) if m[4][0][4] != pervaya), None), 7, shag=0.1,
                         chto="подменю")
        except AssertionError:
            pass
    raise AssertionError("не дождался: подменю %r" % metka)


def metki(menyu):
    return [p[4] if p[0] != "separator" else "-" for p in menyu[4]]


def stroki_yazyka(kod):
    with open(os.path.join(ISHODNIK, "src", "yazyki", kod + ".json"), encoding="utf-8") as f:
        return json.load(f)


def bez_harakatov(tekst):
    """The text without the Arabic vowel signs, which the tray leaves out (Tk would draw them beside the
    letter instead of on it)."""
    return "".join(c for c in tekst if not ("\u0600" <= c <= "\u06ff" and unicodedata.category(c) == "Mn"))


def fribidi(tekst):
    """GNU FriBidi's visual order of a right-to-left paragraph, letter shapes and vowel signs aside."""
    r = subprocess.run(["fribidi", "--rtl", "--nopad", "--nobreak"], input=tekst.encode(), capture_output=True,
                       timeout=20, check=True)
    # U+FEFF is the filler FriBidi leaves where lam and alef became one ligature.
    vid = r.stdout.decode().rstrip("\n").replace("\ufeff", "")
    return bez_harakatov(unicodedata.normalize("NFKC", vid))


@contextlib.contextmanager
def klient(papka, imya, env, nastroyki, obertka=()):
    """The stand and the client in app mode on it, logged in; both end with the block."""
    stend = st.Stend(STEND, os.path.join(papka, "stend-" + imya), stt="tekst:" + TEKST)
    app = None
    try:
        app = sa.App(papka, imya, env, stend, nastroyki, obertka=obertka)
        yield app, stend
    finally:
        if app:
            app.zakryt()
        stend.stop()


def zapustit_trayer(s):
    p = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                          "--heighttype", "pixel", "--height", "32", "--transparent", "false", "--tint", "0xffffff",
                          "--SetDockType", "true"], env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.processy.append(p)
    zhdat(lambda: '"panel": ("panel" "trayer")' in s.vyvod(["xwininfo", "-root", "-tree"]), chto="trayer")
    return p


def test_lotok(papka, s, env, mik, rech):
    """Docked: the state's colours, the English menu, insert-again from the history, Quit."""
    zapustit_trayer(s)
    panel = (1024 - 120, 0, 120, 32)
    with klient(papka, "lotok", env, {"hotkey": "f9", "vstavka": "bufer", "yazyk": "en"}) as (app, stend):
        proverit(app.stroka("трей: lotok") is not None, "значок в лотке: " + str(app.stroka("трей")))
        ramka = zhdat_cvet(s.env, "gotov", panel, snimok_v="gotov.png")
        proverit(True, "готов: значок в панели trayer %s" % (ramka,))

        # The stand takes its time with the text, so the sending colour stays long enough to be seen.
        stend.sboi({"put": "/v2/transcribe", "zaderzhka_ms": 2500, "raz": 1})
        s.ochistit_vidzhet()
        s.v_bufer("до диктовки".encode())
        subprocess.run(["xdotool", "keydown", "F9"], env=s.env, timeout=10)
        zhdat(app.zapis_idet, 20, shag=0.1, chto="запись началась по F9")
        zhdat_cvet(s.env, "zapis", panel, snimok_v="zapis.png")
        proverit(True, "запись: значок красный, пока F9 держат")
        if not mik.skazat(rech).wait(30):
            raise AssertionError("микрофон не проговорил фразу")
        subprocess.run(["xdotool", "keyup", "F9"], env=s.env, timeout=10)
        zhdat_cvet(s.env, "otpravka", panel, snimok_v="otpravka.png")
        proverit(True, "отправка: значок жёлтый, пока стенд думает")
        zhdat(lambda: s.tekst() == TEKST, 30, chto="текст в виджете")
        zhdat_cvet(s.env, "gotov", panel)
        proverit(True, "после вставки значок снова «готов»")

        # A refusal of the service shows the problem's grey until the retry brings the text.
        stend.sboi({"put": "/v2/transcribe", "status": 503, "raz": 1})
        s.ochistit_vidzhet()
        sa.diktovka(app, mik, rech, s)
        zhdat_cvet(s.env, "oshibka", panel, snimok_v="oshibka.png")
        proverit(True, "сбой сервиса: значок серый с восклицательным знаком")
        zhdat(lambda: s.tekst() == TEKST, 60, chto="текст после повтора")
        zhdat_cvet(s.env, "gotov", panel)
        proverit(True, "повтор удался: значок снова «готов»")

        menyu = otkryt_menyu(s.env, ramka)
        if SNIMKI:
            x, y, w, h, _ = menyu
            snimok.snyat(s.env).png(os.path.join(SNIMKI, "menyu_en.png"), (x, y, w, h), 2)
        # The window's server runs, so the menu opens the window and its settings.
        zhdem = ["Open Talvo", "Ready — hotkey F9", "-", "Insert last text", "History", "Settings", "-",
                 "Talvo " + versiya(), "Quit"]
        proverit(metki(menyu) == zhdem, "меню по-английски: %s" % metki(menyu))
        podmenyu = otkryt_podmenyu(s.env, menyu, "History")
        proverit(metki(podmenyu) == [TEKST, TEKST, "-", "All history…"],
                 "в истории оба текста и вся история в окне: %s" % metki(podmenyu))
        s.ochistit_vidzhet()
        vybrat(s.env, podmenyu, TEKST)
        try:
            zhdat(lambda: s.tekst() == TEKST, 20, chto="текст ещё раз")
            proverit(True, "из истории: текст снова в виджете, фокус не ушёл")
        except AssertionError:
            proverit(False, "из истории: в виджете %r" % s.tekst())

        # Quit from the menu: the client ends with 0 and its holder keeps the person's clipboard.
        zhdat(lambda: s.bufer() == (0, "до диктовки".encode()), 10, chto="буфер прежний после вставки")
        vybrat(s.env, otkryt_menyu(s.env, ramka), "Quit")
        try:
            kod = app.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            kod = None
        proverit(kod == 0, "«Quit»: код выхода %r" % kod)
        proverit(s.bufer() == (0, "до диктовки".encode()), "после выхода буфер прежний: %r" % (s.bufer(),))
        proverit(len(sa.derzhateli(s.env)) == 1, "буфер держит talvo-bufer")
        s.v_bufer(b"novoe")


def versiya():
    r = subprocess.run([sa.KLIENT, "--version"], capture_output=True, text=True, timeout=20)
    return r.stdout.strip().split()[-1]


def test_arabskiy(papka, s, env, mik, rech):
    """The menu in Arabic: every label in the visual order GNU FriBidi gives."""
    with klient(papka, "ar", env, {"hotkey": "f9", "vstavka": "bufer", "yazyk": "ar"}) as (app, _):
        ramka = zhdat_cvet(s.env, "gotov")
        menyu = otkryt_menyu(s.env, ramka)
        if SNIMKI:
            x, y, w, h, _ = menyu
            snimok.snyat(s.env).png(os.path.join(SNIMKI, "menyu_ar.png"), (x, y, w, h), 2)
        ar = stroki_yazyka("ar")
        logicheskie = [ar["tr_otkryt"], ar["tr_gotov_klavisha"].replace("{klavisha}", "F9"), "-",
                       ar["tr_vstavit_posl"], ar["tr_istoriya"], ar["tr_nastroyki"], "-", "Talvo " + versiya(),
                       ar["tr_vyhod"]]
        vidimye = [unicodedata.normalize("NFKC", m) for m in metki(menyu)]
        proverit(len(vidimye) == len(logicheskie), "меню по-арабски: %d пунктов" % len(vidimye))
        for logicheskaya, vidimaya in zip(logicheskie, vidimye):
            if logicheskaya == "-":
                continue
            proverit(vidimaya == fribidi(logicheskaya),
                     "по-арабски в порядке FriBidi: %r (FriBidi: %r)" % (vidimaya, fribidi(logicheskaya)))
        # The keyboard stays with the person's window: a click elsewhere closes the menu.
        subprocess.run(["xdotool", "mousemove", "200", "200", "click", "1"], env=s.env, timeout=10)
        zhdat(lambda: not okna_menyu(s.env), 10, shag=0.1, chto="меню закрылось")
        proverit(app.prervat() == 0, "Ctrl+C при трее: код выхода 0")


def ugol_na(s, vid, x, y, sekund=30):
    """Waits until the icon's colour ends at the corner (x, y) of a monitor, less its margin; its box."""
    najdeno = {}

    def tam():
        najdeno["r"] = ramka_cveta(snimok.snyat(s.env), CVETA[vid])
        r = najdeno["r"]
        # The state's colour fills the icon but for its two rings, a pixel or two each.
        return r is not None and x - 12 - 3 <= r[2] <= x - 12 and y - 12 - 3 <= r[3] <= y - 12

    try:
        zhdat(tam, sekund, shag=0.2, chto="значок в углу (%d, %d)" % (x, y))
    except AssertionError:
        return False, najdeno.get("r")
    return True, najdeno["r"]


def test_ugol(papka, mik, rech):
    """No tray host: the icon floats in the primary monitor's corner, and follows it."""
    # Two monitors side by side, the left one primary and shorter: the screen's own corner lies in the
    # dead zone below it. Then the left one is unplugged and the icon moves to the right one's corner.
    s = Stol(papka, ekrany=["-noreset", "-screen", "0", "1440x600x24"])
    try:
        for m in (["*levyy", "640/170x480/127+0+0", "screen"], ["pravyy", "800/211x600/158+640+0", "none"]):
            subprocess.run(["xrandr", "--setmonitor", *m], env=s.env, check=True, capture_output=True, timeout=20)
        with klient(papka, "ugol", dict(s.env, **ENV_PULSE), {"hotkey": "f9"}) as (app, _):
            proverit(app.stroka("трей: ugol") is not None, "без лотка значок плавает: " + str(app.stroka("трей")))
            da, ramka = ugol_na(s, "gotov", 640, 480)
            if da and SNIMKI:
                snimok.snyat(s.env).png(os.path.join(SNIMKI, "ugol.png"), (560, 400, 80, 80), 4)
            proverit(da, "в углу левого основного монитора, не в мёртвой зоне под ним: %s" % (ramka,))
            # The tooltip near the pointer at the monitor's edge stays wholly on that monitor.
            subprocess.run(["xdotool", "mousemove", str((ramka[0] + ramka[2]) // 2), str((ramka[1] + ramka[3]) // 2)],
                           env=s.env, timeout=10)
            okno = re.search(r'(0x[0-9a-f]+) "p": \("p" "Toplevel"\)', s.vyvod(["xwininfo", "-root", "-tree"])).group(1)

            def vidna():
                info = s.vyvod(["xwininfo", "-id", okno])
                return "IsViewable" in info and [int(re.search(k + r":\s+(-?\d+)", info).group(1)) for k in
                                                 ("Width", "Height", "Absolute upper-left X", "Absolute upper-left Y")]

            w, h, x, y = zhdat(vidna, 10, shag=0.1, chto="подсказка видна")
            proverit(0 <= x and x + w <= 640 and 0 <= y and y + h <= 480 and y + h <= ramka[1],
                     "подсказка над значком и целиком на левом мониторе: %dx%d+%d+%d" % (w, h, x, y))
            subprocess.run(["xrandr", "--delmonitor", "levyy"], env=s.env, check=True, capture_output=True, timeout=20)
            da, ramka = ugol_na(s, "gotov", 1440, 600)
            proverit(da, "монитор отключён — значок в углу оставшегося: %s" % (ramka,))
            proverit(app.prervat() == 0, "Ctrl+C: код выхода 0")
    finally:
        s.zakryt()

    # Xinerama without RandR: Xvfb lays its screens over each other from the top left, so the first
    # (the primary, 640×480) lies inside the second (800×600).
    s = Stol(papka, ekrany=["-extension", "RANDR", "+xinerama", "-screen", "0", "640x480x24", "-screen", "1",
                            "800x600x24"])
    try:
        with klient(papka, "xinerama", dict(s.env, **ENV_PULSE), {"hotkey": "f9"}) as (app, _):
            da, ramka = ugol_na(s, "gotov", 640, 480)
            proverit(da, "Xinerama: в углу первого экрана 640×480, не всего 800×600: %s" % (ramka,))
            proverit(app.prervat() == 0, "Ctrl+C: код выхода 0")
    finally:
        s.zakryt()


def test_bez_tk(papka, s, env, mik, rech):
    """Tk's library cannot be loaded: the console, as before, and F9 still dictates."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        so.propustit_chast("нужен root и unshare, чтобы спрятать libtk")
        return
    tk = os.path.realpath("/usr/lib/x86_64-linux-gnu/libtk8.6.so")
    # The client alone sees an empty file in place of Tk's library.
    skryt_tk = ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"',
                tk]
    with klient(papka, "beztk", env, {"hotkey": "f9", "vstavka": "bufer"}, skryt_tk) as (app, _):
        proverit(app.stroka("трея нет (OSError: tk: нет библиотек Tcl/Tk), работаю в консоли") is not None,
                 "без Tk — консоль: " + str(app.stroka("трея нет")))
        s.ochistit_vidzhet()
        sa.diktovka(app, mik, rech, s)
        zhdat(lambda: s.tekst() == TEKST, 30, chto="текст без трея")
        proverit(True, "без Tk F9 диктует в консоли")
        proverit(app.prervat() == 0, "Ctrl+C: код выхода 0")

    # No display at all: Tk cannot start; the console's line names why.
    bez = {k: v for k, v in env.items() if k != "DISPLAY"}
    with klient(papka, "bezx", bez, {"hotkey": "f9"}) as (app, _):
        proverit(app.stroka("трея нет (OSError: tk: ") is not None and app.stroka("работаю в консоли") is not None,
                 "без дисплея — консоль: " + str(app.stroka("трея нет")))
        proverit(app.prervat() == 0, "без дисплея Ctrl+C: код выхода 0")


ENV_PULSE = {}


def main():
    sys.stdout.reconfigure(line_buffering=True)
    nuzhny("Xvfb", "openbox", "trayer", "fribidi", "xwd", "pulseaudio", "pactl", "wish", "xclip", "xdotool",
           "xprop", "xwininfo", "flite")
    papka = tempfile.mkdtemp(prefix="talvo-trey-")
    if SNIMKI:
        os.makedirs(SNIMKI, exist_ok=True)
    s = pa = mik = None
    gotovo = False
    try:
        s = Stol(papka)
        pa, env, fifo = zapustit_pulse(papka, s.env)
        ENV_PULSE.update({k: env[k] for k in sa.PEREMENNYE if k in env and k != "DISPLAY"})
        mik = Mikrofon(fifo)
        rech = sa.rech_flite(papka, sa.FRAZA)
        for test in (test_lotok, test_arabskiy, test_bez_tk):
            so.progon(test, papka, s, env, mik, rech)
        s.zakryt()
        s = None
        so.progon(test_ugol, papka, mik, rech)
        gotovo = True
    finally:
        sa.ubrat(not gotovo, papka, mik, pa, s)
    so.itog()


if __name__ == "__main__":
    main()
