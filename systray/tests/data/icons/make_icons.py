#!/usr/bin/env python3
"""Writes the tray's icon fixtures and the expected pictures (golden PNGs).

Every picture is computed here from small formulas, so the expected results
do not come from the code under test. Run from this folder; with --default
it prints the program's default icon as C++ source instead.
"""
import struct
import sys
import zlib


def png(pixels, w, h):
    raw = b"".join(b"\0" + bytes(c for p in pixels[y * w:(y + 1) * w] for c in p) for y in range(h))
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def mask(alphas, w, h):
    stride = ((w + 31) // 32) * 4
    out = b""
    for y in reversed(range(h)):
        row = bytearray(stride)
        for x in range(w):
            if alphas[y * w + x] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        out += bytes(row)
    return out


def bmp32(pixels, w, h):
    head = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, 0, 0, 0, 0, 0)
    body = b"".join(bytes((b, g, r, a)) for y in reversed(range(h)) for (r, g, b, a) in pixels[y * w:(y + 1) * w])
    return head + body + mask([p[3] for p in pixels], w, h)


def bmp8(indices, palette, w, h):
    head = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 8, 0, 0, 0, 0, 256, 0)
    pal = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette) + bytes(4 * (256 - len(palette)))
    body = b"".join(bytes(indices[y * w:(y + 1) * w]) for y in reversed(range(h)))
    return head + pal + body + mask([255] * (w * h), w, h)


def ico(frames):
    """frames: (width, height, bits, data)."""
    out = struct.pack("<HHH", 0, 1, len(frames))
    offset = 6 + 16 * len(frames)
    for (w, h, bits, data) in frames:
        out += struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(f[3] for f in frames)


def base_pixels(shift=0):
    px = []
    for y in range(16):
        for x in range(16):
            a = 0 if (x + y) % 7 == 0 else (255 if x < 12 else 160)
            px.append(((x * 16 + shift) % 256, y * 16, 200 - x * 8, a))
    return px


def overlay_pixels():
    px = []
    for y in range(16):
        for x in range(16):
            if x >= 8 and y >= 8:
                px.append((230, 20, 20, 255))
            elif x >= 8:
                px.append((20, 20, 230, 128))
            else:
                px.append((0, 0, 0, 0))
    return px


def grey(px):
    out = []
    for (r, g, b, a) in px:
        v = (r * 299 + g * 587 + b * 114 + 500) // 1000
        out.append((v, v, v, a) if a else (0, 0, 0, 0))
    return out


def over(dst, src):
    out = []
    for (d, s) in zip(dst, src):
        sa, da = s[3] / 255.0, d[3] / 255.0
        oa = sa + da * (1 - sa)
        if oa == 0:
            out.append((0, 0, 0, 0))
            continue
        c = tuple(int(round((s[i] * sa + d[i] * da * (1 - sa)) / oa)) for i in range(3))
        out.append(c + (int(round(oa * 255)),))
    return out


def default_icon():
    px = []
    for y in range(16):
        for x in range(16):
            d = (x - 7.5) ** 2 + (y - 7.5) ** 2
            px.append((40, 110, 200, 255) if d < 56 else (0, 0, 0, 0))
    return ico([(16, 16, 32, bmp32(px, 16, 16))])


def main():
    if "--default" in sys.argv:
        data = default_icon()
        print("// The program's default tray picture (16 x 16, 32 bits), written by")
        print("// systray/tests/data/icons/make_icons.py --default.")
        print("#include <cstddef>\n\nnamespace SysTray {\n")
        print("extern const unsigned char kDefaultIcon[] = {")
        for i in range(0, len(data), 16):
            print("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
        print("};\nextern const std::size_t kDefaultIconSize = sizeof(kDefaultIcon);\n\n} // namespace SysTray")
        return
    base, base2, over_px = base_pixels(), base_pixels(96), overlay_pixels()
    big = [(x * 8, 255 - y * 8, 128, 255) for y in range(32) for x in range(32)]
    palette = [(i * 15, 255 - i * 15, 60) for i in range(16)]
    files = {
        "base.ico": ico([(16, 16, 32, bmp32(base, 16, 16))]),
        "base2.ico": ico([(16, 16, 32, bmp32(base2, 16, 16))]),
        # The 16 x 16 32-bit frame is neither first nor alone.
        "multi.ico": ico([(32, 32, 32, bmp32(big, 32, 32)), (16, 16, 8, bmp8([i % 16 for i in range(256)], palette, 16, 16)),
                          (16, 16, 32, bmp32(base, 16, 16))]),
        "eight.ico": ico([(16, 16, 8, bmp8([i % 16 for i in range(256)], palette, 16, 16))]),
        "overlay.ico": ico([(16, 16, 32, bmp32(over_px, 16, 16))]),
        "overlay_png.ico": ico([(16, 16, 32, png(over_px, 16, 16))]),
        "grey_base.png": png(grey(base), 16, 16),
        "base_with_overlay.png": png(over(base, over_px), 16, 16),
        "base2_with_overlay.png": png(over(base2, over_px), 16, 16),
    }
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
