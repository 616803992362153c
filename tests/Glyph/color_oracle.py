#!/usr/bin/python3
"""Oracle data for the colour glyph and glyph cache tests (fontTools, NumPy,
pypng).

  fonts DIR             writes DIR/color.ttf (sbix strikes of 20, 40 and 64
                        ppem, COLR v0 and CPAL) and DIR/text.ttf (squares
                        and a 2049-unit wide bar, an empty .notdef); prints
                        "png PPEM HEX" per sbix strike and "glyph FONT NAME
                        ID" lines
  cbdt FONT CP...       per code point "cp gid width height bearingX
                        bearingY advance HEX" from the first CBDT strike
  resample SEED SW SH DW DH
                        a random SW x SH RGBA8 image (some pixels fully
                        transparent) and the model's DW x DH resampling:
                        "src HEX" and "dst HEX"
  emoji FONT CP DW DH   the code point's CBDT PNG decoded with pypng and
                        resampled by the model to DW x DH: "HEX"
"""
import struct
import sys
import zlib


def resample(src, sw, sh, dw, dh):
    """The area-weighted model: each target pixel's box in source space,
    every overlapped source pixel weighted by alpha x overlap area, sums
    taken row by row, column by column (so doubles add up in the same
    order as the engine's)."""
    out = bytearray(dw * dh * 4)
    for i in range(dh):
        top, bottom = i * sh / dh, (i + 1) * sh / dh
        r0, r1 = int(top), min(int(bottom), sh - 1)
        for k in range(dw):
            left, right = k * sw / dw, (k + 1) * sw / dw
            c0, c1 = int(left), min(int(right), sw - 1)
            red = green = blue = weights = area = 0.0
            for y in range(r0, r1 + 1):
                oy = min(bottom, y + 1.0) - max(top, float(y))
                if not oy > 0:
                    continue
                for x in range(c0, c1 + 1):
                    ox = min(right, x + 1.0) - max(left, float(x))
                    if not ox > 0:
                        continue
                    p = (y * sw + x) * 4
                    overlap = ox * oy
                    weight = src[p + 3] * overlap
                    red += src[p] * weight
                    green += src[p + 1] * weight
                    blue += src[p + 2] * weight
                    weights += weight
                    area += overlap
            o = (i * dw + k) * 4
            if not weights > 0 or not area > 0:
                continue
            for c, v in enumerate((red / weights, green / weights, blue / weights)):
                out[o + c] = min(int(v + 0.5), 255)
            a = weights / area
            out[o + 3] = 255 if a > 254.5 else int(a + 0.5)
    return bytes(out)


