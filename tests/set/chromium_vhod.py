#!/usr/bin/env python3
"""A person in headless Chromium: opens the login page, signs in as test@example.com and connects the
computer. Driven over the DevTools protocol on a pipe (--remote-debugging-pipe), standard library only.
Usage: chromium_vhod.py URL PROFILE_DIR. Exit 0 when the result page says r=ok."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obshchee"))
from chromium import Chromium  # noqa: E402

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


def main():
    adres, profil = sys.argv[1], sys.argv[2]
    with Chromium(profil) as brauzer:
        brauzer.vyzov("Page.navigate", {"url": adres})
        konec = time.monotonic() + 90
        while time.monotonic() < konec:
            r = brauzer.vyzov("Runtime.evaluate", {"expression": SKRIPT, "returnByValue": True})
            znachenie = r.get("result", {}).get("value", "")
            if znachenie.startswith("itog:"):
                print(znachenie)
                return 0 if znachenie == "itog:ok" else 1
            time.sleep(0.1)
        return 2


if __name__ == "__main__":
    sys.exit(main())
