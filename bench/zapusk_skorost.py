#!/usr/bin/env python3
"""Start-up cost of the short commands: `--version` and `toggle`, each run many times, medians (and
quartiles) in milliseconds from the start of the process to its exit, beside `curl --version` as a
reference for a small program linked against libcurl, and `true` (a program that does nothing) as the
floor that starting any process costs on this machine.

`toggle` runs twice: with no client running (the control socket is missing: exit 1 after the message)
and with a listener on the control socket that answers as a running client does ("ok zapis"), so that
the command's own cost is measured without starting a desktop.

    python3 bench/zapusk_skorost.py [runs] PROGRAM [PROGRAM ...]

Every PROGRAM is a talvo-desktop binary (for example the one before a change and the new one); the
runs of all programs are interleaved, so that a machine busy with other work slows each of them alike.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def otvetchik(put, stop):
    """A listener on the control socket that answers every command as a running client would."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(put)
    s.listen(16)
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        with c:
            c.settimeout(2)
            dannye = b""
            while b"\n" not in dannye:
                kusok = c.recv(256)
                if not kusok:
                    break
                dannye += kusok
            c.sendall(b"ok zapis\n")
    s.close()


def zamer(args, sreda, ozhidaemyy_kod):
    """(wall, processor) milliseconds of one run: the processor time (user + system) of the child
    alone, which other work on a busy machine disturbs far less than the wall time. The child is
    started with posix_spawn, as a shell or a hotkey daemon starts it: a fork of this interpreter would
    add its own copying and closing of descriptors to every figure."""
    with open(os.devnull, "r+b") as nul:
        dela = [(os.POSIX_SPAWN_DUP2, nul.fileno(), 0), (os.POSIX_SPAWN_DUP2, nul.fileno(), 1),
                (os.POSIX_SPAWN_DUP2, nul.fileno(), 2)]
        t0 = time.perf_counter()
        pid = os.posix_spawn(args[0], args, sreda, file_actions=dela)
        _, status, ispolzovano = os.wait4(pid, 0)
        t1 = time.perf_counter()
    kod = os.waitstatus_to_exitcode(status)
    if kod != ozhidaemyy_kod:
        raise SystemExit("%s: код %d, ждали %d" % (" ".join(args), kod, ozhidaemyy_kod))
    return (t1 - t0) * 1000, (ispolzovano.ru_utime + ispolzovano.ru_stime) * 1000


def main():
    argi = sys.argv[1:]
    raz = 200
    if argi and argi[0].isdigit():
        raz = int(argi.pop(0))
    if not argi:
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        pustoy = os.path.join(tmp, "pusto")  # no client runs here
        zhivoy = os.path.join(tmp, "zhivoy")  # a listener answers here
        os.makedirs(pustoy, mode=0o700)
        os.makedirs(zhivoy, mode=0o700)
        sreda = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        stop = threading.Event()
        potok = threading.Thread(target=otvetchik, args=(os.path.join(zhivoy, "upravlenie.sock"), stop),
                                 name="otvetchik", daemon=True)
        potok.start()
        try:
            # The floor: a program that does nothing, started and waited for the same way.
            sluchai = [("true", [shutil.which("true"), ], 0)]
            curl = shutil.which("curl")
            if curl:
                sluchai.append(("curl --version", [curl, "--version"], 0))
            for prog in argi:
                imya = prog
                sluchai += [
                    ("%s --version" % imya, [prog, "--version"], 0),
                    ("%s toggle (нет клиента)" % imya, [prog, "toggle", "--home", pustoy], 1),
                    ("%s toggle (клиент отвечает)" % imya, [prog, "toggle", "--home", zhivoy], 0),
                ]
            vremena = {s[0]: [] for s in sluchai}
            for _ in range(3):  # warm the page cache
                for imya, args, kod in sluchai:
                    zamer(args, sreda, kod)
            for _ in range(raz):
                for imya, args, kod in sluchai:
                    vremena[imya].append(zamer(args, sreda, kod))
        finally:
            stop.set()
            potok.join(5)
    shirina = max(len(s[0]) for s in sluchai)
    print("%-*s  %26s   %26s" % (shirina, "", "время, мс", "процессор, мс"))
    print("%-*s  %8s %8s %8s   %8s %8s %8s   (%d запусков)" %
          (shirina, "", "медиана", "25%", "75%", "медиана", "25%", "75%", raz))
    for imya, _, _ in sluchai:
        stroka = "%-*s " % (shirina, imya)
        for i in (0, 1):
            ryad = [v[i] for v in vremena[imya]]
            q = statistics.quantiles(ryad, n=4)
            stroka += " %8.2f %8.2f %8.2f  " % (statistics.median(ryad), q[0], q[2])
        print(stroka)


if __name__ == "__main__":
    main()
