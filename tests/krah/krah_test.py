#!/usr/bin/env python3
"""The client killed with SIGKILL again and again while it sends and inserts 30 recordings, against a
stand that delays answers, answers 503 and breaks connections off: every text is inserted, in the order
of speech, and the queue ends empty. A text may come twice only when a kill fell between its insertion
and its clean-up, and then right after itself (only the head of the queue is ever inserted) as the
first insertion after that kill. The batch service is asked once per recording, plus once per planned
failure, plus the sends that a kill cut off.

The kill moments and the faults come from one seeded random generator; the seed is printed, and
KRAH_SEED in the environment replays it."""
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "obshchee"))
import stend as st  # noqa: E402

KLIENT = STEND = None
PARA = {"TALVO_DESKTOP_EMAIL": "test@example.com", "TALVO_DESKTOP_PASSWORD": "test"}
ZAPISEY = 30
UBIYSTV = 40          # kills after the first run has queued everything
ZHDAT_PUSTO_S = 150   # --until-empty of every run: longer than the longest back-off a recording can meet
OTVET = re.compile(r"#(\d+) (ответ пришёл|не ушло|в брак|отправка:)")
USHLO = re.compile(r"#(\d+) ушло \(")


def plan_sboev(rnd, teksty):
    """Faults of the batch service, each keyed to one recording's text and served to its requests in
    turn. Seven recordings first meet a 503 or a broken-off answer, one of them both (back-off 2 s,
    then 5 s), so the slowest recording waits seconds, not minutes; then every recording's answers are
    held back for a random time, up to five requests of it."""
    sboi = []
    celi = rnd.sample(teksty, 7)
    plohie = {t: [{"status": 503}] for t in celi[:4]}
    plohie.update({t: [{"obryv": True}] for t in celi[4:6]})
    plohie[celi[6]] = [{"status": 503}, {"obryv": True}]
    for t in teksty:
        for sboy in plohie.get(t, []) + [{} for _ in range(rnd.randint(2, 5))]:
            sboy.update({"put": "/v2/transcribe", "esli_tekst": t, "zaderzhka_ms": rnd.randint(100, 2000)})
            sboi.append(sboy)
    return sboi


def razobrat_vstavki(vstavki, ozhidaemye):
    """Walks the insertions against the order of speech: each is either the next expected text or a
    repeat of the one just inserted. Returns (the places of the repeats, texts reached, the first wrong
    insertion)."""
    i = 0
    povtory = []
    for nomer, t in enumerate(vstavki):
        if i < len(ozhidaemye) and t == ozhidaemye[i]:
            i += 1
        elif i > 0 and t == ozhidaemye[i - 1]:
            povtory.append(nomer)
        else:
            return povtory, i, (nomer, t)
    return povtory, i, None


def lishnie_povtory(povtory, posle_ubiystv):
    """The repeats that no kill explains: a kill between an insertion and its clean-up makes the next
    run insert that text once more as its first insertion, so a repeat may stand only where a killed
    run's insertions ended (`posle_ubiystv`: the number of insertions at each kill)."""
    return [n for n in povtory if n not in set(posle_ubiystv)]


def poslany_posle_otveta(zhurnal):
    """The sends of recordings whose answer had already come (and was stored before its journal line),
    in this run or an earlier one: (number, journal line) for each."""
    otvecheny = set()
    lishnie = []
    for stroka in zhurnal.splitlines():
        m = USHLO.search(stroka)
        if m and m.group(1) in otvecheny:
            lishnie.append((int(m.group(1)), stroka))
        m = OTVET.search(stroka)
        if m and m.group(2) == "ответ пришёл":
            otvecheny.add(m.group(1))
    return lishnie


def v_polete(zhurnal):
    """The sends a run's journal shows started and not ended: the requests a kill may have cut off."""
    ushli = {}
    for stroka in zhurnal.splitlines():
        m = USHLO.search(stroka)
        if m:
            ushli[m.group(1)] = ushli.get(m.group(1), 0) + 1
            continue
        m = OTVET.search(stroka)
        if m and ushli.get(m.group(1)):
            ushli[m.group(1)] -= 1
    return sum(ushli.values())


