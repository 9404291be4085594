#!/usr/bin/env python3
"""Insertion into awkward windows on an X desktop (Xvfb, openbox, Tk windows, xterm):

- a clipboard manager that fetches the clipboard whenever it can, and a target that pastes 300 ms
  after Ctrl+V: the dictation arrives, the person's clipboard comes back, and the manager's history
  never holds the dictation;
- an xterm in front: the text is typed there, the clipboard untouched;
- another window in front at insertion: the window where the recording began gets the text; when it
  is gone, nothing is pasted anywhere and the text stays in the clipboard with words for the person.

Usage: stol_okna.py PROBA [PART...]. Every wait is a bounded poll. Exit 77 (skipped) when the programs are
missing, exit 1 with TALVO_BEZ_PROPUSKOV=1.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import stol_obshchee as so
from stol_obshchee import Stol, derzhatel_zhiv, nuzhny, ostanovit, prochitat, proverit, zhdat

PROBA = sys.argv[1]

# The target pastes 300 ms after Ctrl+V, as a busy application does.
POZDNYAYA_VSTAVKA = "bind .t <Control-v> {after 300 {event generate .t <<Paste>>}; break}"

# A clipboard manager: fetches the clipboard every 5 ms and keeps every new text in its history,
# unless the owner marks it secret (the x-kde-passwordManagerHint convention).
MENEDZHER = r"""
encoding system utf-8
wm withdraw .
set ::bylo ""
proc opros {} {
    if {![catch {clipboard get} t] && $t ne $::bylo} {
        set ::bylo $t
        set h ""
        catch {clipboard get -type x-kde-passwordManagerHint} h
        set f [open $::env(ISTORIYA) a]
        fconfigure $f -encoding utf-8
        if {$h eq "secret"} { puts $f "skryto" } else { puts $f "zapis $t" }
        close $f
    }
    after 5 opros
}
opros
"""

# A second text window, writing its contents to a file.
VTOROE = r"""
encoding system utf-8
wm title . Vtoroe
text .t -width 40 -height 5
pack .t
proc zapisat {} {
    set f [open $::env(VTOROE).tmp w]
    fconfigure $f -encoding utf-8
    puts -nonewline $f [.t get 1.0 end-1c]
    close $f
    file rename -force $::env(VTOROE).tmp $::env(VTOROE)
    after 30 zapisat
}
update
focus -force .t
zapisat
"""


# Several hundred characters: Cyrillic (absent from the US layout), Latin, digits, the symbols of every
# ASCII key and a few absent ones, and line breaks.
DLINNYY = ("Съешь же ещё этих мягких французских булок, да выпей чаю! Широкая электрификация южных губерний "
           "даст мощный толчок подъёму сельского хозяйства. В чащах юга жил бы цитрус? Да, но фальшивый "
           "экземпляр!\n"
           "Эх, чужак, общий съём цен шляп (юфть) — вдрызг! «Ёжик» №42: 3,14 ≈ π; 100 € / 7 = 14,28…\n"
           "ASCII: !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\n"
           "Жёлтый ЯЩИК: café, naïve, Straße; Grüße — ½ + ¼ = ¾. Любя, съешь щипцы, — вздохнёт мэр, — кайф жгуч. "
           "Флегматичная эта верблюдица жуёт у подъезда засыхающий горький шиповник. "
           "Шеф взъярён тчк щипцы с эхом гудбай Жюль. Эй, жлоб! Где туз? Прячь юных съёмщиц в шкаф.\n"
           "Итог: [ок] {да} <нет> (может быть) 'кавычки' \"двойные\" `обратные` ~тильда~ |черта| \\слэш/ @ # $ % ^ & * _ + =")


def raznica(zhdali, prishlo):
    """Where the text that arrived first differs from the one typed."""
    if zhdali == prishlo:
        return "совпал (%d символов)" % len(zhdali)
    i = next((n for n, (a, b) in enumerate(zip(zhdali, prishlo)) if a != b), min(len(zhdali), len(prishlo)))
    return "с символа %d из %d (пришло %d): ждали %r, пришло %r" % (i, len(zhdali), len(prishlo),
                                                                  zhdali[i:i + 30], prishlo[i:i + 30])


def zapustit_tk(s, papka, imya, skript, **env):
    put = os.path.join(papka, imya + ".tcl")
    with open(put, "w", encoding="utf-8") as f:
        f.write(skript)
    p = subprocess.Popen(["wish", put], env=dict(s.env, **env))
    s.processy.append(p)
    return p


def ubrat_derzhatelya(s, vyvod):
    """The probe handed the clipboard to a holder at its end: a new copy sends the holder away."""
    pid = int(vyvod.split("derzhatel ")[1].split()[0]) if "derzhatel " in vyvod and "derzhatel net" not in vyvod else 0
    if pid and derzhatel_zhiv(pid):
        s.v_bufer(b"konec")
        zhdat(lambda: not derzhatel_zhiv(pid), chto="держатель ушёл")


def okna_menedzhera(s):
    """The windows the window manager lists as its clients."""
    spisok = s.vyvod(["xprop", "-root", "_NET_CLIENT_LIST"]).split("#", 1)
    return [int(w.strip(), 16) for w in spisok[1].split(",") if w.strip()] if len(spisok) == 2 else []


def aktivnoe(s):
    return s.vyvod(["xdotool", "getactivewindow"]).strip()


def menedzher_i_pozdnyaya_vstavka(s, papka):
    istoriya = os.path.join(papka, "istoriya.txt")
    menedzher = zapustit_tk(s, papka, "menedzher", MENEDZHER, ISTORIYA=istoriya)
    try:
        s.v_bufer("буфер человека".encode())
        zhdat(lambda: "zapis буфер человека" in prochitat(istoriya), chto="менеджер буфера читает буфер")
        dikt = "диктовка мимо менеджера"
        kod, vyvod = s.proba("vstavit", "bufer", "okna", "otdat", vhod=dikt.encode())
        zhdat(lambda: s.tekst() == dikt, chto="диктовка в окне, что вставляет через 300 мс: %r" % s.tekst())
        proverit("posledniy bufer" in vyvod, "вставка через буфер засчитана: " + vyvod.replace("\n", " | "))
        proverit(s.bufer() == (0, "буфер человека".encode()), "буфер человека вернулся: %r" % (s.bufer(),))
        zapisi = prochitat(istoriya).splitlines()
        proverit("skryto" in zapisi, "менеджер брал диктовку, пока она была в буфере: %r" % zapisi)
        proverit(not any(dikt in z for z in zapisi), "диктовки нет в истории менеджера: %r" % zapisi)
        ubrat_derzhatelya(s, vyvod)
    finally:
        ostanovit(menedzher)


def terminal(s, papka):
    if shutil.which("xterm") is None:
        so.propustit_chast("терминал: нет xterm")
        return
    vvod = os.path.join(papka, "terminal.txt")
    open(vvod, "w").close()
    # Every typed character goes to the file at once (no line discipline to wait for a line end); the
    # file is appended to, so that emptying it starts it again.
    xterm = subprocess.Popen(["xterm", "-u8", "-title", "Terminal", "-e", "sh", "-c",
                              "stty -icanon -echo; exec cat >> '%s'" % vvod],
                             env=dict(s.env, LC_ALL="C.UTF-8"))
    s.processy.append(xterm)
    wid = "0"
    try:
        wid = zhdat(lambda: s.vyvod(["xdotool", "search", "--onlyvisible", "--name", "^Terminal$"]).split(),
                    chto="окно xterm")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=s.env, timeout=10)
        zhdat(lambda: aktivnoe(s) == wid, chto="xterm впереди")
        s.v_bufer("буфер при терминале".encode())
        tekst = "echo Привет, café"
        kod, vyvod = s.proba("vstavit", "bufer", "okna", vhod=tekst.encode())
        zhdat(lambda: prochitat(vvod) == tekst, chto="текст в терминале: %r" % prochitat(vvod))
        proverit("posledniy posimvolno" in vyvod, "в терминал напечатано: " + vyvod.replace("\n", " | "))
        proverit(s.bufer() == (0, "буфер при терминале".encode()), "буфер не тронут: %r" % (s.bufer(),))

        # A long text of characters the layout lacks and of many distinct symbols arrives exactly.
        open(vvod, "w").close()
        kod, vyvod = s.proba("vstavit", "posimvolno", vhod=DLINNYY.encode())
        proverit("posledniy posimvolno" in vyvod, "длинный текст напечатан: " + vyvod.replace("\n", " | "))
        try:
            zhdat(lambda: len(prochitat(vvod)) >= len(DLINNYY), sekund=60, chto="весь длинный текст")
        except AssertionError as e:
            print(e)
        prishlo = prochitat(vvod)
        proverit(prishlo == DLINNYY, "длинный текст в терминале без искажений: %s" % raznica(DLINNYY, prishlo))
    finally:
        ostanovit(xterm)
    # The window manager handles every change of the keyboard mapping (it grabs its keys again) and may
    # be far behind on a loaded machine: the next part starts once it has seen the terminal go.
    zhdat(lambda: int(wid) not in okna_menedzhera(s), sekund=120, chto="менеджер окон убрал xterm")


def smena_okna(s, papka):
    s.ochistit_vidzhet()
    subprocess.run(["xdotool", "search", "--name", "^Vidzhet$", "windowactivate", "--sync"], env=s.env, timeout=10)
    zhdat(lambda: "Vidzhet" in s.vyvod(["xdotool", "getactivewindow", "getwindowname"]), chto="виджет впереди")
    pervoe = aktivnoe(s)
    vtoroe_put = os.path.join(papka, "vtoroe.txt")
    vtoroe = zapustit_tk(s, papka, "vtoroe", VTOROE, VTOROE=vtoroe_put)
    zhdat(lambda: "Vtoroe" in s.vyvod(["xdotool", "getactivewindow", "getwindowname"]), chto="второе окно впереди")
    s.v_bufer("буфер при смене окна".encode())

    tekst = "туда, где начиналась запись"
    kod, vyvod = s.proba("vstavit", "bufer", "otdat", "okno=" + pervoe, vhod=tekst.encode())
    zhdat(lambda: s.tekst() == tekst, chto="текст в первом окне: %r" % s.tekst())
    proverit("posledniy bufer" in vyvod, "первое окно вернулось: " + vyvod.replace("\n", " | "))
    proverit(prochitat(vtoroe_put) == "", "второе окно ничего не получило: %r" % prochitat(vtoroe_put))
    proverit(s.bufer() == (0, "буфер при смене окна".encode()), "буфер прежний: %r" % (s.bufer(),))
    ubrat_derzhatelya(s, vyvod)

    # The window where the recording began is closed meanwhile.
    tretye = zapustit_tk(s, papka, "tretye", VTOROE.replace("Vtoroe", "Tretye"),
                         VTOROE=os.path.join(papka, "tretye.txt"))
    zhdat(lambda: "Tretye" in s.vyvod(["xdotool", "getactivewindow", "getwindowname"]), chto="третье окно")
    ushedshee = aktivnoe(s)
    ostanovit(tretye)
    zhdat(lambda: "Tretye" not in s.vyvod(["xdotool", "search", "--name", "^Tretye$", "getwindowname"]),
          chto="третье окно закрыто")
    subprocess.run(["xdotool", "search", "--name", "^Vtoroe$", "windowactivate", "--sync"], env=s.env, timeout=10)
    zhdat(lambda: "Vtoroe" in s.vyvod(["xdotool", "getactivewindow", "getwindowname"]), chto="второе окно впереди")
    tekst = "окно закрыто, текст ждёт"
    kod, vyvod = s.proba("vstavit", "bufer", "otdat", "okno=" + ushedshee, vhod=tekst.encode())
    proverit("posledniy tolko_bufer" in vyvod and
             "uvedomlenie Окно, где началась запись, закрыто — текст в буфере обмена" in vyvod,
             "слова человеку: " + vyvod.replace("\n", " | "))
    proverit(s.bufer() == (0, tekst.encode()), "текст ждёт в буфере: %r" % (s.bufer(),))
    proverit(prochitat(vtoroe_put) == "" and s.tekst() == "туда, где начиналась запись",
             "ни одно окно не получило Ctrl+V: %r, %r" % (prochitat(vtoroe_put), s.tekst()))
    ubrat_derzhatelya(s, vyvod)
    ostanovit(vtoroe)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    nuzhny("Xvfb", "openbox", "wish", "xclip", "xdotool", "xprop")
    papka = tempfile.mkdtemp(prefix="talvo-okna-")
    s = None
    try:
        s = Stol(papka, PROBA, dobavka=POZDNYAYA_VSTAVKA)
        chasti = (menedzher_i_pozdnyaya_vstavka, terminal, smena_okna)
        vybrany = sys.argv[2:]  # the parts named on the command line, or every part
        for chast in chasti:
            if vybrany and chast.__name__ not in vybrany:
                continue
            print("---", chast.__name__)
            try:
                chast(s, papka)
            except (AssertionError, subprocess.TimeoutExpired) as e:
                proverit(False, "%s: %s" % (chast.__name__, e))
    finally:
        if s:
            s.zakryt()
        shutil.rmtree(papka, ignore_errors=True)
    so.itog()


if __name__ == "__main__":
    main()
