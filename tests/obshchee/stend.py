"""Shared pieces of the Python system tests: the stand on a free port, a clean environment for the
client, synthetic recordings, and bounded waiting."""
import json
import math
import os
import random
import select
import signal
import struct
import subprocess
import time
import urllib.request
import wave


class Stend:
    """talvo-stend on a free port in its own folder; the ready line within 60 seconds."""

    def __init__(self, exe, papka, *dop, stt="dlina"):
        self.p = subprocess.Popen([exe, "--port", "0", "--dir", papka, "--stt", stt, *dop],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        gotovo, _, _ = select.select([self.p.stdout], [], [], 60)
        if not gotovo:
            self.stop()
            raise RuntimeError("стенд не поднялся")
        gotov = json.loads(self.p.stdout.readline())
        self.baza = gotov["base"]
        self.ws = gotov["ws"]

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            self.p.wait(20)
        self.p.stdout.close()

    def _zapros(self, put, telo=None):
        dannye = None if telo is None else json.dumps(telo).encode()
        z = urllib.request.Request(self.baza + put, data=dannye, method="GET" if telo is None else "POST",
                                   headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(z, timeout=10) as o:
            return json.load(o)

    def sboi(self, *sboi):
        return self._zapros("/_stend/sboi", list(sboi))

    def sbros(self):
        return self._zapros("/_stend/sbros", {})

    def zhurnal(self):
        return self._zapros("/_stend/zhurnal")["zapisi"]

    def skolko(self, put):
        return sum(1 for z in self.zhurnal() if z["put"] == put)


def sreda(**dop):
    """The test's environment without a desktop, proxies or a password pair, in Russian."""
    s = {k: v for k, v in os.environ.items()
         if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TALVO_DESKTOP_EMAIL",
                      "TALVO_DESKTOP_PASSWORD", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                      "all_proxy", "ALL_PROXY", "TALVO_BATCH_URL", "TALVO_GATEWAY_URL", "TALVO_SERVERY_URL",
                      "TALVO_ACCOUNTS_URL", "TALVO_DESKTOP_HOME")}
    s["LANG"] = "ru_RU.UTF-8"
    s.update(dop)
    return s


def zapis(put, sekund, chastota=440.0, seed=0):
    """A 16 kHz mono WAV of a tone with a little noise: never silent, its length chosen by the test."""
    rnd = random.Random(seed)
    n = int(round(16000 * sekund))
    with wave.open(put, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", int(3000 * math.sin(2 * math.pi * chastota * i / 16000))
                                           + rnd.randint(-300, 300)) for i in range(n)))
    return put


def zhdat(uslovie, sekund=30.0, shag=0.05, chto="условие"):
    """Polls until the condition holds; fails with its name after the time."""
    konec = time.monotonic() + sekund
    while time.monotonic() < konec:
        rez = uslovie()
        if rez:
            return rez
        time.sleep(shag)
    raise AssertionError("не дождался: " + chto)


def prochitat(put):
    """A text file written by a program under test, or "" while it does not exist yet."""
    try:
        with open(put, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""
