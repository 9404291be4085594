#!/usr/bin/env python3
"""A person in headless Chromium: opens the login page, signs in as test@example.com and connects the
computer. Driven over the DevTools protocol on a pipe (--remote-debugging-pipe), standard library only.
Usage: chromium_vhod.py URL PROFILE_DIR. Exit 0 when the result page says r=ok."""
import json
import os
import shutil
import subprocess
import sys
import time

SKRIPT = r"""(function(){
  if (document.readyState !== 'complete' || window.__klik) return 'zhdu';
  var itog = document.getElementById('itog');
  if (itog) return 'itog:' + itog.getAttribute('data-r');
  var em = document.querySelector('input[name=email]');
  if (em) {
    em.value = 'test@example.com';
    document.querySelector('input[name=password]').value = 'test';
    window.__klik = true;
    document.querySelector('button[value=vhod]').click();
    return 'vhod';
  }
  var da = document.querySelector('button[value=da]');
  if (da) { window.__klik = true; da.click(); return 'da'; }
  return 'nichego';
})()"""


class Pipe:
    def __init__(self, k_nemu, ot_nego):
        self.k_nemu, self.ot_nego, self.bufer, self.n = k_nemu, ot_nego, b"", 0

    def vyzov(self, metod, params=None, sessiya=None, srok=30):
        self.n += 1
        z = {"id": self.n, "method": metod, "params": params or {}}
        if sessiya:
            z["sessionId"] = sessiya
        os.write(self.k_nemu, json.dumps(z).encode() + b"\0")
        konec = time.monotonic() + srok
        while time.monotonic() < konec:
            while b"\0" in self.bufer:
                soobshchenie, self.bufer = self.bufer.split(b"\0", 1)
                o = json.loads(soobshchenie)
                if o.get("id") == self.n:
                    if "error" in o:
                        raise RuntimeError(o["error"])
                    return o["result"]
            kusok = os.read(self.ot_nego, 65536)
            if not kusok:
                raise RuntimeError("chromium закрыл канал")
            self.bufer += kusok
        raise RuntimeError("нет ответа на " + metod)


def main():
    adres, profil = sys.argv[1], sys.argv[2]
    programma = shutil.which("chromium") or shutil.which("chromium-browser")
    k_chr, k_nemu = os.pipe()
    ot_nego, k_nam = os.pipe()

    def fd_3_4():
        # Chromium reads commands on fd 3 and writes answers on fd 4; move both out of the way first.
        a, b = os.dup(k_chr), os.dup(k_nam)
        os.dup2(a, 3)
        os.dup2(b, 4)

    p = subprocess.Popen([programma, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                          "--no-first-run", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profil, "--remote-debugging-pipe", "about:blank"],
                         preexec_fn=fd_3_4, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    os.close(k_chr)
    os.close(k_nam)
    kanal = Pipe(k_nemu, ot_nego)
    try:
        celi = kanal.vyzov("Target.getTargets")["targetInfos"]
        stranica = next(c["targetId"] for c in celi if c["type"] == "page")
        sessiya = kanal.vyzov("Target.attachToTarget", {"targetId": stranica, "flatten": True})["sessionId"]
        kanal.vyzov("Page.navigate", {"url": adres}, sessiya)
        konec = time.monotonic() + 90
        while time.monotonic() < konec:
            r = kanal.vyzov("Runtime.evaluate", {"expression": SKRIPT, "returnByValue": True}, sessiya)
            znachenie = r.get("result", {}).get("value", "")
            if znachenie.startswith("itog:"):
                print(znachenie)
                return 0 if znachenie == "itog:ok" else 1
            time.sleep(0.1)
        return 2
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


if __name__ == "__main__":
    sys.exit(main())
