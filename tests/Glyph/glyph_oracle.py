#!/usr/bin/python3
"""Oracle data for the glyph tests, from fontTools and FreeType.

  cmap FONT       per subtable "T platform encoding format count", then
                  "codepoint glyph" lines (fontTools' cmap.tables)
  hmtx FONT       "glyph advance lsb" for every glyph, then "upem N"
  points FONT     "glyph n x y kind ..." for every glyph: the outline point
                  stream built from getCoordinates() and components by the
                  engine's rule (contours start at their first on-curve
                  point and are closed by repeating it; midpoints of two
                  control points truncate toward zero; scaled components
                  round halves away from zero; depth at most 5)
  synth OUT       writes a small TrueType font with composites DejaVu Sans
                  lacks; prints "name glyph" lines
  freetype FONT   "codepoint ppem left top width height hex" for the simple
                  glyphs of ASCII and a few others at 16, 32 and 64 ppem,
                  FT_LOAD_RENDER | FT_LOAD_NO_HINTING
"""
import math
import sys

from fontTools.ttLib import TTFont


def cmap(path):
    font = TTFont(path)
    out = []
    for t in font['cmap'].tables:
        out.append("T %d %d %d %d" % (t.platformID, t.platEncID, t.format, len(t.cmap)))
        for cp, name in sorted(t.cmap.items()):
            out.append("%d %d" % (cp, font.getGlyphID(name)))
    print("\n".join(out))


def hmtx(path):
    font = TTFont(path)
    out = []
    for gid, name in enumerate(font.getGlyphOrder()):
        adv, lsb = font['hmtx'][name]
        out.append("%d %d %d" % (gid, adv, lsb))
    out.append("upem %d" % font['head'].unitsPerEm)
    print("\n".join(out))


def trunc_half(a):
    return a // 2 if a >= 0 else -((-a) // 2)


def round_away(v):
    a = abs(v)
    f = math.floor(a)
    r = f + 1 if a - f >= 0.5 else f
    return int(r if v >= 0 else -r)


def glyph_points(font, gid, depth):
    if depth > 5:
        return []
    glyf = font['glyf']
    name = font.getGlyphName(gid)
    g = glyf[name]
    if g.numberOfContours == 0:
        return []
    if g.isComposite():
        out = []
        for c in g.components:
            cid = font.getGlyphID(c.glyphName)
            if cid == gid:
                continue
            pts = glyph_points(font, cid, depth + 1)
            if not pts:
                continue
            dx, dy = (c.x, c.y) if hasattr(c, 'x') else (c.firstPt, c.secondPt)
            if not hasattr(c, 'transform'):
                out += [(x + dx, y + dy, k) for x, y, k in pts]
                continue
            (xx, yx), (xy, yy) = c.transform
            if (c.flags & 0x0800) and not (c.flags & 0x1000):
                dx, dy = xx * dx + xy * dy, yx * dx + yy * dy
            out += [(round_away(xx * x + xy * y + dx), round_away(yx * x + yy * y + dy), k)
                    for x, y, k in pts]
            if len(out) > 65536:
                return []
        return out
    coords, ends, flags = g.getCoordinates(glyf)
    out = []
    first = 0
    for last in ends:
        m = last - first + 1
        s = first
        for i in range(first, last + 1):
            if flags[i] & 1:
                s = i
                break
        out.append((coords[s][0], coords[s][1], 0))
        i = s
        for _ in range(m):
            i = first if i == last else i + 1
            x, y = coords[i]
            if flags[i] & 1:
                out.append((x, y, 1))
            else:
                out.append((x, y, 2))
                n = first if i == last else i + 1
                if not flags[n] & 1:
                    out.append((trunc_half(x + coords[n][0]), trunc_half(y + coords[n][1]), 1))
        first = last + 1
    return out


def points(path):
    font = TTFont(path)
    out = []
    for gid in range(len(font.getGlyphOrder())):
        pts = glyph_points(font, gid, 0)
        out.append("%d %d %s" % (gid, len(pts), " ".join("%d %d %d" % p for p in pts)))
    print("\n".join(out))


