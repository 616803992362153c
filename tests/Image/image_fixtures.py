#!/usr/bin/python3
# Test fixtures for the image decoders, made by the real tools at test time.
#   image_fixtures.py KIND OUTDIR SEED
# KIND: bmp (ImageMagick files), tga (ImageMagick and Pillow), tga-forms
# (the four row and column orders, 16-bit grey with alpha, 16-bit colour
# maps and pixels), random-bmp, random-tga (Pillow, random sizes and modes). Writes the files into OUTDIR
# and a manifest OUTDIR/list.txt with one line per file:
#   name <TAB> file <TAB> expected.rgba <TAB> width <TAB> height
# where expected.rgba holds the RGBA8 the decoder must produce (top row
# first), taken from Pillow, or computed from the raw words for the 16-bit
# and BITFIELDS BMP files (bit replication; Pillow rounds differently).
import os, random, struct, subprocess, sys
from PIL import Image

CONVERT = '/usr/bin/convert'   # another convert may come first on PATH


def source_image(rng, w, h, alpha=False):
    # Gradients plus noise: many colours, smooth areas and runs.
    im = Image.new('RGBA', (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            r = (x * 255 // max(1, w - 1) + rng.randrange(8)) & 255
            g = (y * 255 // max(1, h - 1)) & 255
            b = rng.randrange(256) if (x // 4 + y // 3) % 3 == 0 else 128
            a = (x * 7 + y * 13) & 255 if alpha else 255
            px.append((r, g, b, a))
    im.putdata(px)
    return im


def pillow_rgba(path):
    return Image.open(path).convert('RGBA').tobytes()


def scale_bits(v, bits):
    if bits == 0:
        return 0
    if bits >= 8:
        return (v >> (bits - 8)) & 255
    r, filled = 0, 0
    while filled < 8:
        r = (r << bits) | (v & ((1 << bits) - 1))
        filled += bits
    return (r >> (filled - 8)) & 255


def mask_shift(m):
    if m == 0:
        return 0, 0
    s = 0
    while not (m >> s) & 1:
        s += 1
    n = 0
    while s + n < 32 and (m >> (s + n)) & 1:
        n += 1
    return s, n


def bmp_words_rgba(path):
    # 16- and 32-bit BMPs: every pixel through the masks (or plain 5-5-5).
    d = open(path, 'rb').read()
    off, info = struct.unpack_from('<II', d, 10)
    w, h, planes, bpp, comp = struct.unpack_from('<iiHHI', d, 18)
    masks = [0, 0, 0, 0]
    if comp == 3:
        if info >= 56:
            masks = list(struct.unpack_from('<IIII', d, 54))
        elif info >= 52:
            masks = list(struct.unpack_from('<III', d, 54)) + [0]
        else:
            masks = list(struct.unpack_from('<III', d, 14 + info)) + [0]
    stride = (w * bpp + 31) // 32 * 4
    out = bytearray()
    for i in range(abs(h)):
        row = abs(h) - 1 - i if h > 0 else i
        base = off + row * stride
        for x in range(w):
            if bpp == 16:
                v = struct.unpack_from('<H', d, base + 2 * x)[0]
            else:
                v = struct.unpack_from('<I', d, base + 4 * x)[0]
            if comp != 3:
                out += bytes([((v >> 10) & 31) * 255 // 31, ((v >> 5) & 31) * 255 // 31,
                              (v & 31) * 255 // 31, 255])
                continue
            ch = []
            for m in masks:
                s, n = mask_shift(m)
                ch.append(scale_bits((v & m) >> s, n))
            if masks[3] == 0:
                ch[3] = 255
            out += bytes(ch)
    return bytes(out)


class Manifest:
    def __init__(self, outdir):
        self.outdir = outdir
        self.lines = []

    def add(self, name, path, rgba, w, h):
        exp = os.path.join(self.outdir, name + '.rgba')
        open(exp, 'wb').write(rgba)
        assert len(rgba) == w * h * 4, (name, len(rgba), w, h)
        self.lines.append('%s\t%s\t%s\t%d\t%d' % (name, path, exp, w, h))

    def write(self):
        open(os.path.join(self.outdir, 'list.txt'), 'w').write('\n'.join(self.lines) + '\n')


def convert(args):
    subprocess.run([CONVERT] + args, check=True, stderr=subprocess.DEVNULL)


def make_bmp(outdir, rng, m):
    w, h = 37, 23
    src = os.path.join(outdir, 's.png')
    source_image(rng, w, h).save(src)
    srca = os.path.join(outdir, 'sa.png')
    source_image(rng, w, h, alpha=True).save(srca)
    pillow_cases = [
        ('bmp1', ['-type', 'bilevel', '-compress', 'none', 'BMP3:%s']),
        ('bmp4', ['-colors', '16', '-type', 'palette', '-compress', 'none', 'BMP3:%s']),
        ('bmp8', ['-colors', '200', '-type', 'palette', '-compress', 'none', 'BMP3:%s']),
        ('bmp24', ['-type', 'truecolor', '-compress', 'none', 'BMP3:%s']),
    ]
    for name, args in pillow_cases:
        path = os.path.join(outdir, name + '.bmp')
        convert([src] + args[:-1] + [args[-1] % path])
        m.add(name, path, pillow_rgba(path), w, h)
    word_cases = [
        ('rgb565', src, ['-type', 'truecolor', '-compress', 'none', '-define', 'bmp:subtype=RGB565']),
        ('rgb555', src, ['-type', 'truecolor', '-compress', 'none', '-define', 'bmp:subtype=RGB555']),
        ('argb1555', srca, ['-type', 'truecolormatte', '-compress', 'none', '-define', 'bmp:subtype=ARGB1555']),
        ('argb4444', srca, ['-type', 'truecolormatte', '-compress', 'none', '-define', 'bmp:subtype=ARGB4444']),
        ('argb8888', srca, ['-type', 'truecolormatte', '-compress', 'none', '-define', 'bmp:subtype=ARGB8888']),
    ]
    for name, s, args in word_cases:
        path = os.path.join(outdir, name + '.bmp')
        convert([s] + args + ['BMP:' + path])
        m.add(name, path, bmp_words_rgba(path), w, h)
    # RLE8 parses but does not decode: expected is empty.
    path = os.path.join(outdir, 'rle8.bmp')
    convert([src, '-colors', '200', '-type', 'palette', '-compress', 'RLE', 'BMP3:' + path])
    exp = os.path.join(outdir, 'rle8.rgba')
    open(exp, 'wb').write(b'')
    m.lines.append('rle8\t%s\t%s\t0\t0' % (path, exp))


def make_tga(outdir, rng, m):
    w, h = 29, 17
    src = os.path.join(outdir, 's.png')
    source_image(rng, w, h).save(src)
    srca = os.path.join(outdir, 'sa.png')
    source_image(rng, w, h, alpha=True).save(srca)
    cases = [
        ('t24', src, ['-type', 'truecolor', '-compress', 'none']),        # type 2, bottom-up
        ('t24rle', src, ['-type', 'truecolor', '-compress', 'RLE']),      # type 10
        ('t32rle', srca, ['-compress', 'RLE']),                           # type 10, 32 bpp
        ('cm', src, ['-colors', '50', '-type', 'palette', '-compress', 'RLE']),          # type 9
        ('cmraw', src, ['-colors', '50', '-type', 'palette', '-compress', 'none']),      # type 1
        ('grey', src, ['-colorspace', 'gray', '-type', 'grayscale', '-compress', 'RLE']),      # type 11
        ('greyraw', src, ['-colorspace', 'gray', '-type', 'grayscale', '-compress', 'none']),  # type 3
    ]
    for name, s, args in cases:
        path = os.path.join(outdir, name + '.tga')
        convert([s] + args + [path])
        m.add(name, path, pillow_rgba(path), w, h)
    im = Image.open(src).convert('RGB')
    for name, kw in (('pil', {}), ('pilrle', {'compression': 'tga_rle'})):
        path = os.path.join(outdir, name + '.tga')
        im.save(path, **kw)   # Pillow writes the TGA 2.0 footer
        m.add(name, path, pillow_rgba(path), w, h)
    path = os.path.join(outdir, 'piltop.tga')
    im.save(path, orientation=1)   # top-down rows (descriptor bit 5)
    m.add('piltop', path, pillow_rgba(path), w, h)


def five_bit_rounded(rgba):
    # Pillow widens 5-bit channels as x * 255 // 31; the decoder rounds, as
    # (x * 255 + 15) // 31. Same 5-bit values, each widened the decoder's way.
    back = {x * 255 // 31: x for x in range(32)}
    return bytes(b if i % 4 == 3 else (back[b] * 255 + 15) // 31 for i, b in enumerate(rgba))


def make_tga_forms(outdir, rng, m):
    # Every descriptor order: bit 5 top to bottom, bit 4 right to left.
    # Pillow writes bit 5 only; bit 4 is set in its file afterwards (the
    # pixel bytes stay, their meaning changes) and Pillow reads it back.
    w, h = 13, 7
    rgb = source_image(rng, w, h).convert('RGB')
    la = source_image(rng, w, h, alpha=True).convert('LA')
    pal = source_image(rng, w, h).convert('RGB').quantize(40)
    for base, im in (('rgb', rgb), ('la', la), ('pal', pal)):
        for rle in (False, True):
            for order in (0x00, 0x10, 0x20, 0x30):
                name = '%s%s_%02x' % (base, '_rle' if rle else '', order)
                path = os.path.join(outdir, name + '.tga')
                kw = {'orientation': 1 if order & 0x20 else -1}
                if rle:
                    kw['compression'] = 'tga_rle'
                im.save(path, **kw)
                data = bytearray(open(path, 'rb').read())
                data[17] |= order & 0x10
                open(path, 'wb').write(bytes(data))
                m.add(name, path, pillow_rgba(path), w, h)
    # 16-bit colour maps (index 8 bits) and 16-bit pixels, struct-built in
    # each order: 5-5-5 words, bit 15 not alpha.
    words = [rng.randrange(0x10000) for _ in range(40)]
    for order in (0x00, 0x10, 0x20, 0x30):
        name = 'map16_%02x' % order
        path = os.path.join(outdir, name + '.tga')
        head = struct.pack('<BBBHHBHHHHBB', 0, 1, 1, 0, len(words), 16, 0, 0, w, h, 8, order)
        cmap = b''.join(struct.pack('<H', v) for v in words)
        pixels = bytes(rng.randrange(len(words)) for _ in range(w * h))
        open(path, 'wb').write(head + cmap + pixels)
        m.add(name, path, five_bit_rounded(pillow_rgba(path)), w, h)
        name = 'rgb16_%02x' % order
        path = os.path.join(outdir, name + '.tga')
        head = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, w, h, 16, order)
        pixels = b''.join(struct.pack('<H', rng.randrange(0x10000)) for _ in range(w * h))
        open(path, 'wb').write(head + pixels)
        m.add(name, path, five_bit_rounded(pillow_rgba(path)), w, h)


def make_random(kind, outdir, rng, m, count):
    modes = {'bmp': ['1', 'L', 'P', 'RGB', 'RGBA'],
             'tga': ['L', 'P', 'RGB', 'RGBA']}[kind]
    for i in range(count):
        w, h = rng.randint(1, 70), rng.randint(1, 50)
        mode = rng.choice(modes)
        im = source_image(rng, w, h, alpha=True)
        if mode == 'P':
            im = im.convert('RGB').quantize(rng.randint(2, 256))
        else:
            im = im.convert(mode)
        path = os.path.join(outdir, 'r%d.%s' % (i, kind))
        kw = {}
        if kind == 'tga':
            kw['compression'] = rng.choice([None, 'tga_rle'])
            kw['orientation'] = rng.choice([1, -1])
        im.save(path, **kw)
        expected = Image.open(path).convert('RGBA').tobytes()
        if kind == 'bmp' and mode == 'RGBA':
            # 32-bit BI_RGB: the fourth byte is not alpha.
            expected = bytes(b if j % 4 != 3 else 255 for j, b in enumerate(expected))
        m.add('r%d_%s_%dx%d' % (i, mode, w, h), path, expected, w, h)


def main():
    kind, outdir, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(seed)
    m = Manifest(outdir)
    if kind == 'bmp':
        make_bmp(outdir, rng, m)
    elif kind == 'tga':
        make_tga(outdir, rng, m)
    elif kind == 'tga-forms':
        make_tga_forms(outdir, rng, m)
    elif kind.startswith('random-'):
        make_random(kind[7:], outdir, rng, m, 40)
    else:
        sys.exit('unknown kind ' + kind)
    m.write()


main()
