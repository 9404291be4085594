"""A screenshot of an X screen through xwd, read without any imaging library: the pixel colours as
(r, g, b), and a PNG of a part of it for a person to look at."""
import struct
import subprocess
import zlib


class Snimok:
    def __init__(self, shirina, vysota, dannye, na_stroku, bayt_na_piksel, lsb):
        self.w, self.h = shirina, vysota
        self._d, self._stroka, self._bpp, self._lsb = dannye, na_stroku, bayt_na_piksel, lsb

    def piksel(self, x, y):
        i = y * self._stroka + x * self._bpp
        b = self._d[i:i + self._bpp]
        v = int.from_bytes(b, "little" if self._lsb else "big")
        return ((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF)

    def naiti(self, cvet, oblast=None, dopusk=0):
        """The points of this colour (within the tolerance per channel), in the region (x, y, w, h)."""
        x0, y0, w, h = oblast or (0, 0, self.w, self.h)
        tochki = []
        for y in range(max(y0, 0), min(y0 + h, self.h)):
            for x in range(max(x0, 0), min(x0 + w, self.w)):
                p = self.piksel(x, y)
                if all(abs(p[k] - cvet[k]) <= dopusk for k in range(3)):
                    tochki.append((x, y))
        return tochki

    def png(self, put, oblast=None, masshtab=1):
        """Writes the region (x, y, w, h), each pixel enlarged masshtab times, as a PNG."""
        x0, y0, w, h = oblast or (0, 0, self.w, self.h)
        stroki = []
        for y in range(y0, y0 + h):
            stroka = bytearray()
            for x in range(x0, x0 + w):
                stroka += bytes(self.piksel(x, y)) * masshtab
            stroki += [b"\x00" + bytes(stroka)] * masshtab

        def kusok(tip, d):
            return struct.pack(">I", len(d)) + tip + d + struct.pack(">I", zlib.crc32(tip + d) & 0xFFFFFFFF)

        golova = struct.pack(">IIBBBBB", w * masshtab, h * masshtab, 8, 2, 0, 0, 0)
        with open(put, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + kusok(b"IHDR", golova) + kusok(b"IDAT", zlib.compress(b"".join(stroki)))
                    + kusok(b"IEND", b""))


def snyat(env, okno="root"):
    """The screen (or one window by its id) as it is now; raises when xwd cannot take it."""
    argv = ["xwd", "-silent"] + (["-root"] if okno == "root" else ["-id", str(okno)])
    d = subprocess.run(argv, env=env, capture_output=True, timeout=30, check=True).stdout
    # The header: 25 numbers, most significant byte first, then the window's name.
    (razmer_golovy, _, _, _, shirina, vysota, _, byte_order, _, _, _, bits_per_pixel, na_stroku, _, _, _, _, _,
     _, ncolors, _, _, _, _, _) = struct.unpack(">25I", d[:100])
    if bits_per_pixel not in (24, 32):
        raise ValueError("xwd: %d бит на точку" % bits_per_pixel)
    nachalo = razmer_golovy + ncolors * 12
    return Snimok(shirina, vysota, d[nachalo:], na_stroku, bits_per_pixel // 8, byte_order == 0)
