#!/usr/bin/env python3
"""The window page in headless Chromium, served by the real client in app mode against the stand.

The client starts logged out with a history of four records; the page is opened at the address of
okno.json and driven over the DevTools protocol like a person would (clicks, keys, typed text):

- the client starts logged out and gives the browser its page at "#vhod"; opened at "#nastroyki" while
  logged out, the page shows the login section and "#vhod"; the login button starts the browser login on
  the stand (the stand-in xdg-open records its address, a second headless Chromium signs in there), then
  the toast and home;
- navigation by the side panel and by the address's fragment;
- a history record added while the history is shown and searched appears at its top within one polling
  interval, the search text untouched; the search narrows the list, and says when nothing is found;
- copy and insert again post the record's time to their routes;
- a settings switch reaches nastroyki.json; keys pressed in the hotkey capture post the hotkey names
  (F8, AltGr as right Alt, left Control alone after its pause, a letter; Escape posts nothing);
- switching to Kazakh fetches the strings once and relabels the page; Arabic turns it right to left;
- every one of the 19 languages labels every element from its own file (no raw key, nothing empty);
- no script error, console error or content security policy violation during the run.

Usage: stranica_test.py TALVO_DESKTOP TALVO_STEND [test | snimki DIR | zamer]. `snimki` saves screenshots
of home, history and settings in light and dark for en, ru and ar; `zamer` prints the page's size and
the median time from navigation to the first painted state over 10 loads. Neither is a test.
Exit 77 (skipped) when Chromium is missing. Every wait is a bounded poll.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obshchee"))
import chromium  # noqa: E402
import propusk  # noqa: E402
import stend as st  # noqa: E402

KLIENT = sys.argv[1]
STEND = sys.argv[2]
CHTO = sys.argv[3] if len(sys.argv) > 3 else "test"
VHOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "set", "chromium_vhod.py")
YAZYKI = ["ru", "en", "ar", "de", "es", "fr", "hi", "id", "it", "ja", "kk", "ko", "ky", "ne", "pt", "th", "tr",
          "vi", "zh"]
PROVALY = []


def proverit(uslovie, chto):
    print(("ok   " if uslovie else "FAIL ") + chto, flush=True)
    if not uslovie:
        PROVALY.append(chto)


# The stand-in for the person's browser: records every address the client opens.
XDG_OPEN = """#!/bin/sh
printf '%s\\n' "$1" >> "$TALVO_TEST_SSYLKI"
"""


def istoriya_zapis(t, tekst, dlit=None):
    return {"t": t, "text": tekst, "dlit_s": dlit, "slov": len(tekst.split())}


def zapisat_istoriyu(home, zapisi):
    put = os.path.join(home, "istoriya.jsonl")
    with open(put + ".tmp", "w", encoding="utf-8") as f:
        for z in zapisi:
            f.write(json.dumps(z, ensure_ascii=False) + "\n")
    os.replace(put + ".tmp", put)


class Klient:
    """talvo-desktop `app` without a desktop, logged out, its browser a stand-in."""

    def __init__(self, papka, stend, nastroyki, zapisi):
        self.home = os.path.join(papka, "klient")
        os.makedirs(self.home, mode=0o700)
        with open(os.path.join(self.home, "nastroyki.json"), "w", encoding="utf-8") as f:
            json.dump(nastroyki, f, ensure_ascii=False)
        zapisat_istoriyu(self.home, zapisi)
        bin_ = os.path.join(papka, "bin")
        os.makedirs(bin_)
        for imya in ("xdg-open", "sensible-browser", "x-www-browser"):
            with open(os.path.join(bin_, imya), "w") as f:
                f.write(XDG_OPEN)
            os.chmod(os.path.join(bin_, imya), 0o755)
        self.ssylki = os.path.join(papka, "ssylki.txt")
        open(self.ssylki, "w").close()
        env = st.sreda(PATH=bin_ + os.pathsep + os.environ.get("PATH", ""), TALVO_TEST_SSYLKI=self.ssylki,
                       BROWSER=os.path.join(bin_, "xdg-open"))
        self.vyvod = open(os.path.join(papka, "klient.vyvod"), "w")
        self.p = subprocess.Popen([KLIENT, "app", "--home", self.home, "--accounts-url", stend.baza, "--batch-url",
                                   stend.baza, "--gateway-url", ""],
                                  env=env, stdin=subprocess.DEVNULL, stdout=self.vyvod, stderr=subprocess.STDOUT)
        put = os.path.join(self.home, "okno.json")
        try:
            st.zhdat(lambda: os.path.exists(put) or self.p.poll() is not None, 60, chto="okno.json")
            if self.p.poll() is not None:
                raise AssertionError("app вышел с кодом %s" % self.p.returncode)
            self.url = st.zhdat(lambda: (json.loads(st.prochitat(put) or "{}")).get("url"), 10,
                                chto="адрес в okno.json")
        except BaseException:
            self.zakryt()
            raise

    def nastroyki(self):
        return json.loads(st.prochitat(os.path.join(self.home, "nastroyki.json")) or "{}")

    def zhurnal(self):
        return st.prochitat(os.path.join(self.home, "zhurnal.log"))

    def ssylki_otkryty(self):
        return [s for s in st.prochitat(self.ssylki).splitlines() if s]

    def zakryt(self):
        chromium.ostanovit(self.p, 20)
        self.vyvod.close()


class Stranica:
    """The page in headless Chromium, with the protocol's events (console, log, network) collected."""

    def __init__(self, papka, imya="stranica"):
        self.b = chromium.Chromium(os.path.join(papka, "profil-" + imya))
        for domen in ("Runtime.enable", "Log.enable", "Network.enable", "Page.enable"):
            self.b.vyzov(domen)
        self.b.vyzov("Emulation.setDeviceMetricsOverride",
                     {"width": 1120, "height": 760, "deviceScaleFactor": 1, "mobile": False})

    def otkryt(self, url):
        self.b.vyzov("Page.navigate", {"url": url})

    def js(self, v):
        return self.b.js(v)

    def zhdat(self, v, srok=10, chto=None):
        return self.b.zhdat(v, srok, chto=chto)

    def razdel(self):
        return self.js("(function(){var v=[].filter.call(document.querySelectorAll('[id^=\"r-\"]'),"
                       "function(e){return !e.hidden && e.offsetParent !== null});"
                       "return v.length === 1 ? v[0].id.slice(2) : v.map(function(e){return e.id}).join(',')})()")

    def zhdat_razdel(self, r, srok=10):
        return self.zhdat("(function(){var e=document.getElementById('r-%s');"
                          "return !!e && !e.hidden && e.offsetParent !== null && location.hash === '#%s'})()" % (r, r),
                          srok, chto="раздел " + r)

    def klik(self, selektor):
        """A real mouse click in the middle of the element."""
        self.js("document.querySelector(%s).scrollIntoView({block:'center'})" % json.dumps(selektor))
        r = self.js("(function(){var r=document.querySelector(%s).getBoundingClientRect();"
                    "return [r.left + r.width / 2, r.top + r.height / 2]})()" % json.dumps(selektor))
        for tip in ("mousePressed", "mouseReleased"):
            self.b.vyzov("Input.dispatchMouseEvent", {"type": tip, "x": r[0], "y": r[1], "button": "left",
                                                      "clickCount": 1})

    def klavisha(self, code, key, vk, tip="keyDown", tekst=None):
        sobytie = {"type": tip, "code": code, "key": key, "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk}
        if tekst is not None:
            sobytie["text"] = tekst  # a key that types: what activates a focused button
        self.b.vyzov("Input.dispatchKeyEvent", sobytie)

    def nabrat(self, tekst):
        self.b.vyzov("Input.insertText", {"text": tekst})

    def zaprosy(self, put):
        """The page's requests to one route so far: (method, body as an object or None)."""
        out = []
        for s in self.b.sobytiya("Network.requestWillBeSent"):
            z = s["params"]["request"]
            adres = z["url"].split("?")[0]
            if adres.endswith("/" + put):
                telo = z.get("postData")
                out.append((z["method"], json.loads(telo) if telo else None, z["url"]))
        return out

    def oshibki(self):
        """Script exceptions, console errors and log errors (CSP violations come as these)."""
        out = []
        for s in self.b.sobytiya():
            m, p = s["method"], s.get("params", {})
            if m == "Runtime.exceptionThrown":
                out.append("исключение: " + json.dumps(p.get("exceptionDetails", {}), ensure_ascii=False)[:400])
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert", "warning"):
                out.append("консоль: " + json.dumps(p.get("args", []), ensure_ascii=False)[:400])
            elif m == "Log.entryAdded" and p["entry"].get("level") in ("error", "warning"):
                out.append("журнал: %s %s" % (p["entry"].get("source"), p["entry"].get("text")))
        return out

    def zakryt(self):
        self.b.zakryt()


def zapusk(papka, nastroyki=None, zapisi=None):
    stend = st.Stend(STEND, os.path.join(papka, "stend"))
    try:
        seychas = time.time()
        if zapisi is None:
            zapisi = [istoriya_zapis(seychas - 4 * 86400, "Buy milk, bread and coffee on the way home.", 3.4),
                      istoriya_zapis(seychas - 86400, "Meeting moved to Thursday at three.", 2.1),
                      istoriya_zapis(seychas - 3600, "Please send the zebra report to Anna before Friday.", 5.0),
                      istoriya_zapis(seychas - 60, "Hello, this is the latest dictation of the day.", 4.2)]
        klient = Klient(papka, stend, nastroyki or {"hotkey": "f9"}, zapisi)
    except BaseException:
        stend.stop()
        raise
    return stend, klient


def voyti(stranica, klient, stend, papka):
    """Presses the login button and completes the browser login that the client opened. The browser was
    given the window's own page before (the client starts logged out), so the login is the stand's address,
    the one the journal names."""
    stranica.klik("#v-knopka")
    ssylka = st.zhdat(lambda: next((s for s in klient.ssylki_otkryty() if s.startswith(stend.baza + "/")), None),
                      20, chto="клиент открыл вход стенда в браузере")
    proverit("вход: браузер " + ssylka in klient.zhurnal(), "журнал назвал адрес входа в браузере")
    r = subprocess.run([sys.executable, VHOD, ssylka, os.path.join(papka, "profil-vhod")], capture_output=True,
                       text=True, timeout=150)
    proverit(r.returncode == 0, "вход в браузере на стенде прошёл: " + r.stdout.strip())


# ---- the test ------------------------------------------------------------------------------------

def test_vhod_i_navigaciya(s, klient, stend, papka):
    s.otkryt(klient.url + "#nastroyki")
    s.zhdat_razdel("vhod")
    proverit(s.js("location.hash") == "#vhod", "открытая на #nastroyki без входа: раздел входа и #vhod")
    proverit(s.js("document.getElementById('bok').offsetParent === null"), "у входа нет боковой панели")
    proverit(klient.url + "#vhod" in klient.ssylki_otkryty(),
             "без входа при старте браузеру дан раздел входа: %r" % klient.ssylki_otkryty())
    voyti(s, klient, stend, papka)
    s.zhdat("document.getElementById('tost').textContent === T[L].voshli && !document.getElementById('tost').hidden",
            10, chto="тост «вошли»")
    s.zhdat_razdel("glavnaya")
    proverit(True, "после входа тост и главная")

    s.klik('.nav[data-r="istoriya"]')
    s.zhdat_razdel("istoriya")
    proverit(s.js("document.querySelector('.nav[aria-current=page]').getAttribute('data-r')") == "istoriya",
             "боковая панель: история отмечена")
    s.js("location.hash = '#nastroyki'")
    s.zhdat_razdel("nastroyki")
    s.klik('.nav[data-r="glavnaya"]')
    s.zhdat_razdel("glavnaya")
    s.klik('#g-posl a[href="#istoriya"]')
    s.zhdat_razdel("istoriya")
    proverit(True, "переходы по панели, по фрагменту и по ссылке «вся история»")


def zapisi_spiska(s):
    return s.js("[].map.call(document.querySelectorAll('#ist-spisok .zap .tx'), function(e){return e.textContent})")


def test_istoriya(s, klient):
    s.zhdat("document.querySelectorAll('#ist-spisok .zap').length === 4", 10, chto="четыре записи")
    dni = s.js("[].map.call(document.querySelectorAll('#ist-spisok .den h2'), function(e){return e.textContent})")
    proverit(len(dni) == 3 and dni[0] == s.js("T[L].segodnya") and dni[1] == s.js("T[L].vchera"),
             "записи по дням, сначала сегодня и вчера: %r" % dni)
    proverit(s.js("document.querySelector('#ist-spisok .zap').classList.contains('novaya')"),
             "новейшая запись выделена")

    s.js("document.getElementById('poisk').focus()")
    s.nabrat("zebra")
    s.zhdat("document.querySelectorAll('#ist-spisok .zap').length === 1", 5, chto="поиск сузил список")
    proverit(zapisi_spiska(s) == ["Please send the zebra report to Anna before Friday."], "поиск нашёл одну запись")

    novaya = "A new zebra crossing on the corner."
    zapisi = [json.loads(x) for x in st.prochitat(os.path.join(klient.home, "istoriya.jsonl")).splitlines()]
    zapisat_istoriyu(klient.home, zapisi + [istoriya_zapis(time.time(), novaya, 2.5)])
    s.zhdat("document.querySelector('#ist-spisok .zap .tx').textContent === %s" % json.dumps(novaya), 4.5,
            chto="новая запись сверху за один опрос")
    proverit(s.js("document.getElementById('poisk').value") == "zebra" and len(zapisi_spiska(s)) == 2,
             "новая запись сверху, поиск «zebra» не тронут: %r" % zapisi_spiska(s))

    s.js("document.getElementById('poisk').select()")
    s.nabrat("no such words anywhere")
    s.zhdat("document.querySelector('#ist-spisok .pusto') && "
            "document.querySelector('#ist-spisok .pusto').textContent === T[L].ne_nashlos", 5, chto="ничего не нашлось")
    s.js("document.getElementById('poisk').select()")
    s.b.vyzov("Input.dispatchKeyEvent", {"type": "keyDown", "code": "Backspace", "key": "Backspace",
                                         "windowsVirtualKeyCode": 8})
    s.zhdat("document.querySelectorAll('#ist-spisok .zap').length === 5", 5, chto="пустой поиск: все записи")

    # Copy and insert again name the record by its time.
    t_novoy = s.js("+document.querySelector('#ist-spisok .zap').getAttribute('data-t')")
    s.klik("#ist-spisok .zap .kop")
    s.zhdat("!document.getElementById('tost').hidden", 5, chto="тост копирования")
    kop = s.zaprosy("api/kopirovat")
    proverit(len(kop) == 1 and kop[0][0] == "POST" and kop[0][1] == {"t": t_novoy},
             "копирование: POST api/kopirovat с временем записи: %r" % kop)
    proverit(s.js("document.getElementById('tost').textContent") in (s.js("T[L].skopirovano"), s.js("T[L].ne_vyshlo")),
             "копирование: тост")
    if s.js("!!(S.mozhno && S.mozhno.vstavit_snova)"):
        s.klik("#ist-spisok .zap .vst")
        st.zhdat(lambda: s.zaprosy("api/vstavit"), 5, chto="вставка")
        vst = s.zaprosy("api/vstavit")
        proverit(vst[0][1] == {"t": t_novoy}, "вставить ещё раз: POST api/vstavit с временем записи: %r" % vst)
    else:
        # Without insertion into a given window the button is not offered; the home card's button is the same.
        proverit(s.js("document.querySelector('#ist-spisok .zap .vst') === null"),
                 "вставить ещё раз не предложено без вставки в окно")
        s.js("vstavit(document.createElement('button'), {t: %r, text: ''})" % t_novoy)
        st.zhdat(lambda: s.zaprosy("api/vstavit"), 5, chto="вставка")
        vst = s.zaprosy("api/vstavit")
        proverit(vst[0][1] == {"t": t_novoy}, "вставить ещё раз: POST api/vstavit с временем записи: %r" % vst)


def test_nastroyki(s, klient):
    s.klik('.nav[data-r="nastroyki"]')
    s.zhdat_razdel("nastroyki")
    s.klik('#n-vs button[data-v="posimvolno"]')
    st.zhdat(lambda: klient.nastroyki().get("vstavka") == "posimvolno", 5, chto="vstavka в nastroyki.json")
    s.zhdat("document.querySelector('#n-vs button[data-v=\"posimvolno\"]').getAttribute('aria-pressed') === 'true'",
            5, chto="переключатель отмечен")
    proverit(True, "переключатель вставки дошёл до nastroyki.json")

    # Keys pressed in the capture: (keys, the name posted or None).
    sluchai = [
        ([("F8", "F8", 119)], "f8"),
        ([("ControlLeft", "Control", 17), ("AltRight", "AltGraph", 18)], "right alt"),
        ([("ControlLeft", "Control", 17)], "left ctrl"),
        ([("KeyA", "a", 65)], "a"),
        ([("Escape", "Escape", 27)], None),
        ([("F5", "F5", 116)], "f5"),
    ]
    for klavishi, zhdem in sluchai:
        bylo = len(s.zaprosy("api/klavisha"))
        s.js("window.__ne_perezagruzhena = true")
        s.klik("#n-kl")
        s.zhdat("document.getElementById('n-kl').classList.contains('zhdu')", 5, chto="захват начался")
        for code, key, vk in klavishi:
            s.klavisha(code, key, vk)
        for code, key, vk in reversed(klavishi):
            s.klavisha(code, key, vk, "keyUp")
        if zhdem is None:
            s.zhdat("!document.getElementById('n-kl').classList.contains('zhdu')", 5, chto="Esc закончил захват")
            s.zhdat("document.getElementById('n-kl').textContent === S.klavisha.imya", 5, chto="поле снова с клавишей")
            proverit(len(s.zaprosy("api/klavisha")) == bylo, "Esc: ничего не отправлено")
            continue
        st.zhdat(lambda: len(s.zaprosy("api/klavisha")) > bylo, 5, chto="клавиша отправлена")
        s.zhdat("document.getElementById('n-kl-soob').textContent !== ''", 5, chto="сообщение под полем")
        novye = [z[1] for z in s.zaprosy("api/klavisha")[bylo:]]
        proverit(novye == [{"imya": zhdem}], "%s → %r: %r" % ("+".join(k[0] for k in klavishi), zhdem, novye))
        proverit(s.js("window.__ne_perezagruzhena === true"), "страница не перезагрузилась")
    st.zhdat(lambda: klient.nastroyki().get("hotkey") == "f5", 5, chto="hotkey в nastroyki.json")
    proverit(True, "последняя клавиша захвата в nastroyki.json")


def yazykovoy_fayl(kod):
    put = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "yazyki", kod + ".json")
    with open(put, encoding="utf-8") as f:
        return json.load(f)