def synth(out_path):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.ttLib.tables import ttProgram
    from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent, GlyphCoordinates

    def simple(coords, on, box):
        g = Glyph()
        g.numberOfContours = 1
        g.coordinates = GlyphCoordinates(coords)
        g.flags = bytearray(1 if o else 0 for o in on)
        g.endPtsOfContours = [len(coords) - 1]
        g.program = ttProgram.Program()
        g.program.fromBytecode(b"")
        g.xMin, g.yMin, g.xMax, g.yMax = box
        return g

    def composite(parts, box):
        g = Glyph()
        g.numberOfContours = -1
        g.components = []
        for name, dx, dy, transform, flags in parts:
            c = GlyphComponent()
            c.glyphName = name
            c.x, c.y = dx, dy
            c.flags = flags
            if transform is not None:
                c.transform = transform
            g.components.append(c)
        g.xMin, g.yMin, g.xMax, g.yMax = box
        return g

    square = [(-3, -1), (3, -1), (3, 5), (-3, 5)]
    glyphs = {
        ".notdef": simple([(0, 0), (10, 0), (10, 10)], [1, 1, 1], (0, 0, 10, 10)),
        "sq": simple(square, [1, 1, 1, 1], (-3, -1, 3, 5)),
        "offc": simple([(0, 0), (10, 0), (10, 10), (0, 10)], [0, 0, 0, 0], (0, 0, 10, 10)),
        "wide4096": simple([(0, 0), (4096, 0), (4096, 10), (0, 10)], [1] * 4, (0, 0, 4096, 10)),
        "wide4097": simple([(0, 0), (4097, 0), (4097, 10), (0, 10)], [1] * 4, (0, 0, 4097, 10)),
        "half": composite([("sq", 0, 0, [[0.5, 0], [0, 0.5]], 0)], (-2, -1, 2, 3)),
        "matrix": composite([("sq", 10, 0, [[1, 0.5], [0.25, 1]], 0)], (7, -3, 14, 7)),
        "scaledoff": composite([("sq", 5, 3, [[0.5, 0], [0, 0.5]], 0x0800)], (1, 1, 4, 4)),
        "plainoff": composite([("sq", 5, 3, [[0.5, 0], [0, 0.5]], 0)], (3, 1, 7, 6)),
        "self": composite([("self", 0, 0, None, 0), ("sq", 1, 2, None, 0)], (-2, 1, 4, 7)),
    }
    order = [".notdef", "sq", "offc", "wide4096", "wide4097", "half", "matrix", "scaledoff",
             "plainoff", "self"]
    previous = "sq"
    for depth in range(1, 7):
        name = "d%d" % depth
        glyphs[name] = composite([(previous, 1, 0, None, 0)], (-3, -1, 3 + depth, 5))
        order.append(name)
        previous = name
    fb = FontBuilder(1000, isTTF=True)
    fb.font.recalcBBoxes = False
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41 + i: n for i, n in enumerate(order[1:])})
    fb.setupGlyf(glyphs, calcGlyphBounds=False)
    fb.setupHorizontalMetrics({n: (500, 0) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupMaxp()
    fb.setupPost()
    fb.setupNameTable({"familyName": "Synth", "styleName": "Regular"})
    fb.setupOS2()
    fb.font.save(out_path)
    print("\n".join("%s %d" % (n, i) for i, n in enumerate(order)))


def render(path):
    import freetype
    font = TTFont(path)
    glyf = font['glyf']
    best = font.getBestCmap()
    cps = list(range(0x21, 0x7F)) + [0x416, 0x3A9, 0x2603]
    face = freetype.Face(path)
    out = []
    for ppem in (16, 32, 64):
        face.set_pixel_sizes(ppem, ppem)
        for cp in cps:
            name = best.get(cp)
            if name is None or glyf[name].numberOfContours <= 0:
                continue
            face.load_char(cp, freetype.FT_LOAD_RENDER | freetype.FT_LOAD_NO_HINTING)
            g = face.glyph
            b = g.bitmap
            rows = bytearray()
            for r in range(b.rows):
                rows += bytes(b.buffer[r * b.pitch:r * b.pitch + b.width])
            out.append("%d %d %d %d %d %d %s" % (cp, ppem, g.bitmap_left, -g.bitmap_top, b.width,
                                                 b.rows, rows.hex() or "-"))
    print("\n".join(out))


if __name__ == "__main__":
    command, arg = sys.argv[1], sys.argv[2]
    {"cmap": cmap, "hmtx": hmtx, "points": points, "synth": synth, "freetype": render}[command](arg)
