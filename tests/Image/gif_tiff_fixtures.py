#!/usr/bin/python3
# GIF and TIFF test fixtures, made by the real tools at test time.
#   gif_tiff_fixtures.py KIND OUTDIR SEED
# KIND: gif (gifbuild descriptions, ImageMagick, hand-built GIF87a and uneven
# sub-blocks), random-gif (Pillow files of random size, palette and
# interlace), tiff (tiffcp variants of ImageMagick sources, and the vendored
# libtiff images). Writes OUTDIR/list.txt, one line per file:
#   name <TAB> file <TAB> expected.rgba or - <TAB> width <TAB> height
# For GIF, file + '.idx' holds the frame's palette indices in stream order.
# Oracles: GIF indices from Pillow (the screen cropped to the frame) checked
# against `gifbuild -d` where that tool reads the file; RGBA from those
# indices, the frame's palette and its graphic control. TIFF: libtiff undoes
# compression and predictor (`tiffcp -c none -p contig -s`), tifffile reads
# the raw samples, 16-bit samples keep their high byte.
import os, random, struct, subprocess, sys
import numpy as np
from PIL import Image

CONVERT = '/usr/bin/convert'


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True).stdout


# ---------------------------------------------------------------- GIF

def gif_blocks(d):
    # The parts of a GIF the expectation needs: screen flags, global table,
    # the first image's descriptor and local table, the graphic control
    # between it and the image before it.
    flags = d[10]
    pos = 13
    gct = b''
    if flags & 0x80:
        n = 3 << ((flags & 7) + 1)
        gct = d[pos:pos + n]
        pos += n
    gce = None
    while pos < len(d):
        t = d[pos]
        if t == 0x21:
            label = d[pos + 1]
            pos += 2
            body = b''
            while d[pos]:
                body += d[pos + 1:pos + 1 + d[pos]]
                pos += 1 + d[pos]
            pos += 1
            if label == 0xF9:
                gce = body
        elif t == 0x2C:
            left, top, w, h, packed = struct.unpack_from('<HHHHB', d, pos + 1)
            lct = None
            if packed & 0x80:
                n = 3 << ((packed & 7) + 1)
                lct = d[pos + 10:pos + 10 + n]
            return dict(flags=flags, gct=gct, gce=gce, rect=(left, top, w, h), interlaced=bool(packed & 0x40), lct=lct)
        else:
            break
    raise SystemExit('no image in GIF')


def stream_order(rows, interlaced):
    if not interlaced:
        return rows
    h = len(rows)
    order = list(range(0, h, 8)) + list(range(4, h, 8)) + list(range(2, h, 4)) + list(range(1, h, 2))
    return [rows[i] for i in order]


def gifbuild_indices(path, w, h):
    text = subprocess.run(['gifbuild', '-d', path], capture_output=True, text=True).stdout.splitlines()
    for i, line in enumerate(text):
        if line.startswith('image bits '):
            rows = []
            for r in text[i + 1:i + 1 + h]:
                r = r.strip()
                step = 1 if len(r) == w else 2
                rows.append([int(r[k:k + step], 16) for k in range(0, len(r), step)])
            return np.array(rows, dtype=np.uint8)
    return None


def gif_expect(path, out, name, check_gifbuild=True):
    d = open(path, 'rb').read()
    info = gif_blocks(d)
    left, top, w, h = info['rect']
    im = Image.open(path)
    a = np.array(im)
    idx = a[top:top + h, left:left + w]
    assert idx.shape == (h, w), (name, idx.shape)
    if check_gifbuild:
        gb = gifbuild_indices(path, w, h)
        assert gb is not None and (gb == idx).all(), name + ': Pillow and gifbuild -d differ'
    pal = info['lct'] if info['lct'] is not None else info['gct']
    entries = len(pal) // 3
    lut = np.zeros((256, 4), np.uint8)
    lut[:, 3] = 255
    for i in range(entries):
        lut[i, :3] = list(pal[3 * i:3 * i + 3])
    g = info['gce']
    if g is not None and len(g) >= 4 and g[0] & 1:
        lut[g[3], 3] = 0
    rgba = lut[idx]
    rows = stream_order([bytes(r) for r in idx], info['interlaced'])
    open(path + '.idx', 'wb').write(b''.join(rows))
    open(path + '.rgba', 'wb').write(rgba.tobytes())
    out.append((name, path, path + '.rgba', w, h))


