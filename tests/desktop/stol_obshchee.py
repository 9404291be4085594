"""Shared pieces of the desktop system tests: an X desktop (Xvfb, openbox, a Tk text widget with the
focus, xclip), a private PulseAudio whose default source is a pipe fed like a microphone, and the
verdict list of checks."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obshchee"))
from stend import prochitat, zhdat  # noqa: E402,F401
import propusk  # noqa: E402

PROVALY = []
PROPUSKI = []  # parts of a test that did not run here


def proverit(uslovie, tekst):
    if uslovie:
        print("ok   " + tekst)
    else:
        print("FAIL " + tekst)
        PROVALY.append(tekst)


def propustit_chast(tekst):
    """A part of the test cannot run here: the script ends skipped (77) unless something failed, and
    failed when skips are forbidden."""
    if propusk.zapreshcheny():
        proverit(False, "пропуск запрещён (TALVO_BEZ_PROPUSKOV): " + tekst)
    else:
        print("пропуск: " + tekst, flush=True)
        PROPUSKI.append(tekst)


def itog():
    """The script's exit: 1 when a check failed, 77 when a part was skipped, else 0."""
    if PROVALY:
        print("провалов: %d" % len(PROVALY))
        sys.exit(1)
    if PROPUSKI:
        print("пропущено частей: %d" % len(PROPUSKI))
        sys.exit(propusk.KOD_PROPUSKA)


def progon(test, *argumenty):
    """Runs one part of a test script; an assertion or a time-out in it is a failed check."""
    print("---", (test.__doc__ or test.__name__).split("\n")[0])
    try:
        test(*argumenty)
    except (AssertionError, subprocess.TimeoutExpired) as e:
        proverit(False, "%s: %s" % (test.__name__, e))


def nuzhny(*programmy):
    net = [p for p in programmy if shutil.which(p) is None]
    if net:
        propusk.propustit_skript("нет " + ", ".join(net))


