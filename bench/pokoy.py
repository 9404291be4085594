#!/usr/bin/env python3
"""The client's idle cost in app mode, two builds side by side in one run: each `app` in its own
client folder on one private desktop (Xvfb + openbox, tests/desktop), with its own sound server, logged
in at the stand, left alone for a while. Reported for each: CPU in % of one core over the idle time
(utime + stime from /proc), resident memory (VmRSS) and the number of threads, then the CPU seconds
of every thread by name (the threads that wake while nothing is to be done).

    python3 bench/pokoy.py OLD_CLIENT NEW_CLIENT [STAND] [seconds, default 60]

The two clients listen to different hotkeys (F9, F10), so that neither finds its key taken. With
TALVO_POKOY_STRACE=seconds, each client is then traced that long (strace -f) and the system calls of
each thread are counted: a thread that sleeps until it has work makes none. Not a test: it prints
figures.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ZDES = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ZDES, "..", "tests", "desktop"))
sys.path.insert(0, os.path.join(ZDES, "..", "tests", "obshchee"))
import stend as st  # noqa: E402
from stol_obshchee import Stol, ostanovit, zapustit_pulse, zhdat  # noqa: E402

PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}
PEREMENNYE = ("DISPLAY", "HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG")
TIK = os.sysconf("SC_CLK_TCK")


def cpu_potokov(pid):
    """{thread id: (name, CPU seconds)} of the process."""
    itog = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                imya, polya = f.read().split("(", 1)[1].rsplit(")", 1)
            polya = polya.split()
            itog[tid] = (imya, (int(polya[11]) + int(polya[12])) / TIK)
        except OSError:
            pass
    return itog


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        polya = f.read().rsplit(")", 1)[1].split()
    return (int(polya[11]) + int(polya[12])) / TIK


def status(pid, klyuch):
    with open("/proc/%d/status" % pid) as f:
        return int([stroka for stroka in f if stroka.startswith(klyuch + ":")][0].split()[1])


def pamyat(pid):
    """Resident KiB: anonymous (heap, stacks, arenas) and of files (the program and its libraries), then
    the five largest mappings by name."""
    po_imeni = {}
    anon = fayly = 0
    imya = ""
    with open("/proc/%d/smaps" % pid) as f:
        for stroka in f:
            chasti = stroka.split()
            if "-" in chasti[0] and len(chasti) >= 5 and not chasti[0].endswith(":"):
                imya = os.path.basename(chasti[5]) if len(chasti) > 5 else "[anon]"
            elif chasti[0] == "Rss:":
                kb = int(chasti[1])
                po_imeni[imya] = po_imeni.get(imya, 0) + kb
                if imya.startswith("[") or imya == "[anon]":
                    anon += kb
                else:
                    fayly += kb
    verh = sorted(po_imeni.items(), key=lambda kv: -kv[1])[:int(os.environ.get("TALVO_POKOY_VERH", "6"))]
    return "анонимной %d КиБ, файлов %d КиБ; больше всех: %s" % (
        anon, fayly, ", ".join("%s %d" % kv for kv in verh))


def vyzovy_potokov(pid, sekund, papka):
    """{thread name: {system call: count}} over `sekund` of tracing."""
    imena = {tid: imya for tid, (imya, _) in cpu_potokov(pid).items()}
    put = os.path.join(papka, "strace-%d" % pid)
    p = subprocess.Popen(["strace", "-f", "-qq", "-o", put, "-p", str(pid)], stderr=subprocess.DEVNULL)
    time.sleep(sekund)
    p.terminate()
    p.wait(10)
    itog = {}
    with open(put, errors="replace") as f:
        for stroka in f:
            chasti = stroka.split(None, 1)
            if len(chasti) < 2 or not chasti[0].isdigit() or "(" not in chasti[1]:
                continue
            vyzov = chasti[1].split("(", 1)[0].lstrip("<. ")
            if not vyzov or "resumed" in chasti[1].split("(", 1)[0]:
                continue
            imya = imena.get(chasti[0], "?") + "/" + chasti[0]
            itog.setdefault(imya, {}).setdefault(vyzov, 0)
            itog[imya][vyzov] += 1
    return itog


class Klient:
    def __init__(self, exe, papka, imya, env, stend, klavisha):
        self.imya = imya
        self.home = os.path.join(papka, imya)
        os.makedirs(self.home, mode=0o700)
        with open(os.path.join(self.home, "nastroyki.json"), "w", encoding="utf-8") as f:
            json.dump({"hotkey": klavisha}, f)
        sreda = st.sreda(**{k: env[k] for k in PEREMENNYE if k in env}, XDG_CONFIG_HOME=self.home + "-xdg", **PARA)
        self.vyvod = open(os.path.join(papka, imya + ".vyvod"), "w")
        self.p = subprocess.Popen([exe, "app", "--home", self.home, "--accounts-url", stend.baza, "--batch-url",
                                   stend.baza, "--gateway-url", ""], env=sreda, stdin=subprocess.DEVNULL,
                                  stdout=self.vyvod, stderr=subprocess.STDOUT)

    def zhurnal(self):
        return st.prochitat(os.path.join(self.home, "zhurnal.log"))

    def gotov(self):
        z = self.zhurnal()
        return self.p.poll() is not None or "трей: " in z or "работаю в консоли" in z

    def zakryt(self):
        if self.p.poll() is None:
            ostanovit(self.p)
        self.vyvod.close()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
    stend_exe = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(exe[1]), "..", "stend",
                                                                  "talvo-stend")
    sekund = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    papka = tempfile.mkdtemp(prefix="talvo-pokoy-")
    s = pa = stend = None
    klienty = []
    try:
        s = Stol(papka)
        pa, env, _ = zapustit_pulse(papka, s.env)
        stend = st.Stend(stend_exe, os.path.join(papka, "stend"))
        for e, imya, klavisha in ((exe[0], "prezhniy", "f9"), (exe[1], "novyy", "f10")):
            klienty.append(Klient(e, papka, imya, env, stend, klavisha))
        for k in klienty:
            zhdat(k.gotov, 60, chto="app " + k.imya)
            if k.p.poll() is not None:
                raise SystemExit("%s вышел с кодом %s" % (k.imya, k.p.returncode))
        # The start settles: the login, the tray, the first look at the update feed.
        zhdat(lambda: all("вход" in k.zhurnal() or "трей: " in k.zhurnal() for k in klienty), 60, chto="вход")
        time.sleep(5)
        nachalo = {k.imya: (cpu(k.p.pid), cpu_potokov(k.p.pid)) for k in klienty}
        t0 = time.monotonic()
        time.sleep(sekund)  # the measured idle time
        t1 = time.monotonic()
        for k, e in zip(klienty, exe):
            c0, p0 = nachalo[k.imya]
            c1, p1 = cpu(k.p.pid), cpu_potokov(k.p.pid)
            print("%-8s %s" % (k.imya, e))
            print("  покой %.0f с: CPU %.2f с = %.3f %% ядра, VmRSS %d КиБ, потоков %d" %
                  (t1 - t0, c1 - c0, 100 * (c1 - c0) / (t1 - t0), status(k.p.pid, "VmRSS"),
                   status(k.p.pid, "Threads")))
            print("  память: " + pamyat(k.p.pid))
            print("  CPU потоков, с: " + ", ".join("%s %.2f" % (imya, c - p0.get(tid, (imya, 0.0))[1])
                                                    for tid, (imya, c) in sorted(p1.items(), key=lambda x: int(x[0]))))
        strace_s = float(os.environ.get("TALVO_POKOY_STRACE", "0"))
        if strace_s > 0 and shutil.which("strace"):
            for k in klienty:
                print("%-8s системные вызовы за %.0f с по потокам:" % (k.imya, strace_s))
                for imya, vyzovy in sorted(vyzovy_potokov(k.p.pid, strace_s, papka).items()):
                    print("  %-24s %s" % (imya, ", ".join("%s %d" % kv for kv in
                                                          sorted(vyzovy.items(), key=lambda kv: -kv[1]))))
    finally:
        for k in klienty:
            k.zakryt()
        if stend:
            stend.stop()
        if pa:
            ostanovit(pa)
        if s:
            s.zakryt()
        shutil.rmtree(papka, ignore_errors=True)


if __name__ == "__main__":
    main()