def test_yazyki(s, klient):
    stroki_bylo = len(s.zaprosy("api/stroki"))
    s.js("document.getElementById('n-yazyk').value = 'kk'; "
         "document.getElementById('n-yazyk').dispatchEvent(new Event('change'))")
    s.zhdat("L === 'kk' && document.documentElement.lang === 'kk'", 8, chto="язык kk")
    st.zhdat(lambda: klient.nastroyki().get("yazyk") == "kk", 5, chto="yazyk в nastroyki.json")
    s.zhdat("!document.getElementById('tost').hidden && "
            "document.getElementById('tost').textContent === T.kk.sohraneno", 5, chto="kk: тост «сохранено» по-казахски")
    kk = yazykovoy_fayl("kk")
    metki = s.js("[].map.call(document.querySelectorAll('[data-k]'), function(e){"
                 "return [e.getAttribute('data-k'), e.textContent]})")
    ne_te = [(k, v) for k, v in metki if v != kk.get(k)]
    proverit(not ne_te, "kk: каждая подпись из kk.json (%d), не совпали: %r" % (len(metki), ne_te[:5]))
    proverit(s.js("document.querySelector('.nav[data-r=\"istoriya\"] span').textContent") == kk["nav_istoriya"],
             "kk: боковая панель переподписана")
    s.js("opros()")
    s.zhdat("oprosIdet === 0", 5)
    proverit(len(s.zaprosy("api/stroki")) - stroki_bylo == 1, "kk: api/stroki запрошен один раз")

    s.js("document.getElementById('n-yazyk').value = 'ar'; "
         "document.getElementById('n-yazyk').dispatchEvent(new Event('change'))")
    s.zhdat("L === 'ar' && document.documentElement.dir === 'rtl'", 8, chto="ar справа налево")
    proverit(s.js("document.getElementById('bok').getBoundingClientRect().left > "
                  "document.getElementById('kontent').getBoundingClientRect().left"),
             "ar: боковая панель справа")
    # An English record under the Arabic page begins on the left, where the floating actions would cover it.
    proverit(s.js("getComputedStyle(document.querySelector('#ist-spisok .zap:not(.novaya) .deystviya')).position")
             == "static", "ar: действия записи не закрывают начало английского текста")

    # Every language labels every element from its own file: the labelled elements show a text that is
    # not a key, and every key the page uses (labels and the script's own) is in that language's file.
    klyuchi = s.js("(function(){var k = {};"
                   "[].forEach.call(document.querySelectorAll('[data-k],[data-kp]'), function(e){"
                   "k[e.getAttribute('data-k') || e.getAttribute('data-kp')] = 1});"
                   "var re = /[\"']([a-z][a-z0-9_]*)[\"']/g, m, tekst = document.scripts[0].text;"
                   "tekst = tekst.slice(tekst.indexOf('var S = null'));"
                   "while ((m = re.exec(tekst))) if (T.en[m[1]] !== undefined) k[m[1]] = 1;"
                   "return Object.keys(k).sort()})()")
    proverit(len(klyuchi) > 120 and "slov" in klyuchi and "zapisey" in klyuchi, "ключей страницы: %d" % len(klyuchi))
    klyuchi.append("keys")  # the key names of the hotkey chips
    # Texts that only some languages need (a verb after the key chip) are empty in English and others.
    neobyazatelnye = {k for k, v in yazykovoy_fayl("en").items() if v == ""}
    proverit({"o_try_1p", "o_try_1dp"} <= neobyazatelnye & set(klyuchi), "необязательные тексты: %r" % neobyazatelnye)
    for kod in YAZYKI:
        s.js("sohranit({yazyk: %s})" % json.dumps(kod))
        s.zhdat("L === %s" % json.dumps(kod), 8, chto="язык " + kod)
        vidno = s.js("[].filter.call(document.querySelectorAll('[data-k],[data-kp]'), function(e){"
                     "var k = e.getAttribute('data-k') || e.getAttribute('data-kp');"
                     "var v = e.hasAttribute('data-kp') ? e.placeholder : e.textContent;"
                     "return !v || v === k}).map(function(e){return e.getAttribute('data-k')})")
        fayl = yazykovoy_fayl(kod)
        net = [k for k in klyuchi if k not in fayl or (not fayl[k] and k not in neobyazatelnye)
               or not (isinstance(fayl[k], str) or isinstance(fayl[k], dict))]
        proverit(not vidno and not net, "%s: подписи видны и свои (%d ключей); пусто/ключ %r, нет в файле %r" % (
            kod, len(klyuchi), vidno[:5], net[:5]))
        if kod in ("ja", "en"):
            # The how-to line on the home page: Japanese names the key first and says the verb after it,
            # English says the verb before the key.
            derzhat = s.js("S.klavisha.rezhim === 'derzhat'")
            pered = fayl["o_try_1d" if derzhat else "o_try_1"]
            posle = fayl["o_try_1dp" if derzhat else "o_try_1p"]
            s.zhdat("document.getElementById('g-kak').firstChild.textContent === %s" % json.dumps(pered), 5,
                    chto=kod + ": строка «как» перестроена")
            liniya = s.js("[].map.call(document.getElementById('g-kak').children, function(e){"
                          "return [e.className, e.textContent]})")
            zhdem = [["", pered], ["chip", "F9"]] + ([["", posle]] if posle else []) + [["str", "\u2192"]]
            proverit(liniya[:len(zhdem)] == zhdem and (kod != "ja" or "押" in posle),
                     "%s: в строке «как» клавиша, затем глагол там, где его ставит язык: %r" % (kod, liniya))
    s.js("sohranit({yazyk: 'en'})")
    s.zhdat("L === 'en'", 8)


