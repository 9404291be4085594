#!/usr/bin/env python3
"""The real talvo-desktop binary: what a person sees on the command line."""
import fcntl
import http.server
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/src/talvo-desktop"


def zapustit(args, env_extra=None, home=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    if home is not None:
        env["TALVO_DESKTOP_HOME"] = home
    env.update(env_extra or {})
    return subprocess.run([BINARY, *args], env=env, capture_output=True, text=True, timeout=60)


class Komandy(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "klient")

    def tearDown(self):
        self.tmp.cleanup()

    def test_version_nichego_ne_trogaet(self):
        r = zapustit(["--version"], home=self.home, env_extra={"HOME": self.tmp.name})
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "talvo-desktop 0.6.2\n")
        self.assertEqual(r.stderr, "")
        self.assertFalse(os.path.exists(self.home))
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_korotkie_komandy_bez_lishnih_bibliotek(self):
        """--version and toggle load only the C and C++ run-time: OpenSSL, ICU, libcurl, the desktop
        libraries and every other library wait for their first use."""
        dopustimye = ("libc.so", "libm.so", "libstdc++.so", "libgcc_s.so")
        for args, kod in ((["--version"], 0), (["toggle", "--home", self.home], 1)):
            r = zapustit(args, home=self.home, env_extra={"LD_DEBUG": "files"})
            self.assertEqual(r.returncode, kod, args)
            zagruzheny = set(re.findall(r"file=(\S+) \[0\];\s+(?:needed by|dynamically loaded by)", r.stderr))
            self.assertIn("libc.so.6", zagruzheny, "LD_DEBUG reports the loads")
            lishnie = [b for b in zagruzheny if not os.path.basename(b).startswith(dopustimye)]
            self.assertEqual(lishnie, [], args)

    def test_plohaya_stroka_kod_2(self):
        for args, zhaloba in ((["nonsense"], "nonsense"), (["--parallel", "x"], "--parallel"),
                              (["--until-empty", "x", "run"], "--until-empty")):
            r = zapustit(args, home=self.home)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("talvo-desktop", r.stderr)
            self.assertIn("ручка адресов; умолчание — {кабинет}/api/servery", r.stderr)
            self.assertIn(zhaloba, r.stderr.splitlines()[-1])
            self.assertEqual(r.stdout, "")
            self.assertFalse(os.path.exists(self.home))

    def test_okno_trebuet_adres(self):
        for args in (["okno"], ["okno", "http://127.0.0.1:1/a/", "http://127.0.0.1:2/b/"],
                     ["okno", "http://example.org:80/x/"]):
            r = zapustit(args, home=self.home)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("okno: нужен адрес окна http://127.0.0.1:<порт>/<секрет>/", r.stderr)

    def test_papka_0700_nastroyki_i_yazyk(self):
        os.makedirs(self.tmp.name, exist_ok=True)
        r = zapustit(["obnovlenie"], home=self.home, env_extra={"LANG": "de_DE.UTF-8"})
        self.assertTrue(os.path.isdir(self.home))
        self.assertEqual(stat.S_IMODE(os.stat(self.home).st_mode), 0o700)
        self.assertIn("язык: de (настройка как в системе, система de)", r.stdout)

        with open(os.path.join(self.home, "nastroyki.json"), "w") as f:
            json.dump([1, 2], f)
        r = zapustit(["obnovlenie"], home=self.home)
        self.assertIn("не прочитан (не объект) — умолчания", r.stdout)

        with open(os.path.join(self.home, "nastroyki.json"), "w") as f:
            json.dump({"yazyk": "kk", "zvuki": "Yes ", "uroven": "Clean"}, f)
        r = zapustit(["obnovlenie"], home=self.home)
        self.assertIn("настройки: uroven='Clean' — не id уровня, беру по умолчанию", r.stdout)
        self.assertIn("язык: kk (настройка kk, система en)", r.stdout)
        self.assertNotIn("zvuki", r.stdout)
        # Console lines carry the time stamp "HH:MM:SS.mmm ".
        for stroka in r.stdout.splitlines():
            self.assertRegex(stroka, r"^\d\d:\d\d:\d\d\.\d{3} ")

    def test_sreda_pustoy_batch_kak_net(self):
        """An empty TALVO_BATCH_URL counts as unset: `run` names the same batch address as with the variable
        absent, and a set one is taken, so the variable is read at all."""
        def batch(**peremennye):
            home = tempfile.mkdtemp(dir=self.tmp.name)
            # Nobody answers on port 9: the login and the address refresh fail at once, the queue is empty.
            r = subprocess.run([BINARY, "run", "--accounts-url", "http://127.0.0.1:9", "--until-empty", "1"],
                               env=dict({"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                                         "TALVO_DESKTOP_HOME": home}, **peremennye),
                               capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            m = re.search(r"очередь на диске: \[\] · батч (\S+) ·", r.stdout)
            self.assertIsNotNone(m, r.stdout)
            return m.group(1)

        bez = batch()
        self.assertNotEqual(bez, "")
        self.assertEqual(batch(TALVO_BATCH_URL=""), bez)
        self.assertEqual(batch(TALVO_BATCH_URL="http://127.0.0.1:9"), "http://127.0.0.1:9")

    def test_zakrytyy_vyvod_ne_ubivaet(self):
        """A standard output whose reader is gone is a failed write, not a SIGPIPE death: `run` with its
        output piped into a reader that has quit still empties its queue and ends 0."""
        chitat, pisat = os.pipe()
        os.close(chitat)
        try:
            r = subprocess.run([BINARY, "run", "--accounts-url", "http://127.0.0.1:9", "--until-empty", "1"],
                               env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                                    "TALVO_DESKTOP_HOME": self.home},
                               stdout=pisat, stderr=subprocess.PIPE, timeout=60, stdin=subprocess.DEVNULL)
        finally:
            os.close(pisat)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))

    def test_vtoroy_app_pokazyvaet_okno_pervogo(self):
        """A second app on a taken folder asks the running client's window server to show the window:
        the request goes straight to the loopback address in okno.json, past any proxy; only a confirmed
        show spares the person the message. Either way the exit code is 4."""
        poluchennye = []

        class Server(http.server.BaseHTTPRequestHandler):
            otvet = b""

            def do_POST(self):
                dlina = int(self.headers.get("Content-Length", "0"))
                poluchennye.append((self.path, self.headers.get("Content-Type"), self.rfile.read(dlina)))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(Server.otvet)))
                self.end_headers()
                self.wfile.write(Server.otvet)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        # A proxy nobody listens on: a request sent through it would never arrive.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        mertvyy = s.getsockname()[1]
        s.close()
        os.makedirs(self.home, mode=0o700)
        # The running client: the lock held on the open file, its pid at the start.
        zamok = open(os.path.join(self.home, "klient.lock"), "w+")
        try:
            fcntl.flock(zamok, fcntl.LOCK_EX | fcntl.LOCK_NB)
            zamok.write(str(os.getpid()).ljust(16))
            zamok.flush()
            with open(os.path.join(self.home, "okno.json"), "w", encoding="utf-8") as f:
                json.dump({"url": "http://127.0.0.1:%d/sekret/" % server.server_address[1], "pid": os.getpid()}, f)
            kto = "Talvo уже запущен (pid %d, папка %s)" % (os.getpid(), self.home)
            for otvet, stroka in ((b'{"ok": true}', kto + ": показано его окно"),
                                  (b'{"ok": false}', kto + ": второй экземпляр клавишу не слушает")):
                Server.otvet = otvet
                del poluchennye[:]
                r = zapustit(["app"], home=self.home,
                             env_extra={"http_proxy": "http://127.0.0.1:%d" % mertvyy,
                                        "HTTP_PROXY": "http://127.0.0.1:%d" % mertvyy})
                self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
                self.assertIn(stroka, r.stdout)
                self.assertEqual(poluchennye, [("/sekret/api/okno/pokazat", "application/json", b"{}")])
        finally:
            zamok.close()
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
