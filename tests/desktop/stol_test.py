#!/usr/bin/env python3
"""System tests of the Linux desktop layer against real programs.

x11:   an Xvfb server, openbox, a Tk text widget that has the focus, xclip. The hotkey grab (with
       Caps Lock and Num Lock on, and taken by another program first), insertion through the
       clipboard with the person's clipboard given back (a text, nothing, an image), typing per
       character with the keyboard mapping left as it was, the holder process at quit.
pulse: a PulseAudio server with a pipe source fed by espeak-ng speech as the microphone.
uroven: the window's level test on the real PortAudio (through ALSA's PulseAudio plugin) and that server.
wayland: a headless sway with wl-clipboard, the layer driven by `toggle`.
ydotool: typing through a stand-in ydotool that writes down how it was called.

Every wait is a bounded poll. Exit 77 (skipped) when the programs are missing, or exit 1 with
TALVO_BEZ_PROPUSKOV=1 (CI, where every program is installed).
"""
import ctypes
import json
import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

import stol_obshchee as so
from stol_obshchee import (Mikrofon, Stol, Stroki, derzhatel_zhiv, medlana, nuzhny, ostanovit, png_1x1,  # noqa: F401
                           proverit, rech_16k, zapustit_pulse, zhdat)

PROBA = sys.argv[1]
CHTO = sys.argv[2]
KLIENT = sys.argv[3] if len(sys.argv) > 3 else None  # talvo-desktop, for `toggle`
RAZ = int(os.environ.get("TALVO_STOL_RAZ", "3"))  # dictations by the hotkey


