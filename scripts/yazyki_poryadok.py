#!/usr/bin/env python3
"""Rewrites language files in the order of the key inventory (tests/yazyki/yazyki_klyuchi.json), `keys`
last, as JSON indented by one space with non-ASCII characters as they are and a final line feed.
Keys that the inventory does not know are kept after the known ones. F1..F24 missing from `keys`
get their usual name "F<n>".

    scripts/yazyki_poryadok.py src/yazyki/de.json [...]
"""
import json
import os
import sys

KOREN = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main(puti):
    with open(os.path.join(KOREN, "tests", "yazyki", "yazyki_klyuchi.json"), encoding="utf-8") as f:
        inv = json.load(f)
    imena = inv["keys"]["imena"]
    for put in puti:
        with open(put, encoding="utf-8") as f:
            stroki = json.load(f)
        itog = {k: stroki[k] for k in inv if k != "keys" and k in stroki}
        for k, v in stroki.items():
            if k not in itog and k != "keys":
                itog[k] = v
        klavishi = dict(stroki.get("keys", {}))
        for i in range(1, 25):
            klavishi.setdefault(f"f{i}", f"F{i}")
        itog["keys"] = {k: klavishi[k] for k in imena if k in klavishi}
        itog["keys"].update({k: v for k, v in klavishi.items() if k not in itog["keys"]})
        with open(put, "w", encoding="utf-8") as f:
            f.write(json.dumps(itog, ensure_ascii=False, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