DESC_HEAD = '''screen width {sw}
screen height {sh}
screen colors 4
screen background 0
pixel aspect byte 0

screen map
	rgb 000 000 000 is 0
	rgb 255 000 000 is 1
	rgb 000 255 000 is 2
	rgb 000 000 255 is 3
end
'''
GCE = '''
graphics control
	disposal mode 2
	user input flag off
	delay 10
	transparent index {t}
end
'''


def gifbuild(path, desc):
    open(path + '.txt', 'w').write(desc)
    with open(path, 'wb') as f:
        subprocess.run(['gifbuild', path + '.txt'], check=True, stdout=f)


def raster(rng, w, h, colours):
    return '\n'.join(''.join('0123'[rng.randrange(colours)] for _ in range(w)) for _ in range(h)) + '\n'


def lzw_of(path):
    # The minimum code size and the joined LZW bytes of the first image.
    d = open(path, 'rb').read()
    pos = 13 + ((3 << ((d[10] & 7) + 1)) if d[10] & 0x80 else 0)
    while d[pos] == 0x21:
        pos += 2
        while d[pos]:
            pos += 1 + d[pos]
        pos += 1
    packed = d[pos + 9]
    pos += 10 + ((3 << ((packed & 7) + 1)) if packed & 0x80 else 0)
    code = d[pos]
    pos += 1
    data = b''
    while d[pos]:
        data += d[pos + 1:pos + 1 + d[pos]]
        pos += 1 + d[pos]
    return d, code, data


def sub_blocks(data, sizes):
    out, i, k = b'', 0, 0
    while i < len(data):
        n = min(sizes[k % len(sizes)], len(data) - i)
        out += bytes([n]) + data[i:i + n]
        i += n
        k += 1
    return out + b'\0'


