#!/usr/bin/python3
# The PNG oracle: raw samples from pypng (no sBIT, no gamma), the palette
# for colour type 3 only, tRNS compared with the raw 16-bit value, then the
# decoder's scaling (16-bit -> high byte; 1/2/4-bit grey x 255/85/17; an
# index past PLTE -> 0,0,0,0).
#   png_oracle.py suite DIR OUTDIR        every *.png in DIR
#   png_oracle.py random OUTDIR SEED      random files by pypng and Pillow
# Both write OUTDIR/list.txt: name <TAB> file <TAB> expected.rgba <TAB> w <TAB> h
# (expected "-" when pypng refuses the file).
import os, random, sys
import png


def expected(path):
    r = png.Reader(filename=path)
    w, h, rows, info = r.read()
    bd, planes = info['bitdepth'], info['planes']
    rows = [list(row) for row in rows]
    out = bytearray()
    if 'palette' in info and planes == 1 and not info['greyscale']:
        pal = [bytes(p) for p in r.palette(alpha='force')]
        for row in rows:
            for v in row:
                out += pal[v] if v < len(pal) else b'\0\0\0\0'
        return w, h, bytes(out)
    tr = info.get('transparent')
    if isinstance(tr, int):
        tr = (tr,)

    def scale(v):
        if bd == 16:
            return v >> 8
        if bd < 8:
            return v * 255 // ((1 << bd) - 1)
        return v

    for row in rows:
        for x in range(w):
            px = row[x * planes:(x + 1) * planes]
            s = [scale(v) for v in px]
            if planes == 1:
                a = 0 if tr is not None and tuple(px) == tuple(tr) else 255
                out += bytes([s[0], s[0], s[0], a])
            elif planes == 3:
                a = 0 if tr is not None and tuple(px) == tuple(tr) else 255
                out += bytes(s + [a])
            elif planes == 2:
                out += bytes([s[0], s[0], s[0], s[1]])
            else:
                out += bytes(s)
    return w, h, bytes(out)


def write_list(outdir, files):
    lines = []
    for name, path in files:
        try:
            w, h, rgba = expected(path)
            exp = os.path.join(outdir, name + '.rgba')
            open(exp, 'wb').write(rgba)
            lines.append('%s\t%s\t%s\t%d\t%d' % (name, path, exp, w, h))
        except Exception:
            lines.append('%s\t%s\t-\t0\t0' % (name, path))
    open(os.path.join(outdir, 'list.txt'), 'w').write('\n'.join(lines) + '\n')


def random_files(outdir, rng, count):
    from PIL import Image
    files = []
    for i in range(count):
        w, h = rng.randint(1, 40), rng.randint(1, 33)
        path = os.path.join(outdir, 'r%d.png' % i)
        if i % 3 == 2:
            # Pillow: adaptive filters, its own zlib settings.
            mode = rng.choice(['1', 'L', 'LA', 'RGB', 'RGBA', 'P', 'I;16'])
            im = Image.new('RGBA', (w, h))
            im.putdata([(rng.randrange(256), (x * 9) & 255, (y * 7) & 255, rng.randrange(256))
                        for y in range(h) for x in range(w)])
            if mode == 'P':
                im = im.convert('RGB').quantize(rng.randint(2, 256))
            elif mode == 'I;16':
                im = im.convert('L').point(lambda v: v * 257, 'I').convert('I;16')
            else:
                im = im.convert(mode)
            im.save(path)
            files.append(('r%d_pil_%s_%dx%d' % (i, mode.replace(';', ''), w, h), path))
            continue
        # pypng: every colour type and bit depth, interlaced or not, tRNS.
        kind = rng.choice(['grey', 'greyalpha', 'rgb', 'rgba', 'palette'])
        interlace = rng.random() < 0.5
        if kind == 'grey':
            bd = rng.choice([1, 2, 4, 8, 16])
            top = (1 << bd) - 1
            rows = [[rng.randint(0, top) if rng.random() < 0.7 else top // 2 for _ in range(w)] for _ in range(h)]
            kw = dict(greyscale=True, bitdepth=bd)
            if rng.random() < 0.5:
                kw['transparent'] = top // 2
        elif kind == 'greyalpha':
            bd = rng.choice([8, 16])
            top = (1 << bd) - 1
            rows = [[rng.randint(0, top) for _ in range(2 * w)] for _ in range(h)]
            kw = dict(greyscale=True, alpha=True, bitdepth=bd)
        elif kind in ('rgb', 'rgba'):
            bd = rng.choice([8, 16])
            top = (1 << bd) - 1
            planes = 3 if kind == 'rgb' else 4
            special = [rng.randint(0, top) for _ in range(3)]
            rows = []
            for _ in range(h):
                row = []
                for _ in range(w):
                    if planes == 3 and rng.random() < 0.3:
                        row += special
                    else:
                        row += [rng.randint(0, top) for _ in range(planes)]
                rows.append(row)
            kw = dict(greyscale=False, alpha=planes == 4, bitdepth=bd)
            if planes == 3 and rng.random() < 0.5:
                kw['transparent'] = tuple(special)
        else:
            bd = rng.choice([1, 2, 4, 8])
            n = rng.randint(1, 1 << bd)
            pal = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) +
                   ((rng.randrange(256),) if rng.random() < 0.5 else ()) for _ in range(n)]
            if any(len(p) == 4 for p in pal):   # pypng wants alpha entries first
                pal = [p if len(p) == 4 else p + (255,) for p in pal]
            rows = [[rng.randrange(n) for _ in range(w)] for _ in range(h)]
            kw = dict(palette=pal, bitdepth=bd)
        with open(path, 'wb') as f:
            png.Writer(w, h, interlace=interlace, **kw).write(f, rows)
        files.append(('r%d_%s%d%s_%dx%d' % (i, kind, bd, 'i' if interlace else '', w, h), path))
    return files


def main():
    if sys.argv[1] == 'suite':
        src, outdir = sys.argv[2], sys.argv[3]
        os.makedirs(outdir, exist_ok=True)
        files = sorted((f[:-4], os.path.join(src, f)) for f in os.listdir(src) if f.endswith('.png'))
    else:
        outdir, seed = sys.argv[2], int(sys.argv[3])
        os.makedirs(outdir, exist_ok=True)
        files = random_files(outdir, random.Random(seed), 60)
    write_list(outdir, files)


main()