# The page's controls a keyboard can reach (visible, enabled, in the tab order), each named so that the
# name survives the history list being drawn again: a record's controls by its time and place in it.
FOKUSIRUEMYE = """(function(){
  var sel = 'a[href],button,input,select,textarea,[tabindex]';
  window.__klyuch = function(e){
    var r = e.closest('[data-t]');
    var v = r ? Array.prototype.indexOf.call(r.querySelectorAll(sel), e) + ':' : '';
    return (r ? 't' + r.getAttribute('data-t') + ':' + v : '') + (e.id || e.getAttribute('data-r') ||
      e.getAttribute('data-v') || e.getAttribute('data-k') || e.textContent.trim().slice(0, 24) || e.tagName);
  };
  return Array.prototype.slice.call(document.querySelectorAll(sel)).filter(function(e){
    return e.tabIndex >= 0 && !e.disabled && e.offsetParent !== null && getComputedStyle(e).visibility !== 'hidden';
  }).map(window.__klyuch);
})()"""

# The focused control's name and whether a focus ring shows around it.
FOKUS = """(function(){
  var e = document.activeElement; if (!e || e === document.body) return null;
  var st = getComputedStyle(e);
  return [window.__klyuch(e), (st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0) || st.boxShadow !== 'none'];
})()"""