def make_gif(outdir, seed):
    rng = random.Random(seed)
    out = []
    p = lambda n: os.path.join(outdir, n)
    # Interlaced 10 x 9 frame at (3, 4) on a 30 x 20 screen, transparent 2.
    gifbuild(p('interlaced.gif'), DESC_HEAD.format(sw=30, sh=20) + GCE.format(t=2) +
             '\nimage # 1\nimage left 3\nimage top 4\nimage interlaced\nimage bits 10 by 9\n' + raster(rng, 10, 9, 4))
    gif_expect(p('interlaced.gif'), out, 'gifbuild interlaced, transparent 2')
    # A graphic control before an earlier image does not reach frame 0's
    # successor; here it precedes frame 0 directly, without transparency.
    gifbuild(p('plain.gif'), DESC_HEAD.format(sw=17, sh=5) + GCE.format(t=-1) +
             '\nimage # 1\nimage left 0\nimage top 0\nimage bits 17 by 5\n' + raster(rng, 17, 5, 4))
    gif_expect(p('plain.gif'), out, 'gifbuild 17 x 5, no transparency')
    # Interlaced 1 x 9: rows land at 0, 8, 4, 2, 6, 1, 3, 5, 7.
    gifbuild(p('column.gif'), DESC_HEAD.format(sw=1, sh=9) +
             '\nimage # 1\nimage left 0\nimage top 0\nimage interlaced\nimage bits 1 by 9\n0\n1\n2\n3\n0\n1\n2\n3\n1\n')
    gif_expect(p('column.gif'), out, 'gifbuild interlaced 1 x 9')
    # Indices past a 2-entry global table: the 4-entry table cut to 2.
    d = bytearray(open(p('plain.gif'), 'rb').read())
    d[10] = (d[10] & ~7) | 0
    del d[13 + 6:13 + 12]
    open(p('short_palette.gif'), 'wb').write(d)
    gif_expect(p('short_palette.gif'), out, 'indices past the palette', check_gifbuild=False)
    # ImageMagick: 16 and 200 colours, the latter interlaced.
    src = p('src.ppm')
    w, h = 53, 41
    img = Image.new('RGB', (w, h))
    img.putdata([((x * 5 + rng.randrange(40)) & 255, (y * 6) & 255, rng.randrange(256) if (x + y) % 5 == 0 else 90)
                 for y in range(h) for x in range(w)])
    img.save(src)
    run(CONVERT, src, '-colors', '16', p('im16.gif'))
    gif_expect(p('im16.gif'), out, 'ImageMagick 16 colours')
    run(CONVERT, src, '-colors', '200', '-interlace', 'GIF', p('im200i.gif'))
    gif_expect(p('im200i.gif'), out, 'ImageMagick 200 colours interlaced')
    # GIF87a without extensions, and uneven sub-blocks, both rebuilt by hand
    # from ImageMagick's LZW data.
    d, code, data = lzw_of(p('im200i.gif'))
    info = gif_blocks(d)
    left, top, iw, ih = info['rect']
    body = bytes([0x2C]) + struct.pack('<HHHHB', 0, 0, iw, ih, 0x40) + bytes([code])
    g87 = b'GIF87a' + struct.pack('<HHBBB', iw, ih, 0xF7, 0, 0) + info['gct'].ljust(768, b'\0') + body + \
        sub_blocks(data, [255]) + b';'
    open(p('g87a.gif'), 'wb').write(g87)
    gif_expect(p('g87a.gif'), out, 'hand-built GIF87a')
    uneven = b'GIF89a' + struct.pack('<HHBBB', iw, ih, 0xF7, 0, 0) + info['gct'].ljust(768, b'\0') + \
        b'\x21\xFE' + sub_blocks(b'a comment in uneven pieces' * 20, [3, 200, 17]) + body + \
        sub_blocks(data, [1, 7, 254, 100, 31]) + b';'
    open(p('uneven.gif'), 'wb').write(uneven)
    gif_expect(p('uneven.gif'), out, 'uneven sub-blocks')
    return out


