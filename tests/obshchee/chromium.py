"""Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe), with the
standard library only. Commands wait for their answer within a deadline; the events that arrive in the
meantime are kept, so that a test can read the console, the exceptions and the log afterwards."""
import base64
import json
import os
import select
import shutil
import subprocess
import time


def programma():
    """The Chromium program, or None."""
    return shutil.which("chromium") or shutil.which("chromium-browser")


def ostanovit(process, srok=10):
    """Asks a process to end, kills it when it does not within `srok` seconds, and reaps it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(srok)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


class Pipe:
    """The protocol's two pipe ends: messages are JSON texts ended by a NUL byte."""

    def __init__(self, k_nemu, ot_nego):
        self.k_nemu, self.ot_nego, self.bufer, self.n = k_nemu, ot_nego, b"", 0
        self.sobytiya = []  # every event seen, in order of arrival

    def _prochitat(self, do):
        """Takes what has arrived until the moment `do`; False when nothing came in time."""
        ostalos = do - time.monotonic()
        if ostalos <= 0:
            return False
        gotovy, _, _ = select.select([self.ot_nego], [], [], ostalos)
        if not gotovy:
            return False
        kusok = os.read(self.ot_nego, 1 << 20)
        if not kusok:
            raise RuntimeError("chromium закрыл канал")
        self.bufer += kusok
        return True

    def _soobshcheniya(self):
        while b"\0" in self.bufer:
            soobshchenie, self.bufer = self.bufer.split(b"\0", 1)
            yield json.loads(soobshchenie)

    def vyzov(self, metod, params=None, sessiya=None, srok=30):
        self.n += 1
        nomer = self.n
        z = {"id": nomer, "method": metod, "params": params or {}}
        if sessiya:
            z["sessionId"] = sessiya
        os.write(self.k_nemu, json.dumps(z).encode() + b"\0")
        konec = time.monotonic() + srok
        while True:
            for o in self._soobshcheniya():
                if "method" in o:
                    self.sobytiya.append(o)
                elif o.get("id") == nomer:
                    if "error" in o:
                        raise RuntimeError("%s: %s" % (metod, o["error"]))
                    return o["result"]
            if not self._prochitat(konec):
                raise RuntimeError("нет ответа на " + metod)

    def sobrat_sobytiya(self, srok=0.05):
        """Takes the events that arrive within `srok` seconds."""
        konec = time.monotonic() + srok
        while self._prochitat(konec):
            pass
        for o in self._soobshcheniya():
            if "method" in o:
                self.sobytiya.append(o)


class Chromium:
    """One headless Chromium with one page attached: `vyzov` sends a command to that page."""

    def __init__(self, profil, shirina=1120, vysota=760, dop=()):
        put = programma()
        if not put:
            raise FileNotFoundError("chromium")
        k_chr, k_nemu = os.pipe()
        ot_nego, k_nam = os.pipe()

        def fd_3_4():
            # Chromium reads commands on fd 3 and writes answers on fd 4; move both out of the way first.
            a, b = os.dup(k_chr), os.dup(k_nam)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.process = subprocess.Popen(
            [put, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--no-first-run", "--disable-component-update", "--disable-sync", "--user-data-dir=" + profil,
             "--window-size=%d,%d" % (shirina, vysota), "--remote-debugging-pipe", *dop, "about:blank"],
            preexec_fn=fd_3_4, pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(k_chr)
        os.close(k_nam)
        self.kanal = Pipe(k_nemu, ot_nego)
        self._fd = (k_nemu, ot_nego)
        try:
            celi = self.kanal.vyzov("Target.getTargets")["targetInfos"]
            stranica = next(c["targetId"] for c in celi if c["type"] == "page")
            self.sessiya = self.kanal.vyzov("Target.attachToTarget",
                                            {"targetId": stranica, "flatten": True})["sessionId"]
        except Exception:
            self.zakryt()
            raise

    def vyzov(self, metod, params=None, srok=30):
        return self.kanal.vyzov(metod, params, self.sessiya, srok)

    def js(self, vyrazhenie, srok=30):
        """The value of a script expression (promises awaited); raises on a script exception."""
        r = self.vyzov("Runtime.evaluate", {"expression": vyrazhenie, "returnByValue": True, "awaitPromise": True},
                       srok)
        if "exceptionDetails" in r:
            raise RuntimeError("js: %s" % json.dumps(r["exceptionDetails"], ensure_ascii=False)[:600])
        return r.get("result", {}).get("value")

    def zhdat(self, vyrazhenie, srok=10, shag=0.05, chto=None):
        """Polls a script expression until it is truthy (an exception counts as not yet); its value, or
        AssertionError after `srok`."""
        konec = time.monotonic() + srok
        znachenie = None
        while time.monotonic() < konec:
            try:
                znachenie = self.js(vyrazhenie)
            except RuntimeError as e:  # the page is still loading, or between two documents
                znachenie = str(e)[:200]
                self.kanal.sobrat_sobytiya(shag)
                continue
            if znachenie:
                return znachenie
            self.kanal.sobrat_sobytiya(shag)
        raise AssertionError("не дождались за %.1f с: %s (последнее: %r)" % (srok, chto or vyrazhenie, znachenie))

    def snimok(self, put):
        """A PNG screenshot of the page's viewport."""
        png = base64.b64decode(self.vyzov("Page.captureScreenshot", {"format": "png"})["data"])
        with open(put, "wb") as f:
            f.write(png)

    def sobytiya(self, metod=None):
        self.kanal.sobrat_sobytiya()
        return [s for s in self.kanal.sobytiya if metod is None or s["method"] == metod]

    def zakryt(self):
        ostanovit(self.process)
        for fd in self._fd if hasattr(self, "_fd") else ():
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.zakryt()