def test_klaviatura(s, klient):
    """Keyboard only: in each section Tab reaches every control, each with a visible focus ring, and
    Enter or Space on a navigation button shows its section."""
    for razdel in ("glavnaya", "istoriya", "nastroyki"):
        s.klik('.nav[data-r="%s"]' % razdel)
        s.zhdat_razdel(razdel)
        imena = set(s.js(FOKUSIRUEMYE))
        s.js("document.activeElement && document.activeElement.blur()")
        dostignuty, bez_kolca = set(), set()
        for _ in range(3 * len(imena) + 10):
            s.klavisha("Tab", "Tab", 9)
            s.klavisha("Tab", "Tab", 9, "keyUp")
            fokus = s.js(FOKUS)
            if not fokus:
                continue
            if imena <= dostignuty and fokus[0] in dostignuty:
                break
            dostignuty.add(fokus[0])
            if not fokus[1]:
                bez_kolca.add(fokus[0])
        proverit(imena and imena <= dostignuty, "%s: Tab доходит до всех %d элементов; не дошёл до %r"
                 % (razdel, len(imena), sorted(imena - dostignuty)))
        proverit(not bez_kolca, "%s: у каждого фокуса видна рамка; без рамки %r" % (razdel, sorted(bez_kolca)))
    for razdel, (code, key, vk, tekst) in (("istoriya", ("Enter", "Enter", 13, "\r")),
                                           ("nastroyki", ("Space", " ", 32, " "))):
        s.js("document.querySelector('.nav[data-r=\"%s\"]').focus()" % razdel)
        s.klavisha(code, key, vk, "keyDown", tekst)
        s.klavisha(code, key, vk, "keyUp")
        s.zhdat_razdel(razdel)
        proverit(True, "%s на кнопке раздела %s открыл его" % (code, razdel))