def make_random_gif(outdir, seed):
    rng = random.Random(seed)
    out = []
    for i in range(12):
        w, h = rng.randrange(1, 90), rng.randrange(1, 70)
        colours = rng.choice([2, 3, 4, 16, 17, 100, 256])
        im = Image.new('P', (w, h))
        # Runs and noise, so the table fills, clears and repeats strings.
        px = []
        for y in range(h):
            for x in range(w):
                px.append(rng.randrange(colours) if rng.random() < 0.4 else (x // 3 + y) % colours)
        im.putdata(px)
        im.putpalette([rng.randrange(256) for _ in range(3 * colours)])
        path = os.path.join(outdir, 'r%d.gif' % i)
        im.save(path, interlace=rng.random() < 0.5, optimize=False)
        gif_expect(path, out, 'random %d (%d x %d, %d colours)' % (i, w, h, colours), check_gifbuild=False)
    return out


# ---------------------------------------------------------------- TIFF

def tiff_expect(path):
    # RGBA8 under the decoder's rules; None for images it does not decode.
    import tempfile, tifffile
    with tempfile.TemporaryDirectory() as d:
        plain = os.path.join(d, 'plain.tif')
        subprocess.run(['tiffcp', '-c', 'none', '-p', 'contig', '-s', path, plain], check=True,
                       capture_output=True)
        with tifffile.TiffFile(plain) as t:
            p = t.pages[0]
            a = p.asarray()
            photo = p.tags['PhotometricInterpretation'].value
            bits, spp = p.bitspersample, p.samplesperpixel
            planar = p.tags['PlanarConfiguration'].value if 'PlanarConfiguration' in p.tags else 1
    if a.ndim == 2:
        a = a[..., None]
    a = a.astype(np.int64)
    a = (a >> 8) if bits == 16 else (a * 255 if bits == 1 else a)
    h, w, _ = a.shape
    out = np.zeros((h, w, 4), np.int64)
    out[..., 3] = 255
    if photo in (0, 1):
        g = a[..., 0] if photo == 1 else 255 - a[..., 0]
        out[..., 0] = out[..., 1] = out[..., 2] = g
        if spp == 2:
            out[..., 3] = a[..., 1]
    elif photo == 2:
        out[..., :3] = a[..., :3]
        if spp == 4:
            out[..., 3] = a[..., 3]
    else:
        return None
    return out.astype(np.uint8), w, h


def make_tiff(outdir, seed):
    rng = random.Random(seed)
    out = []
    p = lambda n: os.path.join(outdir, n)
    w, h = 37, 23
    img = Image.new('RGBA', (w, h))
    img.putdata([((x * 7 + rng.randrange(30)) & 255, (y * 11) & 255, rng.randrange(256) if (x // 3 + y) % 4 == 0 else 60,
                  (x * 9 + y * 5) & 255) for y in range(h) for x in range(w)])
    img.save(p('src.png'))
    img.convert('RGB').save(p('src.ppm'))
    sources = {
        'rgb8': [p('src.ppm'), '-depth', '8'],
        'rgb16': [p('src.ppm'), '-depth', '16'],
        'rgba8': [p('src.png'), '-depth', '8'],
        'grey8': [p('src.ppm'), '-colorspace', 'gray', '-depth', '8'],
        'bilevel': [p('src.ppm'), '-monochrome', '-depth', '1'],
    }
    for name, args in sources.items():
        base = p(name + '.tiff')
        run(CONVERT, *args, '-compress', 'none', base)
        variants = []
        for order in ('-B', '-L'):
            for c in ('none', 'lzw', 'lzw:2', 'zip', 'zip:2', 'packbits'):
                variants.append(([order, '-c', c], '%s %s %s' % (name, order, c)))
            variants.append(([order, '-c', 'lzw:2', '-t', '-w', '16', '-l', '16'], '%s %s lzw:2 16x16 tiles' % (name, order)))
            variants.append(([order, '-c', 'packbits', '-t', '-w', '16', '-l', '16'], '%s %s packbits tiles' % (name, order)))
            variants.append(([order, '-c', 'zip', '-r', '5'], '%s %s zip 5 rows per strip' % (name, order)))
        for k, (flags, label) in enumerate(variants):
            f = p('%s_%d.tif' % (name, k))
            r = subprocess.run(['tiffcp', *flags, base, f], capture_output=True)
            if r.returncode != 0 or not os.path.exists(f):
                continue  # e.g. a predictor on 1-bit samples
            e = tiff_expect(f)
            open(f + '.rgba', 'wb').write(e[0].tobytes())
            out.append((label, f, f + '.rgba', e[1], e[2]))
    vendored = os.environ.get('TIFF_VECTORS', '')
    if vendored:
        for n in sorted(os.listdir(vendored)):
            if not n.endswith('.tiff'):
                continue
            f = os.path.join(vendored, n)
            decodes = n in ('minisblack-1c-16b.tiff', 'minisblack-1c-8b.tiff', 'miniswhite-1c-1b.tiff',
                            'rgb-3c-16b.tiff', 'rgb-3c-8b.tiff')
            if decodes:
                e = tiff_expect(f)
                open(p(n + '.rgba'), 'wb').write(e[0].tobytes())
                out.append(('vendored ' + n, f, p(n + '.rgba'), e[1], e[2]))
            else:
                out.append(('vendored ' + n, f, '-', 0, 0))
    return out


def main():
    kind, outdir, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(outdir, exist_ok=True)
    make = {'gif': make_gif, 'random-gif': make_random_gif, 'tiff': make_tiff}[kind]
    rows = make(outdir, seed)
    with open(os.path.join(outdir, 'list.txt'), 'w') as f:
        for r in rows:
            f.write('\t'.join(str(x) for x in r) + '\n')


main()