class Krah(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.papka = self.tmp.name
        self.home = os.path.join(self.papka, "klient")
        self.out = os.path.join(self.papka, "out.jsonl")
        self.s = st.Stend(STEND, os.path.join(self.papka, "stend"))
        self.zapuskov = 0

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def zapustit(self, *dop):
        self.zapuskov += 1
        b = self.s.baza
        vyvod = open(os.path.join(self.papka, "run%02d.txt" % self.zapuskov), "w")
        try:
            return subprocess.Popen([KLIENT, "run", "--home", self.home, "--accounts-url", b, "--batch-url", b,
                                     "--gateway-url", "", "--fail", self.out, "--until-empty", str(ZHDAT_PUSTO_S),
                                     *dop], env=st.sreda(**PARA), stdout=vyvod, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)
        finally:
            vyvod.close()

    def vyvod(self, n):
        with open(os.path.join(self.papka, "run%02d.txt" % n), encoding="utf-8", errors="replace") as f:
            return f.read()

    def zhurnal_klienta(self):
        put = os.path.join(self.home, "zhurnal.log")
        if not os.path.exists(put):
            return ""
        with open(put, encoding="utf-8", errors="replace") as f:
            return f.read()

    def vstavki(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out, encoding="utf-8") as f:
            return [json.loads(s)["text"] for s in f]

    def test_ubit_v_lyuboy_moment(self):
        seed = int(os.environ.get("KRAH_SEED") or random.SystemRandom().randrange(1 << 32))
        print("\nKRAH_SEED=%d" % seed, flush=True)
        rnd = random.Random(seed)

        # Distinct lengths, 0.5 s to 3.4 s in queue order: the texts are "dlina 500" ... "dlina 3400".
        dliny = [500 + 100 * i for i in range(ZAPISEY)]
        ozhidaemye = ["dlina %d" % d for d in dliny]
        wav = [st.zapis(os.path.join(self.papka, "z%02d.wav" % i), d / 1000, seed=i) for i, d in enumerate(dliny)]
        self.s.sboi(*plan_sboev(rnd, ozhidaemye))

        args = []
        for w in wav:
            args += ["--wav", w]
        p = self.zapustit(*args)
        # Every recording is on disk before the first kill.
        polnaya = "очередь на диске: [%s]" % ", ".join(str(n) for n in range(1, ZAPISEY + 1))
        st.zhdat(lambda: polnaya in self.zhurnal_klienta() or p.poll() is not None, 60, chto=polnaya)
        self.assertIsNone(p.poll(), self.vyvod(1))

        ubito = 0
        posle_ubiystv = []  # insertions made when each kill came
        otrezano = 0        # sends in flight at the kills
        nachalo_zhurnala = 0
        while True:
            if ubito < UBIYSTV:
                if rnd.random() < 0.2:
                    # Anywhere in start-up: the lock, the stored login, the address refresh.
                    moment = rnd.uniform(0.0, 0.4)
                else:
                    # While it sends and inserts: a moment after the queue was read.
                    st.zhdat(lambda: "очередь на диске" in self.vyvod(self.zapuskov) or p.poll() is not None, 60,
                             chto="очередь на диске, запуск %d" % self.zapuskov)
                    moment = rnd.uniform(0.0, 0.8)
                try:
                    p.wait(moment)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(30)
                    ubito += 1
                    posle_ubiystv.append(len(self.vstavki()))
                    zhurnal = self.zhurnal_klienta()
                    otrezano += v_polete(zhurnal[nachalo_zhurnala:])
                    nachalo_zhurnala = len(zhurnal)
                    p = self.zapustit()
                    continue
            else:
                p.wait(ZHDAT_PUSTO_S + 60)
            # The run ended by itself: the queue is empty or it waited in vain.
            self.assertEqual(p.returncode, 0, self.vyvod(self.zapuskov))
            break
        print("убито %d раз, запусков %d" % (ubito, self.zapuskov), flush=True)
        self.assertRegex(self.vyvod(self.zapuskov).rstrip().splitlines()[-1], r"^\S+ очередь пуста$")

        vstavki = self.vstavki()
        povtory, dostignuto, oshibka = razobrat_vstavki(vstavki, ozhidaemye)
        print("вставок %d, повторов %d" % (len(vstavki), len(povtory)), flush=True)
        self.assertIsNone(oshibka, "вставка не по порядку (номер, текст): %r; все: %r" % (oshibka, vstavki))
        self.assertEqual(dostignuto, ZAPISEY, "вставлены не все: %r" % vstavki)
        # Each repeat comes from a kill: it is the first insertion after one, and so no more than the kills.
        self.assertEqual(lishnie_povtory(povtory, posle_ubiystv), [],
                         "повтор не после убийства (места повторов %r, вставок к убийствам %r): %r" %
                         (povtory, posle_ubiystv, vstavki))
        self.assertLessEqual(len(povtory), ubito)

        ochered = os.path.join(self.home, "ochered")
        # What killed writers left half-written is removed by the next start.
        self.assertEqual(sorted(os.listdir(ochered)), ["brak", "nomer"])
        self.assertEqual(os.listdir(os.path.join(ochered, "brak")), [])
        # Every 503 planned was met: a text is answered 200 only once its own failures were served. A
        # request of a killed client may still be held back by the stand; its record comes when it ends.
        def sboev_503():
            return sum(1 for z in self.s.zhurnal() if z["put"] == "/v2/transcribe" and z["status"] == 503)
        st.zhdat(lambda: sboev_503() >= 5, 30, chto="пять ответов 503")
        zapisi = self.s.zhurnal()
        self.assertEqual(sboev_503(), 5)
        # No answered recording goes again: one request per recording, one more per planned failure, and
        # at most the sends a kill cut off.
        sboev = sum(1 for z in plan_sboev(random.Random(seed), ozhidaemye) if "status" in z or "obryv" in z)
        zaprosov = sum(1 for z in zapisi if z["put"] == "/v2/transcribe")
        print("запросов батча %d: записей %d, сбоев %d, оборвано убийствами %d" % (zaprosov, ZAPISEY, sboev, otrezano),
              flush=True)
        self.assertLessEqual(zaprosov, ZAPISEY + sboev + otrezano)
        self.assertEqual(poslany_posle_otveta(self.zhurnal_klienta()), [], "ответ уже был, а запись ушла снова")
        # The login outlives the kills: the password door was called once, by the first run.
        self.assertEqual(sum(1 for z in zapisi if z["put"] == "/api/client/token"), 1)


class RazborVstavok(unittest.TestCase):
    """The walk that judges the insertions."""

    def test_sluchai(self):
        o = ["a", "b", "c"]
        for vstavki, itog in [
            (["a", "b", "c"], ([], 3, None)),
            (["a", "a", "b", "c", "c"], ([1, 4], 3, None)),
            (["a", "b", "b", "b", "c"], ([2, 3], 3, None)),
            (["a", "c", "b"], ([], 1, (1, "c"))),
            (["a", "b", "a", "c"], ([], 2, (2, "a"))),
            (["b"], ([], 0, (0, "b"))),
            (["a", "b"], ([], 2, None)),
        ]:
            self.assertEqual(razobrat_vstavki(vstavki, o), itog, vstavki)

    def test_povtory_tolko_posle_ubiystv(self):
        for povtory, posle_ubiystv, lishnie in [
            ([], [], []),
            ([1], [1], []),          # killed after "a" was inserted: "a" again first
            ([1, 4], [1, 3, 4], []),
            ([1], [], [1]),          # a repeat with no kill
            ([2], [1], [2]),         # a repeat later in the run than its first insertion
            ([1, 2, 3], [1], [2, 3]),  # every text twice
        ]:
            self.assertEqual(lishnie_povtory(povtory, posle_ubiystv), lishnie, (povtory, posle_ubiystv))

    def test_v_polete(self):
        zhurnal = "\n".join([
            "t #1 ушло (100 Б)", "t #1 ответ пришёл (9 симв.)",
            "t #2 ушло (100 Б)", "t #2 не ушло (попытка 1, 5 мс), повтор через 2 с: 503",
            "t #2 ушло (100 Б)",
            "t #3 ушло (100 Б)",
            "t #4 ушло (1", ])
        self.assertEqual(v_polete(zhurnal), 3)  # #2 again, #3, and #4 whose line the kill cut

    def test_poslany_posle_otveta(self):
        zhurnal = "\n".join([
            "t #1 ушло (100 Б)", "t #2 ушло (100 Б)", "t #1 ответ пришёл (9 симв.)",
            "t #2 не ушло (попытка 1, 5 мс), повтор через 2 с: 503", "t #2 ушло (100 Б)",  # a retry: fine
            "t #3 ушло (100 Б)",
            "t #1 ушло (100 Б)", ])  # answered, yet sent again
        self.assertEqual(poslany_posle_otveta(zhurnal), [(1, "t #1 ушло (100 Б)")])


if __name__ == "__main__":
    KLIENT, STEND = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