def test(papka):
    stend, klient = zapusk(papka, {"hotkey": "f9", "yazyk": "en"})
    s = None
    try:
        s = Stranica(papka)
        for f in (lambda: test_vhod_i_navigaciya(s, klient, stend, papka), lambda: test_istoriya(s, klient),
                  lambda: test_nastroyki(s, klient), lambda: test_klaviatura(s, klient),
                  lambda: test_yazyki(s, klient)):
            try:
                f()
            except AssertionError as e:
                proverit(False, str(e))
        oshibki = s.oshibki()
        proverit(not oshibki, "ни ошибок скрипта, ни консоли, ни нарушений CSP: %r" % oshibki[:5])
    finally:
        if s:
            s.zakryt()
        klient.zakryt()
        stend.stop()
        if PROVALY:
            print(klient.zhurnal()[-4000:])


# ---- not tests: screenshots and a measurement -----------------------------------------------------

def snimki(papka, kuda):
    os.makedirs(kuda, exist_ok=True)
    stend, klient = zapusk(papka, {"hotkey": "f9", "yazyk": "en"})
    s = None
    try:
        s = Stranica(papka)
        s.otkryt(klient.url)
        s.zhdat_razdel("vhod")
        voyti(s, klient, stend, papka)
        s.zhdat_razdel("glavnaya")
        for kod in ("en", "ru", "ar"):
            s.js("sohranit({yazyk: %s})" % json.dumps(kod))
            s.zhdat("L === %s" % json.dumps(kod), 8)
            for tema in ("light", "dark"):
                s.b.vyzov("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": tema}]})
                for r in ("glavnaya", "istoriya", "nastroyki"):
                    s.js("location.hash = '#%s'" % r)
                    s.zhdat_razdel(r)
                    s.zhdat("document.querySelectorAll('#ist-spisok .zap').length > 0" if r == "istoriya" else "true")
                    time.sleep(0.3)  # let the transitions end before the picture; not a synchronisation
                    s.b.snimok(os.path.join(kuda, "%s_%s_%s.png" % (kod, r, tema)))
        print("снимки в " + kuda)
    finally:
        if s:
            s.zakryt()
        klient.zakryt()
        stend.stop()


