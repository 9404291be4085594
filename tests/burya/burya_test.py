#!/usr/bin/env python3
"""The real client against a stand that fails in one way for 20 seconds: the login door down after a
revoked login, a refresh that always answers 401, the batch service answering 500 or a 200 without a
text, the address endpoint answering a deeply nested body, the client folder full or read-only. For
each, the stand's request log shows per endpoint no more requests than the client's back-off allows
(each bound is stated below with the schedule it comes from), the client stays up, and once the
fault is lifted every recording is inserted once, in the order of speech, and the queue is empty.

The full and read-only folder are a small tmpfs mounted in a mount namespace of this test's own
(`unshare -m`, as root or with an unprivileged user namespace); where neither can be made those two
cases are skipped (a failure with TALVO_BEZ_PROPUSKOV=1)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "obshchee"))
import propusk  # noqa: E402
import stend as st  # noqa: E402

KLIENT = STEND = None
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}
OKNO_S = 20.0        # how long each fault lasts
ZAPISEY = 3
DLINY = [600, 700, 800]  # ms: the stand answers "dlina 600" ... in the order of speech
OZHIDAEMYE = ["dlina %d" % d for d in DLINY]
V_PROSTRANSTVE = "TALVO_BURYA_MNT"

# The client's schedules (seconds between attempts): a recording's back-off after each failure, and
# the login keeper's pauses between door calls.
OTSTUPY = [2.0, 5.0, 15.0, 30.0, 60.0]
PAUZY_VHODA = [5.0, 10.0, 20.0, 30.0, 60.0]
ZAPAS = 1  # one attempt more per actor for the moments the window cuts


def popytok(okno, pauzy, srazu=True):
    """How many attempts one actor makes within the window when it waits `pauzy` between them (the
    last pause repeats): the first at once when `srazu`, else after the first pause."""
    t = 0.0 if srazu else pauzy[0]
    n = 0
    i = 0 if srazu else 1
    while t <= okno:
        n += 1
        t += pauzy[min(i, len(pauzy) - 1)]
        i += 1
    return n


def v_svoem_prostranstve():
    """Runs this file again in a mount namespace of its own, so that it may mount a tmpfs; returns
    False when that cannot be done here."""
    if os.environ.get(V_PROSTRANSTVE):
        return True
    for flagi in (["-m"], ["-r", "-m"]):
        proba = subprocess.run(["unshare", *flagi, "--propagation", "private", "true"], capture_output=True)
        if proba.returncode == 0:
            env = dict(os.environ, **{V_PROSTRANSTVE: "1"})
            os.execvpe("unshare", ["unshare", *flagi, "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__), *sys.argv[1:]], env)
    return False


MOZHNO_MONTIROVAT = False


class Burya(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.papka = self.tmp.name
        self.home = os.path.join(self.papka, "klient")
        self.out = os.path.join(self.papka, "out.jsonl")
        self.vyvod_put = os.path.join(self.papka, "vyvod.txt")
        self.s = st.Stend(STEND, os.path.join(self.papka, "stend"), *self.flagi_stenda())
        self.p = None
        self.tmpfs = False
        self.wav = [st.zapis(os.path.join(self.papka, "z%d.wav" % i), d / 1000, seed=i) for i, d in enumerate(DLINY)]

    def flagi_stenda(self):
        return []

    def tearDown(self):
        if self.p is not None and self.p.poll() is None:
            self.p.kill()
            self.p.wait(30)
        self.s.stop()
        if self.tmpfs:
            subprocess.run(["umount", "-l", self.home], capture_output=True)
        self.tmp.cleanup()

    # ---- the client

    def adresa(self):
        b = self.s.baza
        return ["--home", self.home, "--accounts-url", b, "--batch-url", b, "--gateway-url", ""]

    def voyti(self):
        """A stored login: one run with nothing to send."""
        r = subprocess.run([KLIENT, "run", *self.adresa(), "--until-empty", "30"], env=st.sreda(**PARA),
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def zapustit(self, env=None):
        """The client with every recording queued; it runs until the test stops it."""
        args = []
        for w in self.wav:
            args += ["--wav", w]
        with open(self.vyvod_put, "w") as vyvod:
            self.p = subprocess.Popen([KLIENT, "run", *self.adresa(), "--fail", self.out, *args],
                                      env=env or st.sreda(**PARA), stdout=vyvod, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        st.zhdat(lambda: "очередь на диске" in self.vyvod() or self.p.poll() is not None, 60, chto="очередь на диске")
        self.assertIsNone(self.p.poll(), self.vyvod())

    def vyvod(self):
        with open(self.vyvod_put, encoding="utf-8", errors="replace") as f:
            return f.read()

    def vstavki(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out, encoding="utf-8") as f:
            return [json.loads(s)["text"] for s in f]

    def prosrochit_access(self):
        put = os.path.join(self.home, "vhod.json")
        with open(put, encoding="utf-8") as f:
            v = json.load(f)
        v["access_exp"] = 0
        with open(put, "w", encoding="utf-8") as f:
            json.dump(v, f)

    # ---- the window and what follows it

    def okno(self):
        """The fault lasts OKNO_S seconds; the client must live through them. Returns the requests
        the stand served per path during the window."""
        with self.assertRaises(subprocess.TimeoutExpired, msg="the client ended during the fault:\n" + self.vyvod()):
            self.p.wait(OKNO_S)
        schet = {}
        for z in self.s.zhurnal():
            schet[z["put"]] = schet.get(z["put"], 0) + 1
        print("\n%s: за %g с %s" % (self.id().rsplit(".", 1)[-1], OKNO_S, json.dumps(schet, ensure_ascii=False)),
              file=sys.stderr, flush=True)
        return schet

    def ne_bolshe(self, schet, put, predel, pochemu):
        self.assertLessEqual(schet.get(put, 0), predel, "%s: %d > %d (%s)\n%s" % (
            put, schet.get(put, 0), predel, pochemu, self.vyvod()[-4000:]))

    def vse_vstavleny(self, sekund=150):
        """After the fault: every recording inserted once, in the order of speech, the queue empty."""
        st.zhdat(lambda: len(self.vstavki()) >= ZAPISEY or self.p.poll() is not None, sekund,
                 chto="все вставки: " + repr(self.vstavki()))
        self.assertEqual(self.vstavki(), OZHIDAEMYE, self.vyvod()[-4000:])
        ochered = os.path.join(self.home, "ochered")
        st.zhdat(lambda: not [f for f in os.listdir(ochered) if f.endswith(".wav")], 30, chto="пустая очередь")
        self.assertIsNone(self.p.poll(), self.vyvod()[-4000:])
        self.p.send_signal(signal.SIGTERM)
        self.assertEqual(self.p.wait(30), 0, self.vyvod()[-4000:])
        self.assertEqual(self.vstavki(), OZHIDAEMYE, "nothing inserted twice")

    def otpravok_v_okne(self):
        """Batch requests a recording may make in the window: one per back-off step."""
        return ZAPISEY * (popytok(OKNO_S, OTSTUPY) + ZAPAS)

    # ---- the faults

    def test_dver_5xx_posle_otzyva(self):
        # The stored login is revoked (refresh 401) and the door answers 500: the keeper and every
        # sender ask the door, each after its own back-off.
        self.voyti()
        self.prosrochit_access()
        self.s.sbros()
        self.s.sboi({"put": "/api/token/refresh", "status": 401, "raz": 0},
                    {"put": "/api/client/token", "status": 500, "raz": 0})
        self.zapustit()
        schet = self.okno()
        # The start-up login, the keeper after its pauses, each recording after its back-off.
        dver = 1 + (popytok(OKNO_S, PAUZY_VHODA, srazu=False) + ZAPAS) + self.otpravok_v_okne()
        self.ne_bolshe(schet, "/api/client/token", dver, "вход при запуске, сторож по PAUZY_VHODA, записи по OTSTUPY")
        self.ne_bolshe(schet, "/api/token/refresh", 1, "отозванный токен продления больше не спрашивают")
        self.ne_bolshe(schet, "/v2/transcribe", 0, "без входа нечего отправлять")
        self.s.sbros()
        self.vse_vstavleny()

    def test_prodlenie_vsegda_401(self):
        # Every refresh is refused; the door lets the client in. Access tokens live a second, so each
        # use of the login needs a new one: one refresh and one door call per send at most.
        self.voyti()
        self.prosrochit_access()
        self.s.sbros()
        self.s.sboi({"put": "/api/token/refresh", "status": 401, "raz": 0},
                    {"put": "/v2/transcribe", "status": 500, "raz": 0})
        self.zapustit()
        schet = self.okno()
        vhodov = 1 + self.otpravok_v_okne()
        self.ne_bolshe(schet, "/api/token/refresh", vhodov, "вход при запуске и по одному на отправку")
        self.ne_bolshe(schet, "/api/client/token", vhodov, "вход при запуске и по одному на отправку")
        self.ne_bolshe(schet, "/v2/transcribe", self.otpravok_v_okne(), "OTSTUPY")
        self.s.sbros()
        self.vse_vstavleny()

    def test_batch_5xx(self):
        self.voyti()
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 500, "raz": 0})
        self.zapustit()
        schet = self.okno()
        self.ne_bolshe(schet, "/v2/transcribe", self.otpravok_v_okne(), "OTSTUPY")
        self.s.sbros()
        self.vse_vstavleny()

    def test_batch_200_bez_teksta(self):
        # A 200 without a string text is no text: the recording stays and goes again after its back-off.
        self.voyti()
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 200, "telo": {"txt": "dlina"}, "raz": 0})
        self.zapustit()
        schet = self.okno()
        self.ne_bolshe(schet, "/v2/transcribe", self.otpravok_v_okne(), "OTSTUPY")
        self.assertEqual(self.vstavki(), [], "nothing inserted from an answer without a text")
        self.assertNotIn("очередь пуста", self.vyvod())
        self.s.sbros()
        self.vse_vstavleny()

    def test_ruchka_adresov_s_musorom(self):
        # The address endpoint answers a body nested 20 000 deep (40 KB, under its 64 KB cap); the client
        # reads it at start and every 5 minutes. Recordings go their usual way meanwhile.
        self.voyti()
        self.s.sbros()
        gluboko = '{"schema": ' + "[" * 20000 + "]" * 20000 + "}"
        self.s.sboi({"put": "/api/servery", "status": 200, "telo": gluboko, "raz": 0})
        self.zapustit()
        schet = self.okno()
        self.ne_bolshe(schet, "/api/servery", 1 + ZAPAS, "при запуске и раз в 5 минут")
        self.ne_bolshe(schet, "/v2/transcribe", ZAPISEY, "по одной отправке на запись")
        self.s.sbros()
        self.vse_vstavleny()

    # ---- the client folder on a small tmpfs

    def tmpfs_doma(self):
        if not MOZHNO_MONTIROVAT:
            propusk.propustit(self, "нет своего пространства монтирования для tmpfs")
        os.makedirs(self.home)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", self.home], check=True)
        self.tmpfs = True

    def zapolnit(self):
        """Fills the folder's file system to the last byte."""
        fd = os.open(os.path.join(self.home, "zapolnitel"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for kusok in (65536, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * kusok)
                except OSError:
                    pass
        finally:
            os.close(fd)

    def derzhat_do_zapolneniya(self):
        """Recordings queued and each tried once against a 503, then the folder filled."""
        self.tmpfs_doma()
        self.voyti()
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 503, "raz": 0})
        self.zapustit()
        st.zhdat(lambda: self.s.skolko("/v2/transcribe") >= ZAPISEY, 30, chto="первая попытка каждой записи")

    def test_papka_polna_batch_500(self):
        self.derzhat_do_zapolneniya()
        self.zapolnit()
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 500, "raz": 0})
        schet = self.okno()
        self.ne_bolshe(schet, "/v2/transcribe", self.otpravok_v_okne(), "OTSTUPY, срок повтора в памяти")
        self.s.sbros()
        os.remove(os.path.join(self.home, "zapolnitel"))
        self.vse_vstavleny()

    def test_papka_polna_batch_200(self):
        # Every text comes while no .txt can be written: each is kept in memory and inserted in its
        # turn, and no recording is transcribed twice.
        self.derzhat_do_zapolneniya()
        self.zapolnit()
        self.s.sbros()
        schet = self.okno()
        self.ne_bolshe(schet, "/v2/transcribe", ZAPISEY, "текст держится в памяти: по одной отправке на запись")
        os.remove(os.path.join(self.home, "zapolnitel"))
        self.vse_vstavleny()
        self.assertEqual(self.s.skolko("/v2/transcribe"), ZAPISEY, "each recording transcribed once")

    def test_papka_ocheredi_tolko_dlya_chteniya(self):
        # The queue folder read-only (a read-only bind mount of it: the whole client folder cannot be
        # made read-only while the client holds its lock file open for writing): no .try, no .txt, no
        # clean-up. The back-off holds against a 500; then the texts come and wait in memory; with the
        # folder writable again everything is inserted once.
        self.derzhat_do_zapolneniya()
        ochered = os.path.join(self.home, "ochered")
        subprocess.run(["mount", "--bind", ochered, ochered], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", ochered], check=True)
        self.s.sbros()
        self.s.sboi({"put": "/v2/transcribe", "status": 500, "raz": 0})
        schet = self.okno()
        self.ne_bolshe(schet, "/v2/transcribe", self.otpravok_v_okne(), "OTSTUPY, срок повтора в памяти")
        self.s.sbros()
        otvety = lambda: sum(1 for z in self.s.zhurnal() if z["put"] == "/v2/transcribe" and z["status"] == 200)
        st.zhdat(lambda: otvety() >= ZAPISEY, 90, chto="все тексты пришли")
        st.zhdat(lambda: self.vstavki(), 30, chto="первая вставка")
        self.assertEqual(self.vstavki(), OZHIDAEMYE[:1], "the head inserted, the others wait behind its clean-up")
        subprocess.run(["umount", ochered], check=True)
        self.vse_vstavleny()
        self.assertEqual(otvety(), ZAPISEY, "each recording transcribed once")


class BuryaKorotkiyToken(Burya):
    """The refresh case with access tokens of one second."""

    def flagi_stenda(self):
        return ["--access-s", "1"]


def nabor():
    """Every case on the ordinary stand; the refresh case on a stand with one-second tokens."""
    zagruzchik = unittest.TestLoader()
    n = unittest.TestSuite()
    for imya in zagruzchik.getTestCaseNames(Burya):
        if imya != "test_prodlenie_vsegda_401":
            n.addTest(Burya(imya))
    n.addTest(BuryaKorotkiyToken("test_prodlenie_vsegda_401"))
    return n


if __name__ == "__main__":
    KLIENT, STEND = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    MOZHNO_MONTIROVAT = v_svoem_prostranstve()
    argv = [sys.argv[0]] + sys.argv[3:]
    if len(argv) > 1:
        propusk.zapustit(argv=argv, verbosity=2)
    else:
        rez = unittest.TextTestRunner(verbosity=2).run(nabor())
        if not rez.wasSuccessful():
            sys.exit(1)
        sys.exit(propusk.KOD_PROPUSKA if rez.skipped else 0)