class Stol:
    """Xvfb + openbox + a Tk text widget writing its contents to a file. `dobavka` is Tcl run once
    the widget is made (a binding that makes it awkward); `ekrany` the screens Xvfb makes."""

    def __init__(self, papka, proba=None, dobavka="", ekrany=("-screen", "0", "1024x768x24")):
        self.papka = papka
        self.proba_exe = proba  # the probe program, for `proba`
        self.processy = []
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), *ekrany, "-nolisten", "tcp"],
                                pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        self.processy.append(xvfb)
        with os.fdopen(r) as f:
            nomer = f.readline().strip()
        self.env = dict(os.environ, DISPLAY=":" + nomer)
        self.env.pop("WAYLAND_DISPLAY", None)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stderr=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL)
        self.processy.append(wm)
        zhdat(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.vyvod(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
              chto="openbox")
        self.fail = os.path.join(papka, "vidzhet.txt")
        self.gotov = os.path.join(papka, "vidzhet.gotov")
        skript = os.path.join(papka, "vidzhet.tcl")
        with open(skript, "w", encoding="utf-8") as f:
            f.write(r"""
encoding system utf-8
wm title . Vidzhet
text .t -width 60 -height 10
pack .t
@DOBAVKA@
set ::bylo ""
# The contents go to the file as soon as they change (the text's own modification event), with the
# wall-clock millisecond of the change in the file .vremya, written first.
proc zapisat_seychas {} {
    set s [.t get 1.0 end-1c]
    if {$s ne $::bylo} {
        set ::bylo $s
        set f [open $::env(VIDZHET).vremya.tmp w]
        puts -nonewline $f [clock milliseconds]
        close $f
        file rename -force $::env(VIDZHET).vremya.tmp $::env(VIDZHET).vremya
        set f [open $::env(VIDZHET).tmp w]
        fconfigure $f -encoding utf-8
        puts -nonewline $f $s
        close $f
        file rename -force $::env(VIDZHET).tmp $::env(VIDZHET)
    }
}
proc zapisat {} {
    if {[file exists $::env(VIDZHET).ochistit]} {
        .t delete 1.0 end
        file delete $::env(VIDZHET).ochistit
    }
    zapisat_seychas
    after 30 zapisat
}
bind .t <<Modified>> {
    if {[.t edit modified]} {
        .t edit modified 0
        zapisat_seychas
    }
}
proc ochistit {} { .t delete 1.0 end }
# While the file .zanyat exists the window is busy 150 ms of every 250 ms and handles no event meanwhile.
proc zanyatost {} {
    if {[file exists $::env(VIDZHET).zanyat]} {
        set t [clock milliseconds]
        while {[clock milliseconds] - $t < 150} {}
    }
    after 100 zanyatost
}
update
focus -force .t
after 200 {
    focus -force .t
    set f [open $::env(VIDZHET_GOTOV) w]; close $f
    zapisat
    zanyatost
}
""".replace("@DOBAVKA@", dobavka))
        self.processy.append(subprocess.Popen(["wish", skript], env=dict(self.env, VIDZHET=self.fail,
                                                                          VIDZHET_GOTOV=self.gotov)))
        zhdat(lambda: os.path.exists(self.gotov), chto="окно с текстом")
        zhdat(lambda: "Vidzhet" in self.vyvod(["xdotool", "getwindowfocus", "getwindowname"]), chto="фокус у виджета")

    def vyvod(self, argv, vhod=None):
        r = subprocess.run(argv, env=self.env, input=vhod, capture_output=True, timeout=20)
        return r.stdout.decode("utf-8", "replace")

    def tekst(self):
        return prochitat(self.fail)

    def vremya_teksta(self):
        """The wall-clock moment (seconds) the widget's text last changed, as the widget noted it."""
        return int(prochitat(self.fail + ".vremya")) / 1000.0

    def ochistit_vidzhet(self):
        # The widget empties itself when this file appears, and removes it.
        open(self.fail + ".ochistit", "w").close()
        zhdat(lambda: not os.path.exists(self.fail + ".ochistit") and self.tekst() == "", chto="пустой виджет")

    def zanyat(self, da):
        """Makes the widget busy on a timer (150 ms of every 250 ms) or idle again."""
        put = self.fail + ".zanyat"
        if da:
            open(put, "w").close()
        elif os.path.exists(put):
            os.remove(put)

    def bufer(self, tip=None):
        argv = ["xclip", "-o", "-selection", "clipboard"] + (["-t", tip] if tip else [])
        r = subprocess.run(argv, env=self.env, capture_output=True, timeout=10)
        return r.returncode, r.stdout

    def v_bufer(self, dannye, tip=None):
        argv = ["xclip", "-i", "-selection", "clipboard"] + (["-t", tip] if tip else [])
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        p.communicate(dannye, timeout=10)
        zhdat(lambda: self.bufer(tip)[1] == dannye, chto="xclip держит буфер")

    def otpustit(self, klavisha):
        """Lets a key go through XTest on a connection of this script's own; the wall-clock moment
        right after the X server has taken the release (a round trip, not a program's start and end)."""
        if getattr(self, "xtest", None) is None:
            self.xtest = XTest(self.env["DISPLAY"])
        return self.xtest.klavisha(klavisha, False)

    def proba(self, *argv, vhod=b""):
        r = subprocess.run([self.proba_exe, *argv], env=self.env, input=vhod, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def zakryt(self):
        if getattr(self, "xtest", None) is not None:
            self.xtest.zakryt()
            self.xtest = None
        for p in reversed(self.processy):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()


class XTest:
    """Fake key events on an X connection of its own (libX11 and libXtst through ctypes)."""

    def __init__(self, display):
        import ctypes
        self.x = ctypes.CDLL("libX11.so.6")
        self.t = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.d = self.x.XOpenDisplay(display.encode())
        if not self.d:
            raise AssertionError("XTest: дисплей %s не открылся" % display)

    def klavisha(self, imya, vniz):
        kod = self.x.XKeysymToKeycode(self.d, self.x.XStringToKeysym(imya.encode()))
        self.t.XTestFakeKeyEvent(self.d, kod, 1 if vniz else 0, 0)
        self.x.XSync(self.d, 0)  # the server has handled the event once its reply comes
        return time.time()

    def zakryt(self):
        self.x.XCloseDisplay(self.d)


class Stroki:
    """Lines of a child's output, each awaited with a bound."""

    def __init__(self, potok):
        import queue
        self.q = queue.Queue()
        threading.Thread(target=lambda: [self.q.put(l) for l in potok] and None, daemon=True).start()

    def readline(self, sekund=30.0):
        import queue
        try:
            return self.q.get(timeout=sekund)
        except queue.Empty:
            return "(нет строки за %g с)" % sekund


def png_1x1():
    def kusok(tip, dannye):
        return struct.pack(">I", len(dannye)) + tip + dannye + struct.pack(">I", zlib.crc32(tip + dannye))
    return (b"\x89PNG\r\n\x1a\n" + kusok(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            kusok(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + kusok(b"IEND", b""))


def derzhatel_zhiv(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip() == "talvo-bufer"
    except OSError:
        return False



def medlana(ryad):
    ryad = sorted(ryad)
    return ryad[len(ryad) // 2], ryad[min(len(ryad) - 1, int(round(0.95 * (len(ryad) - 1))))]



def zapustit_pulse(papka, env, **kak):
    """A private PulseAudio with a null sink and a pipe source "mikrofon" as the default source.
    `kak` are extra arguments of the process start (another user)."""
    env = dict(env, PULSE_RUNTIME_PATH=os.path.join(papka, "pulse"), HOME=papka)
    env.setdefault("XDG_RUNTIME_DIR", papka)
    env.pop("PULSE_SERVER", None)
    klient = os.path.join(papka, "client.conf")
    with open(klient, "w") as f:
        f.write("autospawn = no\n")  # nothing but our own server may answer
    env["PULSE_CLIENTCONFIG"] = klient
    fifo = os.path.join(papka, "mikrofon")
    nastroyka = os.path.join(papka, "default.pa")
    with open(nastroyka, "w") as f:
        f.write("load-module module-native-protocol-unix\n"
                "load-module module-null-sink sink_name=tiho norewinds=1\n"
                "load-module module-pipe-source source_name=mikrofon file=%s format=s16le rate=16000 channels=1\n"
                "set-default-source mikrofon\n" % fifo)
    pa = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                           "--use-pid-file=no", "--system=false", "-F", nastroyka],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kak)
    zhdat(lambda: subprocess.run(["pactl", "info"], env=env, capture_output=True, **kak).returncode == 0 and
          os.path.exists(fifo), chto="PulseAudio с источником-трубой")
    return pa, env, fifo


def rech_16k(tekst):
    """espeak-ng speech (22050 Hz) as 16 kHz PCM16."""
    rech = subprocess.run(["espeak-ng", "-v", "ru", "--stdout", tekst], capture_output=True, timeout=30).stdout
    dannye = rech[44:]
    vyborki = struct.unpack("<%dh" % (len(dannye) // 2), dannye[:len(dannye) // 2 * 2])
    shag = 22050 / 16000
    n = int(len(vyborki) / shag)
    return struct.pack("<%dh" % n, *[vyborki[int(i * shag)] for i in range(n)])


def ostanovit(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


class Mikrofon:
    """Feeds the pipe source like a microphone: `shag` seconds of sound every `shag` seconds (50 ms;
    a sound card hands over 10 ms) until closed. With `pcm`, that sound in a loop; without, a quiet
    room (low noise) in which `skazat` plays a phrase once."""

    def __init__(self, fifo, pcm=None, shag=0.05):
        self.fd = os.open(fifo, os.O_RDWR)
        self.stop = threading.Event()
        self.pcm = pcm
        self.shag = shag
        self.bayt = 2 * int(round(16000 * shag))  # one piece of 16 kHz mono PCM16
        self.zamok = threading.Lock()
        self.ocher = []  # phrases to say: [bytes, offset, done event]
        rnd = random.Random(1)
        self.tishina = struct.pack("<%dh" % (self.bayt // 2), *[rnd.randint(-40, 40) for _ in range(self.bayt // 2)])
        self.potok = threading.Thread(target=self.pisat, daemon=True)
        self.potok.start()

    def skazat(self, pcm):
        """Queues a phrase; the returned event is set once it has gone into the source."""
        gotovo = threading.Event()
        with self.zamok:
            self.ocher.append([pcm, 0, gotovo])
        return gotovo

    def kusok(self, i):
        n = self.bayt
        if self.pcm is not None:
            kusok = self.pcm[i:i + n]
            return kusok if len(kusok) == n else self.pcm[:n], (i + n if len(kusok) == n else n)
        with self.zamok:
            if not self.ocher:
                return self.tishina, i
            fraza = self.ocher[0]
            kusok = fraza[0][fraza[1]:fraza[1] + n]
            fraza[1] += n
            if fraza[1] >= len(fraza[0]):
                self.ocher.pop(0)
                fraza[2].set()
        return kusok + self.tishina[len(kusok):], i

    def pisat(self):
        i = 0
        sled = time.monotonic()
        while not self.stop.is_set():
            kusok, i = self.kusok(i)
            os.write(self.fd, kusok)
            sled += self.shag
            self.stop.wait(max(0.0, sled - time.monotonic()))  # the pace of a real microphone

    def zakryt(self):
        self.stop.set()
        self.potok.join(timeout=5)
        os.close(self.fd)