def zamer(papka):
    stend, klient = zapusk(papka, {"hotkey": "f9", "yazyk": "en"})
    s = None
    try:
        with urllib.request.urlopen(klient.url, timeout=10) as o:
            razmer = len(o.read())
        s = Stranica(papka)
        vremena = []
        for _ in range(10):
            s.otkryt("about:blank")
            s.zhdat("location.href === 'about:blank'")
            s.otkryt(klient.url)
            s.zhdat("!!document.getElementById('prilozhenie') && !document.getElementById('prilozhenie').hidden", 10)
            # Nothing is painted before the first state arrives, so the first contentful paint, counted
            # from the navigation's start, is the first painted state.
            vremena.append(s.zhdat("(performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime",
                                   10, chto="первая отрисовка"))
        print("страница: %d байт; до первого состояния: медиана %.0f мс (мин %.0f, макс %.0f), 10 загрузок" % (
            razmer, statistics.median(vremena), min(vremena), max(vremena)))
    finally:
        if s:
            s.zakryt()
        klient.zakryt()
        stend.stop()


def main():
    if not chromium.programma():
        propusk.propustit_skript("нет chromium")
    papka = tempfile.mkdtemp(prefix="talvo-stranica-")
    try:
        if CHTO == "snimki":
            snimki(papka, sys.argv[4])
        elif CHTO == "zamer":
            zamer(papka)
        else:
            test(papka)
            if PROVALY:
                print("провалов: %d" % len(PROVALY))
                return 1
            print("всё прошло")
    finally:
        shutil.rmtree(papka, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