def png_bytes(width, height, rgba):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def fonts(folder):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib import newTable
    from fontTools.ttLib.tables.sbixGlyph import Glyph as SbixGlyph
    from fontTools.ttLib.tables.sbixStrike import Strike

    def rect(x0, y0, x1, y1):
        pen = TTGlyphPen(None)
        pen.moveTo((x0, y0))
        pen.lineTo((x0, y1))
        pen.lineTo((x1, y1))
        pen.lineTo((x1, y0))
        pen.closePath()
        return pen.glyph()

    def empty():
        return TTGlyphPen(None).glyph()

    def build(path, order, glyphs, cmap, advances):
        fb = FontBuilder(1000, isTTF=True)
        fb.setupGlyphOrder(order)
        fb.setupCharacterMap(cmap)
        fb.setupGlyf(glyphs)
        fb.setupHorizontalMetrics({n: (advances.get(n, 500), 0) for n in order})
        fb.setupHorizontalHeader(ascent=800, descent=-200)
        fb.setupMaxp()
        fb.setupPost()
        fb.setupNameTable({"familyName": path.rsplit("/", 1)[-1], "styleName": "Regular"})
        fb.setupOS2()
        return fb

    # The colour font. Its sbix strikes differ in PNG size and origin, so a
    # test sees which strike answered.
    order = [".notdef", "img", "dupe1", "dupe2", "sq", "barL", "barR", "red", "textonly", "mix", "wide",
             "watch"]
    glyphs = {n: empty() for n in order}
    glyphs["sq"] = rect(100, 100, 600, 600)
    glyphs["barL"] = rect(0, 0, 100, 100)
    glyphs["barR"] = rect(900, 0, 1000, 100)
    cmap = {0x41: "img", 0x42: "dupe1", 0x43: "dupe2", 0x44: "red", 0x45: "textonly", 0x46: "mix",
            0x47: "wide", 0x231A: "watch"}
    fb = build(folder + "/color.ttf", order, glyphs, cmap, {"img": 700, "watch": 800})
    fb.setupCPAL([[(1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1.0, 128 / 255)]])
    fb.setupCOLR({"red": [("sq", 0)], "textonly": [("sq", 0xFFFF), ("barL", 0xFFFF)],
                  "mix": [("sq", 0), ("sq", 1)], "wide": [("barL", 0), ("barR", 0)],
                  "watch": [("sq", 0)]}, version=0)
    sbix = newTable("sbix")
    sbix.version, sbix.flags, sbix.strikes = 1, 1, {}
    images = {20: (4, (255, 0, 0, 255), (1, -1)), 40: (8, (0, 255, 0, 255), (2, -3)),
              64: (12, (0, 0, 255, 255), (3, -5))}
    lines = []
    for ppem, (side, colour, (ox, oy)) in images.items():
        strike = Strike(ppem=ppem, resolution=72)
        data = png_bytes(side, side, colour)
        strike.glyphs["img"] = SbixGlyph(glyphName="img", graphicType="png ", originOffsetX=ox,
                                         originOffsetY=oy, imageData=data)
        strike.glyphs["dupe1"] = SbixGlyph(glyphName="dupe1", graphicType="dupe",
                                           imageData=struct.pack(">H", order.index("img")))
        strike.glyphs["dupe2"] = SbixGlyph(glyphName="dupe2", graphicType="dupe",
                                           imageData=struct.pack(">H", order.index("dupe1")))
        sbix.strikes[ppem] = strike
        lines.append("png %d %s" % (ppem, data.hex()))
    fb.font["sbix"] = sbix
    fb.save(folder + "/color.ttf")
    lines += ["glyph color %s %d" % (n, i) for i, n in enumerate(order)]

    # The text font: squares of 500 units for the letters and U+231A, a bar
    # 2049 units wide for W, nothing for the space and .notdef.
    order = [".notdef", "space", "wbar", "tsq"] + ["sq%c" % c for c in "ABCDEFGHIJKLMNOPQRSTUVXYZ"]
    glyphs = {n: rect(0, 0, 500, 500) for n in order}
    glyphs[".notdef"] = empty()
    glyphs["space"] = empty()
    glyphs["wbar"] = rect(0, 0, 2049, 10)
    cmap = {ord(n[2]): n for n in order if n.startswith("sq")}
    cmap.update({0x20: "space", 0x57: "wbar", 0x231A: "tsq"})
    fb = build(folder + "/text.ttf", order, glyphs, cmap, {".notdef": 600, "space": 250, "wbar": 2100})
    fb.save(folder + "/text.ttf")
    lines += ["glyph text %s %d" % (n, i) for i, n in enumerate(order)]
    print("\n".join(lines))


def cbdt(path, cps):
    from fontTools.ttLib import TTFont
    font = TTFont(path)
    best = font.getBestCmap()
    strike = font["CBDT"].strikeData[0]
    out = []
    for cp in cps:
        name = best[cp]
        g = strike[name]
        m = g.metrics
        out.append("%d %d %d %d %d %d %d %s" % (cp, font.getGlyphID(name), m.width, m.height, m.BearingX,
                                                m.BearingY, m.Advance, g.imageData.hex()))
    print("\n".join(out))


def random_resample(seed, sw, sh, dw, dh):
    import numpy
    rng = numpy.random.default_rng(seed)
    src = rng.integers(0, 256, size=(sh, sw, 4), dtype=numpy.uint8)
    # Fully transparent and fully opaque pixels are the cases that matter.
    src[..., 3][rng.random((sh, sw)) < 0.2] = 0
    src[..., 3][rng.random((sh, sw)) < 0.2] = 255
    data = src.tobytes()
    print("src " + data.hex())
    print("dst " + resample(data, sw, sh, dw, dh).hex())


def emoji(path, cp, dw, dh):
    import png
    from fontTools.ttLib import TTFont
    font = TTFont(path)
    g = font["CBDT"].strikeData[0][font.getBestCmap()[cp]]
    w, h, rows, _ = png.Reader(bytes=g.imageData).asRGBA8()
    data = b"".join(bytes(r) for r in rows)
    print(resample(data, w, h, dw, dh).hex())


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "fonts":
        fonts(args[0])
    elif cmd == "cbdt":
        cbdt(args[0], [int(a, 0) for a in args[1:]])
    elif cmd == "resample":
        random_resample(*[int(a) for a in args])
    elif cmd == "emoji":
        emoji(args[0], int(args[1], 0), int(args[2]), int(args[3]))
    else:
        sys.exit("unknown command " + cmd)
