#!/usr/bin/python3
# Icon files made by the real tools at test time, and what Pillow decodes
# each of their images to.
#   ico_fixtures.py OUTDIR SEED
# Writes im.ico (ImageMagick, -define icon:auto-resize=256,48,16: a PNG entry
# with a 0 x 0 directory size and 32-bit DIB entries), png.ico and bmp.ico
# (Pillow, PNG entries and bitmap_format='bmp'), and OUTDIR/list.txt with one
# line per directory entry:
#   FILE#INDEX <TAB> file <TAB> expected.rgba <TAB> width <TAB> height
# INDEX is the entry's place in the file's directory (Pillow sorts its own).
import os, random, subprocess, sys
from PIL import Image

CONVERT = '/usr/bin/convert'   # another convert may come first on PATH


def source(rng, w, h):
    im = Image.new('RGBA', (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            a = 0 if (x // 7 + y // 5) % 5 == 0 else (x * 3 + y * 5 + rng.randrange(4)) & 255
            px.append(((x * 255 // w + rng.randrange(6)) & 255, y * 255 // h, rng.randrange(256), a))
    im.putdata(px)
    return im


def main():
    outdir, seed = sys.argv[1], int(sys.argv[2])
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(seed)
    src = os.path.join(outdir, 'src.png')
    source(rng, 300, 260).save(src)
    files = {
        'im.ico': lambda p: subprocess.run([CONVERT, src, '-define', 'icon:auto-resize=256,48,16', p],
                                           check=True, stderr=subprocess.DEVNULL),
        'png.ico': lambda p: Image.open(src).save(p, sizes=[(16, 16), (32, 32), (48, 48)]),
        'bmp.ico': lambda p: Image.open(src).save(p, sizes=[(16, 16), (32, 32), (48, 48)],
                                                  bitmap_format='bmp'),
    }
    lines = []
    for name, make in files.items():
        path = os.path.join(outdir, name)
        make(path)
        data = open(path, 'rb').read()
        count = int.from_bytes(data[4:6], 'little')
        offsets = [int.from_bytes(data[6 + 16 * i + 12:6 + 16 * i + 16], 'little') for i in range(count)]
        ico = Image.open(path).ico
        for j, entry in enumerate(ico.entry):
            index = offsets.index(entry['offset'] if isinstance(entry, dict) else entry.offset)
            im = ico.frame(j).convert('RGBA')
            exp = os.path.join(outdir, '%s_%d.rgba' % (name, index))
            open(exp, 'wb').write(im.tobytes())
            lines.append('%s#%d\t%s\t%s\t%d\t%d' % (name, index, path, exp, im.width, im.height))
    open(os.path.join(outdir, 'list.txt'), 'w').write('\n'.join(sorted(lines)) + '\n')


main()
