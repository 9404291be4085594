"""A test that cannot run here (a program or a sample is missing) skips with its reason, and says so on
its output. Where every dependency must be present, as on the CI machine, TALVO_BEZ_PROPUSKOV=1 turns the
same skip into a failure that names what is missing, so a broken environment never passes as green.

A script's skip is its exit code 77 (CTest's SKIP_RETURN_CODE); a unittest skip inside a script run by
`zapustit` also ends the script with 77, so CTest shows it as skipped instead of passed."""
import os
import sys
import unittest

KOD_PROPUSKA = 77


def zapreshcheny():
    return os.environ.get("TALVO_BEZ_PROPUSKOV", "") not in ("", "0")


def propustit_skript(prichina):
    """Ends the whole script: skipped (77), or failed (1) when skips are forbidden."""
    if zapreshcheny():
        print("FAIL пропуск запрещён (TALVO_BEZ_PROPUSKOV): " + prichina, flush=True)
        sys.exit(1)
    print("пропуск: " + prichina, flush=True)
    sys.exit(KOD_PROPUSKA)


def propustit(test, prichina):
    """Skips one unittest case, or fails it when skips are forbidden."""
    if zapreshcheny():
        test.fail("пропуск запрещён (TALVO_BEZ_PROPUSKOV): " + prichina)
    print("\nпропуск: " + prichina, flush=True)
    test.skipTest(prichina)


def zapustit(**kwargs):
    """unittest.main, except that a run with a skipped case and no failure exits 77."""
    prog = unittest.main(exit=False, **kwargs)
    r = prog.result
    if not r.wasSuccessful():
        sys.exit(1)
    if r.skipped:
        print("пропущено: %d" % len(r.skipped), flush=True)
        sys.exit(KOD_PROPUSKA)
    sys.exit(0)