def test_x11(papka):
    nuzhny("Xvfb", "openbox", "wish", "xclip", "xdotool", "xprop", "xmodmap", "xset")
    s = Stol(papka, PROBA)
    try:
        # --- hotkey ---
        sluh = subprocess.Popen([PROBA, "slushat", "f9"], env=s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        sluh_stroki = Stroki(sluh.stdout)
        stroka = sluh_stroki.readline().strip()
        proverit(stroka.startswith("gotov"), "захват F9: " + stroka)
        for opisanie, pered in (("просто", []), ("Caps Lock", ["Caps_Lock"]), ("Caps Lock и Num Lock", ["Num_Lock"])):
            if pered:
                subprocess.run(["xdotool", "key"] + pered, env=s.env, timeout=10)
            subprocess.run(["xdotool", "keydown", "F9", "sleep", "0.2", "keyup", "F9"], env=s.env, timeout=10)
            sobytiya = [sluh_stroki.readline(10).strip(), sluh_stroki.readline(10).strip()]
            proverit(sobytiya == ["down", "up"], "F9 %s: %s" % (opisanie, sobytiya))
        subprocess.run(["xdotool", "key", "Caps_Lock", "Num_Lock"], env=s.env, timeout=10)
        proverit(s.tekst() == "", "F9 не дошла до виджета")
        kod, vyvod = s.proba("slushat", "f9")
        proverit(kod == 3 and "F9" in vyvod and "занял" in vyvod, "вторая программа: x11_zanyata: " + vyvod.strip())
        kod, vyvod = s.proba("zanyata")
        proverit(vyvod.strip() == "svobodna", "клавиатура свободна: " + vyvod.strip())
        sluh.stdin.close()
        sluh.wait(timeout=10)
        klavishi_tablicy(s)

        # --- insertion through the clipboard: a text comes back ---
        s.v_bufer("прежний текст".encode())
        kod, vyvod = s.proba("vstavit", "bufer", "otdat", vhod="Привет, мир".encode())
        zhdat(lambda: s.tekst() == "Привет, мир", chto="текст в виджете: " + repr(s.tekst()))
        proverit("posledniy bufer" in vyvod, "вставка через буфер: " + vyvod.replace("\n", " | "))
        proverit(s.bufer() == (0, "прежний текст".encode()), "буфер вернулся: %r" % (s.bufer(),))
        pid = int(vyvod.split("derzhatel ")[1].split()[0]) if "derzhatel " in vyvod and "derzhatel net" not in vyvod else 0
        proverit(pid > 0 and derzhatel_zhiv(pid), "держатель talvo-bufer служит буфер (pid %d)" % pid)
        if pid:
            # Started anew by exec (one thread, nothing inherited), the X connection off descriptor 0.
            with open("/proc/%d/status" % pid) as f:
                potokov = [l.split()[1] for l in f if l.startswith("Threads:")]
            nol = os.readlink("/proc/%d/fd/0" % pid)
            proverit(nol == "/dev/null" and potokov and int(potokov[0]) <= 2,
                     "держатель: fd 0 %s, потоков %s" % (nol, potokov))

        # --- nothing in the clipboard stays nothing ---
        kod, vyvod = s.proba("ochistit")
        if pid:
            zhdat(lambda: not derzhatel_zhiv(pid), chto="держатель ушёл после нового копирования")
            proverit(True, "держатель ушёл, когда буфер занял другой")
        proverit(s.bufer()[0] != 0, "буфер пуст")
        s.ochistit_vidzhet()
        kod, vyvod = s.proba("vstavit", "bufer", "otdat", vhod=b"second")
        zhdat(lambda: s.tekst() == "second", chto="второй текст")
        proverit(s.bufer()[0] != 0 and "derzhatel net" in vyvod, "пустой буфер остался пустым: %r" % (s.bufer(),))

        # --- an image comes back whole ---
        png = png_1x1()
        s.v_bufer(png, "image/png")
        s.ochistit_vidzhet()
        kod, vyvod = s.proba("vstavit", "bufer", "otdat", vhod="с картинкой".encode())
        zhdat(lambda: s.tekst() == "с картинкой", chto="текст при картинке в буфере")
        proverit("posledniy bufer" in vyvod, "снимок буфера позволил Ctrl+V: " + vyvod.replace("\n", " | "))
        proverit(s.bufer("image/png") == (0, png), "картинка вернулась")

        # --- typing per character; the keyboard mapping stays as it was ---
        s.ochistit_vidzhet()
        karta = s.vyvod(["xmodmap", "-pke"])
        tekst = "Привет, café\tтаб\nвторая строка ёЁ ✓ 😀"
        kod, vyvod = s.proba("vstavit", "posimvolno", vhod=tekst.encode())
        try:
            zhdat(lambda: s.tekst() == tekst, sekund=20, chto="посимвольный текст")
            proverit(True, "посимвольный ввод дошёл целым")
        except AssertionError:
            proverit(False, "посимвольный ввод: %r вместо %r" % (s.tekst(), tekst))
        proverit(s.vyvod(["xmodmap", "-pke"]) == karta, "раскладка клавиатуры не изменилась")
        pechat_bez_iskazheniy(s, karta)

        # --- Tk windows: the message and the login dialog ---
        # The window stays long enough for a slow start of Tk on a loaded machine to be waited out.
        okno = subprocess.Popen([PROBA, "soobshchenie", "Talvo уже запущен", "300"], env=s.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wid = zhdat(lambda: s.vyvod(["xdotool", "search", "--onlyvisible", "--name", "^Talvo$"]).split() or
                    (okno.poll() is not None and AssertionError("окно сообщения не показано: %r" % (okno.communicate(),))),
                    sekund=120, chto="окно сообщения")
        if isinstance(wid, AssertionError):
            raise wid
        wid = wid[0]
        geo = s.vyvod(["xdotool", "getwindowgeometry", "--shell", wid])
        g = dict(l.split("=") for l in geo.split())
        x, y, w, h = int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
        proverit(abs(x - (1024 - w) // 2) <= 2 and abs(y - (768 - h) // 3) <= 40,
                 "окно сообщения по центру и на трети высоты (%d,%d %dx%d)" % (x, y, w, h))
        subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "Tab", "space"], env=s.env, timeout=10)
        try:
            okno.wait(timeout=10)
            proverit(okno.returncode == 0, "кнопка закрыла окно сообщения")
        except subprocess.TimeoutExpired:
            okno.kill()
            proverit(False, "кнопка закрыла окно сообщения")

        for vvod, ozhid in ((["a@b.test", "Return", "Sekret-42", "Return"], "pochta a@b.test\nparol Sekret-42"),
                            (["Escape"], "pochta \nparol")):
            dlg = subprocess.Popen([PROBA, "vhod", "Вход нужен"], env=s.env, stdout=subprocess.PIPE)
            zakrytye = set()
            for shag in vvod:
                wid = zhdat(lambda: [w for w in s.vyvod(["xdotool", "search", "--onlyvisible", "--name", "^Talvo$"]).split()
                                     if w not in zakrytye], chto="диалог входа")[-1]
                s.vyvod(["xdotool", "windowactivate", "--sync", wid])
                if shag in ("Return", "Escape"):
                    s.vyvod(["xdotool", "key", shag])
                    zakrytye.add(wid)
                    zhdat(lambda: wid not in s.vyvod(["xdotool", "search", "--onlyvisible", "--name", "^Talvo$"]).split(),
                          chto="диалог закрылся")
                else:
                    s.vyvod(["xdotool", "type", "--delay", "20", shag])
            try:
                out, _ = dlg.communicate(timeout=10)
                proverit(out.decode().strip() == ozhid, "диалог входа: %r" % out.decode().strip())
            except subprocess.TimeoutExpired:
                dlg.kill()
                proverit(False, "диалог входа не закончился")

        net = [p for p in ("pulseaudio", "pactl", "espeak-ng") if shutil.which(p) is None]
        if net:
            so.propustit_chast("слой целиком (F9, микрофон, вставка): нет " + ", ".join(net))
        else:
            sloy_celikom(s, papka)
    finally:
        s.zakryt()


# Every key of the dictation key table by its name in the settings, with the X keysyms it may carry
# (right Alt may be the third-level shift).
KLAVISHI_TABLICY = ([("f%d" % i, ["F%d" % i]) for i in range(1, 25)] +
                    [("right alt", ["Alt_R", "ISO_Level3_Shift"]), ("right ctrl", ["Control_R"]),
                     ("right shift", ["Shift_R"]), ("pause", ["Pause"]), ("scroll lock", ["Scroll_Lock"]),
                     ("insert", ["Insert"]), ("caps lock", ["Caps_Lock"]), ("menu", ["Menu"]),
                     ("print screen", ["Print"])])


def caps_lock(s):
    return "Caps Lock:   on" in s.vyvod(["xset", "q"])


def keycode_keysyma(raskladka, keysym):
    """The keycode X gives a keysym: the first level where it appears, the lowest keycode there."""
    stroki = []
    for stroka in raskladka.splitlines():
        chasti = stroka.split()
        if len(chasti) >= 3 and chasti[0] == "keycode":
            stroki.append((int(chasti[1]), chasti[3:]))
    for uroven in range(max(len(syms) for _, syms in stroki)):
        for kod, syms in stroki:
            if uroven < len(syms) and syms[uroven] == keysym:
                return kod
    return None


def klyuchi_okonnogo_menedzhera():
    """The single keys the window manager of the test desktop (openbox) binds for itself."""
    import re
    try:
        with open("/etc/xdg/openbox/rc.xml", encoding="utf-8") as f:
            return set(re.findall(r'<keybind key="([A-Za-z0-9_]+)"', f.read()))
    except OSError:
        return set()


def klavishi_tablicy(s):
    """Each name of the table as the hotkey: grabbed, and heard when its key is pressed, if its key is
    in the server's layout; otherwise refused with the words that it is not in the layout. A key the
    window manager holds for itself is refused with the words that another program took it."""
    raskladka = s.vyvod(["xmodmap", "-pke"])
    u_menedzhera = klyuchi_okonnogo_menedzhera()
    for imya, keysymy in KLAVISHI_TABLICY:
        est = [(k, keycode_keysyma(raskladka, k)) for k in keysymy if keycode_keysyma(raskladka, k)]
        sluh = subprocess.Popen([PROBA, "slushat", imya], env=s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        stroki = Stroki(sluh.stdout)
        stroka = stroki.readline().strip()
        if est and est[0][0] in u_menedzhera:
            proverit(stroka.startswith("oshibka ") and "заняла другая программа" in stroka and imya.upper() in stroka,
                     "«%s» занята оконным менеджером, и это сказано: %s" % (imya, stroka))
        elif est:
            proverit(stroka.startswith("gotov"), "«%s» захвачена: %s" % (imya, stroka))
            kod = str(est[0][1])
            subprocess.run(["xdotool", "keydown", kod, "keyup", kod], env=s.env, timeout=10)
            sobytiya = [stroki.readline(10).strip(), stroki.readline(10).strip()]
            proverit(sobytiya == ["down", "up"], "«%s» (%s, код %s) слышна: %s" % (imya, est[0][0], kod, sobytiya))
        else:
            proverit(stroka.startswith("oshibka ") and "нет в раскладке" in stroka and imya.upper() in stroka,
                     "«%s» не захватить, и это сказано: %s" % (imya, stroka))
        sluh.stdin.close()
        sluh.wait(timeout=10)
    # A layout where right Alt is AltGr: its key gives the third-level shift, which a lower keycode
    # that no key sends gives too; the key of the keyboard is the one heard.
    kod_alt = keycode_keysyma(raskladka, "Alt_R")
    stroka_alt = [l for l in raskladka.splitlines() if l.split()[:2] == ["keycode", str(kod_alt)]][0]
    subprocess.run(["xmodmap", "-e", "keycode %d = ISO_Level3_Shift" % kod_alt], env=s.env, timeout=10)
    try:
        novaya = s.vyvod(["xmodmap", "-pke"])
        nizhe = keycode_keysyma(novaya, "ISO_Level3_Shift")
        proverit(keycode_keysyma(novaya, "Alt_R") is None and nizhe is not None and nizhe < kod_alt,
                 "AltGr: третий уровень и на коде %s ниже правого Alt (%d)" % (nizhe, kod_alt))
        sluh = subprocess.Popen([PROBA, "slushat", "right alt"], env=s.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        stroki = Stroki(sluh.stdout)
        stroka = stroki.readline().strip()
        subprocess.run(["xdotool", "keydown", str(kod_alt), "keyup", str(kod_alt)], env=s.env, timeout=10)
        sobytiya = [stroki.readline(10).strip(), stroki.readline(10).strip()]
        proverit(stroka.startswith("gotov") and sobytiya == ["down", "up"],
                 "AltGr: правый Alt (код %d) слышна: %s %s" % (kod_alt, stroka, sobytiya))
        sluh.stdin.close()
        sluh.wait(timeout=10)
    finally:
        subprocess.run(["xmodmap", "-e", stroka_alt], env=s.env, timeout=10)
    proverit(s.vyvod(["xmodmap", "-pke"]) == raskladka, "раскладка вернулась после AltGr")
    if caps_lock(s):  # the Caps Lock key was pressed once
        subprocess.run(["xdotool", "key", "Caps_Lock"], env=s.env, timeout=10)
    proverit(not caps_lock(s) and s.tekst() == "", "клавиши таблицы не дошли до виджета, Caps Lock выключен")


def pechat_bez_iskazheniy(s, karta):
    """Typing arrives exact in a window that is busy 150 ms of every 250 ms, and with Caps Lock on."""
    obrazec = "Съешь же ещё этих мягких французских булок, да выпей чаю… The quick brown fox jumps over the lazy dog 0123456789"
    for opisanie, zanyat, caps, tekst in (("занятое окно", True, False, obrazec),
                                          ("Caps Lock", False, True, "Hello привет, café\nÉcole ÀÉ ёЁ"),
                                          ("занятое окно и Caps Lock", True, True, obrazec)):
        s.ochistit_vidzhet()
        s.zanyat(zanyat)
        if caps:
            subprocess.run(["xdotool", "key", "Caps_Lock"], env=s.env, timeout=10)
            zhdat(lambda: caps_lock(s), chto="Caps Lock включён")
        kod, vyvod = s.proba("vstavit", "posimvolno", vhod=tekst.encode())
        proverit(kod == 0 and "posledniy posimvolno" in vyvod, "%s: напечатано: %s" % (opisanie, vyvod.replace("\n", " | ")))
        try:
            zhdat(lambda: s.tekst() == tekst, sekund=30, chto=opisanie)
            proverit(True, "%s: текст дошёл точно" % opisanie)
        except AssertionError:
            proverit(False, "%s: %r вместо %r" % (opisanie, s.tekst(), tekst))
        s.zanyat(False)
        proverit(caps_lock(s) == caps, "%s: Caps Lock как был (%s)" % (opisanie, "вкл" if caps else "выкл"))
        if caps:
            subprocess.run(["xdotool", "key", "Caps_Lock"], env=s.env, timeout=10)
            zhdat(lambda: not caps_lock(s), chto="Caps Lock выключен")
        proverit(s.vyvod(["xmodmap", "-pke"]) == karta, "%s: раскладка клавиатуры не изменилась" % opisanie)


def sloy_celikom(s, papka):
    """The Linux layer as app mode drives it: hold F9 while speech plays into the microphone, let go,
    and the text lands in the widget through Ctrl+V with the clipboard given back; `toggle` twice
    does the same; at quit the holder keeps the person's clipboard."""
    pa, env, fifo = zapustit_pulse(papka, s.env)
    mik = Mikrofon(fifo, rech_16k("Раз два три, проверка диктовки"))
    home = os.path.join(papka, "klient")
    os.makedirs(home, mode=0o700)
    sloy = subprocess.Popen([PROBA, "sloy", home], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    vyvod = Stroki(sloy.stdout)
    try:
        proverit(vyvod.readline().strip() == "gotov x11", "слой Linux собран для X11")
        s.ochistit_vidzhet()
        s.v_bufer("прежний буфер".encode())
        ozhid = ""
        vstavka_ms = []
        for n in range(1, RAZ + 1):
            subprocess.run(["xdotool", "keydown", "F9", "sleep", "0.8", "keyup", "F9"], env=env, timeout=10)
            proverit(vyvod.readline().strip() == "zapis", "F9 начала запись %d" % n)
            stroka = vyvod.readline().strip()
            ozhid += "диктовка %d " % n
            proverit(stroka.startswith("vstavleno %d" % n) and stroka.endswith(" bufer"), stroka)
            if "vstavka_ms " in stroka:
                vstavka_ms.append(float(stroka.split("vstavka_ms ")[1].split()[0]))
            zhdat(lambda: s.tekst() == ozhid, chto="диктовка %d в виджете: %r" % (n, s.tekst()))
        proverit(s.bufer() == (0, "прежний буфер".encode()), "после диктовок буфер прежний")
        if vstavka_ms:
            print("вставка после отпускания, мс: медиана %.1f, 95%% %.1f" % medlana(vstavka_ms))
        if KLIENT:
            tenv = dict(env, TALVO_DESKTOP_HOME=home)
            r1 = subprocess.run([KLIENT, "toggle"], env=tenv, capture_output=True, text=True, timeout=10)
            proverit(vyvod.readline().strip() == "zapis" and r1.stdout.strip() == "ok zapis", "toggle: " + r1.stdout.strip())
            time.sleep(0.8)  # the person speaks: the recording's length, not a wait for anything
            r2 = subprocess.run([KLIENT, "toggle"], env=tenv, capture_output=True, text=True, timeout=10)
            proverit(r2.stdout.strip() == "ok stop", "toggle второй раз: " + r2.stdout.strip())
            stroka = vyvod.readline().strip()
            ozhid += "диктовка %d " % (RAZ + 1)
            proverit(stroka.startswith("vstavleno %d" % (RAZ + 1)), "toggle вставил: " + stroka)
            zhdat(lambda: s.tekst() == ozhid, chto="диктовка по toggle в виджете")
            r3 = subprocess.run([KLIENT, "toggle"], env=dict(env, TALVO_DESKTOP_HOME=os.path.join(papka, "net")),
                                capture_output=True, text=True, timeout=10)
            proverit(r3.returncode == 1 and r3.stderr.startswith("Talvo не запущен (нет "), "без клиента: " + r3.stderr.strip())
        sloy.stdin.close()
        stroka = vyvod.readline().strip()
        pid = int(stroka.split()[1]) if stroka.startswith("derzhatel ") and stroka != "derzhatel net" else 0
        sloy.wait(timeout=10)
        proverit(pid > 0 and derzhatel_zhiv(pid) and s.bufer() == (0, "прежний буфер".encode()),
                 "после выхода talvo-bufer держит прежний буфер")
        s.v_bufer(b"novoe")
        if pid:
            zhdat(lambda: not derzhatel_zhiv(pid), chto="держатель ушёл")
    finally:
        if sloy.poll() is None:
            sloy.kill()
        mik.zakryt()
        ostanovit(pa)


def test_pulse(papka):
    nuzhny("pulseaudio", "pactl", "espeak-ng")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    pa, env, fifo = zapustit_pulse(papka, env)
    try:
        pcm = rech_16k("Привет, это проверка микрофона") + b"\x00\x00" * 16000 * 3
        mik = Mikrofon(fifo, pcm)
        wav = os.path.join(papka, "zapis.wav")
        r = subprocess.run([PROBA, "zapis", "1.5", wav], env=env, capture_output=True, text=True, timeout=30)
        print(r.stdout.strip(), r.stderr.strip())
        proverit(r.returncode == 0, "запись открылась")
        with open(wav, "rb") as f:
            z = f.read()
        vyb = struct.unpack("<%dh" % ((len(z) - 44) // 2), z[44:44 + (len(z) - 44) // 2 * 2])
        proverit(22000 <= len(vyb) <= 48000 and max(abs(v) for v in vyb) > 1000, "записана речь: %d выборок, пик %d" %
                 (len(vyb), max([abs(v) for v in vyb] or [0])))
        chisla = dict(zip(*[iter(r.stdout.split())] * 2)) if r.stdout.startswith("kuskov ") else {}
        kuskov, peredano, plohih = (int(chisla.get(k, -1)) for k in ("kuskov", "peredano", "plohih"))
        # Chunks of 50 ms; the one the stop cut short comes last, and together they are the recording.
        proverit(peredano == len(vyb) * 2 and kuskov >= 28 and plohih == 0 and kuskov * 1600 <= peredano < (kuskov + 1) * 1600,
                 "каждый кусок по 50 мс передан дальше, последний — сколько успел (%s)" % r.stdout.strip())
        mik.zakryt()
    finally:
        ostanovit(pa)
    # No server at all: the words of the table.
    r = subprocess.run([PROBA, "zapis", "0.1", os.path.join(papka, "net.wav")], env=dict(env, PULSE_SERVER="unix:/nikuda"),
                       capture_output=True, text=True, timeout=30)
    proverit(r.returncode == 3 and "не запущен" in r.stdout, "нет сервера: " + r.stdout.strip())


def test_uroven(papka):
    nuzhny("pulseaudio", "pactl", "espeak-ng")
    try:
        ctypes.CDLL("libportaudio.so.2")
    except OSError:
        so.propusk.propustit_skript("нет libportaudio.so.2")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    pa, env, fifo = zapustit_pulse(papka, env)
    try:
        mik = Mikrofon(fifo, rech_16k("Привет, это проверка микрофона") * 4)
        r = subprocess.run([PROBA, "uroven", "20"], env=env, capture_output=True, text=True, timeout=60)
        print(r.stdout.strip())
        mik.zakryt()
    finally:
        ostanovit(pa)
    stroki = r.stdout.splitlines()
    proverit(r.returncode == 0, "проба отработала (%d)" % r.returncode)
    proverit(any(l.startswith("mikrofon ") for l in stroki), "есть хоть один микрофон")
    otvet = json.loads(next((l[len("otvet "):] for l in stroki if l.startswith("otvet ")), "{}"))
    proverit(otvet.get("ok") is True and otvet.get("zapis") is False and len(otvet.get("polosy", [])) == 20,
             "ответ с 20 полосами тестового потока: %s" % otvet)
    proverit(otvet.get("slyshno") is True and max(otvet.get("polosy") or [0]) > 0, "речь слышна и видна в полосах")
    zhurnal = [l[len("zhurnal "):] for l in stroki if l.startswith("zhurnal ")]
    proverit(zhurnal == ["окно: уровень: микрофон системный открыт (без записи)", "окно: уровень: микрофон закрыт"],
             "журнал: %s" % zhurnal)
    proverit(stroki[-1:] == ["otkryt 0"], "поток закрыт")


def test_wayland(papka):
    """A headless sway with wl-clipboard and no ydotool: the session is Wayland, and a dictation
    started and ended with `toggle` (while another connection sits idle on the control socket)
    leaves its text in the clipboard with the notification."""
    nuzhny("sway", "wl-copy", "wl-paste", "pulseaudio", "pactl", "espeak-ng")
    if shutil.which("ydotool"):
        so.propusk.propustit_skript("ydotool установлен, а проверяется работа без него")
    kak = {}
    if os.geteuid() == 0:
        # sway refuses to run as root: everything of the session runs as an unprivileged user.
        import pwd
        try:
            pw = pwd.getpwnam("talvo-stol")
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "talvo-stol"],
                           check=True, timeout=30)
            pw = pwd.getpwnam("talvo-stol")
        kak = {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}
        os.chown(papka, pw.pw_uid, pw.pw_gid)
    run = os.path.join(papka, "run")
    os.mkdir(run, 0o700)
    if kak:
        os.chown(run, kak["user"], kak["group"])
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": papka, "XDG_RUNTIME_DIR": run,
           "LANG": "C.UTF-8", "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
    konfig = os.path.join(papka, "sway.conf")
    with open(konfig, "w") as f:
        f.write("output HEADLESS-1 resolution 1024x768\n")
    sway = subprocess.Popen(["sway", "-c", konfig], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kak)
    pa = None
    sloy = None
    mik = None
    molchit = None
    try:
        soket = zhdat(lambda: [f for f in os.listdir(run) if f.startswith("wayland-") and not f.endswith(".lock")],
                      sekund=20, chto="сокет sway")[0]
        env["WAYLAND_DISPLAY"] = soket
        pa, env, fifo = zapustit_pulse(papka, env, **kak)
        mik = Mikrofon(fifo, rech_16k("Проверка на Вейленде"))
        home = os.path.join(papka, "klient")
        os.makedirs(home, mode=0o700)
        if kak:
            os.chown(home, kak["user"], kak["group"])
        oshibki = open(os.path.join(papka, "sloy.err"), "w")
        sloy = subprocess.Popen([PROBA, "sloy", home], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=oshibki, text=True, **kak)
        sloy_stroki = Stroki(sloy.stdout)
        proverit(sloy_stroki.readline().strip() == "gotov wayland", "сеанс распознан как Wayland")
        put_soketa = os.path.join(home, "upravlenie.sock")
        proverit(stat.S_IMODE(os.lstat(put_soketa).st_mode) == 0o600, "сокет управления только для владельца")
        # A connection left idle on the control socket all the while: the toggles still get through.
        molchit = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        molchit.connect(put_soketa)
        tenv = dict(env, TALVO_DESKTOP_HOME=home)
        r1 = subprocess.run([KLIENT, "toggle"], env=tenv, capture_output=True, text=True, timeout=10, **kak)
        proverit(r1.stdout.strip() == "ok zapis" and sloy_stroki.readline().strip() == "zapis", "toggle начал запись")
        time.sleep(0.8)  # the person speaks: the recording's length, not a wait for anything
        r2 = subprocess.run([KLIENT, "toggle"], env=tenv, capture_output=True, text=True, timeout=10, **kak)
        proverit(r2.stdout.strip() == "ok stop", "toggle закончил запись")
        stroki = [sloy_stroki.readline().strip(), sloy_stroki.readline().strip()]
        with open(os.path.join(papka, "sloy.err")) as f:
            print(f.read())
        proverit(stroki[0].startswith("uvedomlenie ") and "Ctrl+V" in stroki[0], "уведомление: " + stroki[0])
        proverit(stroki[1].startswith("vstavleno 1") and stroki[1].endswith("tolko_bufer"), stroki[1])
        r = subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True, timeout=10, **kak)
        proverit(r.stdout.decode() == "диктовка 1 ", "текст оставлен в буфере: %r" % r.stdout.decode())
    finally:
        if molchit is not None:
            molchit.close()
        if sloy is not None:
            sloy.stdin.close()
            try:
                sloy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                sloy.kill()
        if mik is not None:
            mik.zakryt()
        if pa is not None:
            ostanovit(pa)
        ostanovit(sway)


def test_ydotool(papka):
    """Typing on Wayland through ydotool, with a stand-in ydotool first on PATH that writes down every
    call: the text reaches it on standard input and never on its command line, which every local
    user can read in the process list; CR LF, a lone CR and LF each end a line with Shift+Enter."""
    bin_papka = os.path.join(papka, "bin")
    os.mkdir(bin_papka)
    zhurnal = os.path.join(papka, "ydotool.jsonl")
    with open(os.path.join(bin_papka, "ydotool"), "w") as f:
        f.write("#!%s\nimport json, sys\nvhod = sys.stdin.read() if sys.argv[1:2] == ['type'] else ''\n"
                "with open(%r, 'a') as z:\n    z.write(json.dumps({'argv': sys.argv[1:], 'vhod': vhod}) + '\\n')\n"
                % (sys.executable, zhurnal))
    os.chmod(os.path.join(bin_papka, "ydotool"), 0o755)
    env = dict(os.environ, PATH=bin_papka + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
    tekst = "Секрет 42 --help\rвторая\r\nтретья\nчетвёртая"
    r = subprocess.run([PROBA, "pechat_wl"], env=env, input=tekst.encode(), capture_output=True, timeout=60)
    vyvod = r.stdout.decode()
    proverit(r.returncode == 0 and vyvod.strip() == "napechatano", "печать через ydotool: " + vyvod.strip())
    with open(zhurnal) as f:
        vyzovy = [json.loads(stroka) for stroka in f]
    enter = {"argv": ["key", "42:1", "28:1", "28:0", "42:0"], "vhod": ""}
    zhdem = []
    for i, stroka in enumerate(["Секрет 42 --help", "вторая", "третья", "четвёртая"]):
        if i:
            zhdem.append(enter)
        zhdem.append({"argv": ["type", "--file", "-"], "vhod": stroka})
    proverit(vyzovy == zhdem, "вызовы ydotool: %r" % vyzovy)
    slova = ["Секрет", "вторая", "третья", "четвёртая"]
    proverit(not any(slovo in a for v in vyzovy for a in v["argv"] for slovo in slova), "текста нет в командной строке")


def zamer_pokoya(papka):
    """Not a test: the layer's resident memory and CPU while it waits for the key for a minute."""
    nuzhny("Xvfb", "openbox", "wish", "pulseaudio")
    s = Stol(papka, PROBA)
    pa, env, fifo = zapustit_pulse(papka, s.env)
    home = os.path.join(papka, "klient")
    os.makedirs(home, mode=0o700)
    sloy = subprocess.Popen([PROBA, "sloy", home], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        Stroki(sloy.stdout).readline()
        sekund = float(os.environ.get("TALVO_POKOY_S", "60"))

        def cpu():
            with open("/proc/%d/stat" % sloy.pid) as f:
                polya = f.read().rsplit(")", 1)[1].split()
            return (int(polya[11]) + int(polya[12])) / os.sysconf("SC_CLK_TCK")
        c0, t0 = cpu(), time.monotonic()
        time.sleep(sekund)  # the measured idle minute
        c1, t1 = cpu(), time.monotonic()
        with open("/proc/%d/status" % sloy.pid) as f:
            rss = [l for l in f if l.startswith("VmRSS")][0].split()[1]
        with open("/proc/%d/status" % sloy.pid) as f:
            potokov = [l for l in f if l.startswith("Threads")][0].split()[1]
        print("покой %.0f с: RSS %s КиБ, CPU %.3f %% (%.2f с процессора), потоков %s" %
              (t1 - t0, rss, 100 * (c1 - c0) / (t1 - t0), c1 - c0, potokov))
    finally:
        sloy.kill()
        ostanovit(pa)
        s.zakryt()


def main():
    papka = tempfile.mkdtemp(prefix="talvo-stol-")
    try:
        {"x11": test_x11, "pulse": test_pulse, "wayland": test_wayland, "ydotool": test_ydotool,
         "uroven": test_uroven, "pokoy": zamer_pokoya}[CHTO](papka)
    finally:
        shutil.rmtree(papka, ignore_errors=True)
    so.itog()


if __name__ == "__main__":
    main()
