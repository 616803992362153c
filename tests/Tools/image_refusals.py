"""Writes one small file per kind of image refusal into DIR (argv[1]).

Each file is made by the real tool where one exists (cjpeg, cwebp,
ImageMagick) and then spoiled at a known place, or written with struct where
the form is easier to state byte by byte.
"""
import os
import struct
import subprocess
import sys
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def path(name):
    return os.path.join(out, name)


def write(name, data):
    with open(path(name), 'wb') as f:
        f.write(data)


def read(name):
    with open(path(name), 'rb') as f:
        return f.read()


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def riff(chunks):
    body = b'WEBP' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body


def chunk(fourcc, data):
    return fourcc + struct.pack('<I', len(data)) + data + (b'\0' if len(data) % 2 else b'')


def webp_chunks(data):
    """(fourcc, data) of each top-level chunk."""
    at, found = 12, []
    while at + 8 <= len(data):
        n = struct.unpack('<I', data[at + 4:at + 8])[0]
        found.append((data[at:at + 4], data[at + 8:at + 8 + n]))
        at += 8 + n + (n & 1)
    return found


# Sources: a 24 x 16 noisy picture with alpha.
w, h = 24, 16
rgb = bytes((x * 11 + y * 7 + (x * y) % 13) & 255 for y in range(h) for x in range(w) for _ in range(3))
write('src.ppm', b'P6\n%d %d\n255\n' % (w, h) + rgb)
rgba = b''.join(bytes([rgb[i], rgb[i + 1], rgb[i + 2], (i * 5) & 255]) for i in range(0, len(rgb), 3))
write('src.pam', b'P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n' % (w, h) + rgba)
run('/usr/bin/convert', path('src.pam'), path('src.png'))

# QOI: a header over the limit, and one of zero width.
qoi_end = b'\0' * 7 + b'\1'
write('huge.qoi', b'qoif' + struct.pack('>II', 23170, 23170) + b'\4\0' + b'\xfd' * 4 + qoi_end)
write('zero.qoi', b'qoif' + struct.pack('>II', 0, 5) + b'\4\0' + qoi_end)

# PNG 8193 x 8192 (grey, one IDAT of a few rows only).
ihdr = struct.pack('>IIBBBBB', 8193, 8192, 8, 0, 0, 0, 0)
write('huge.png', b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) +
      png_chunk(b'IDAT', zlib.compress(bytes(8194 * 4))) + png_chunk(b'IEND', b''))

# TIFF 8193 x 8193, 8-bit grey, one strip of 16 bytes.
entries = [(256, 4, 1, 8193), (257, 4, 1, 8193), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
           (273, 4, 1, 8 + 2 + 12 * 8 + 4), (278, 4, 1, 8193), (279, 4, 1, 16)]
ifd = struct.pack('<H', len(entries)) + b''.join(
    struct.pack('<HHI', t, k, n) + (struct.pack('<HH', v, 0) if k == 3 else struct.pack('<I', v))
    for t, k, n, v in entries) + struct.pack('<I', 0)
write('huge.tif', b'II*\0' + struct.pack('<I', 8) + ifd + bytes(16))

# JPEG: the frame size set to 65500 x 65500; a progressive file whose first
# scan (DC) also claims the AC band, which no progression allows.
run('cjpeg', '-outfile', path('base.jpg'), path('src.ppm'))
run('cjpeg', '-progressive', '-outfile', path('prog.jpg'), path('src.ppm'))
j = bytearray(read('base.jpg'))
sof = j.index(b'\xff\xc0')
j[sof + 5:sof + 9] = struct.pack('>HH', 65500, 65500)
write('huge.jpg', bytes(j))
j = bytearray(read('prog.jpg'))
sos = j.index(b'\xff\xda')
n = j[sos + 4]
j[sos + 4 + 2 * n + 2] = 63  # Se 63 with Ss 0
write('badprog.jpg', bytes(j))

# GIF: a 65535 x 65535 screen; and a frame whose LZW stream holds clear
# codes only, then the end code.
gif_head = b'GIF89a' + struct.pack('<HHBBB', 4, 4, 0x80, 0, 0) + b'\0\0\0\xff\xff\xff'
frame = b'\x2c' + struct.pack('<HHHHB', 0, 0, 4, 4, 0)
clears = bytes([0x24, 0x49, 0x92, 0x24, 0x05])  # 3-bit codes 4 (clear) x 10, then 5 (end)
write('clears.gif', gif_head + frame + b'\x02' + bytes([len(clears)]) + clears + b'\0;')
write('huge.gif', b'GIF89a' + struct.pack('<HHBBB', 65535, 65535, 0x80, 0, 0) + gif_head[13:] + frame +
      b'\x02\x02\x4c\x01\0;')

# BMP RLE8 (ImageMagick writes palette BMPs run-length coded).
run('/usr/bin/convert', path('src.ppm'), '-colors', '16', '-type', 'palette', '-compress', 'RLE', 'BMP3:' + path('rle8.bmp'))

# WebP: lossless, lossy and lossy with alpha from cwebp, then spoiled.
run('cwebp', '-quiet', '-lossless', path('src.png'), '-o', path('lossless.webp'))
run('cwebp', '-quiet', '-q', '80', '-alpha_q', '100', path('src.png'), '-o', path('alpha.webp'))
run('cwebp', '-quiet', '-q', '80', '-noalpha', path('src.png'), '-o', path('lossy.webp'))
lossless = read('lossless.webp')
vp8l = dict(webp_chunks(lossless))[b'VP8L']
bits = struct.unpack('<I', vp8l[1:5])[0]
big = (bits & ~0x0FFFFFFF) | 16382 | 16382 << 14
write('huge-vp8l.webp', riff([chunk(b'VP8L', vp8l[:1] + struct.pack('<I', big) + vp8l[5:])]))
write('version-vp8l.webp', riff([chunk(b'VP8L', vp8l[:1] + struct.pack('<I', bits | 1 << 29) + vp8l[5:])]))
lossy = read('lossy.webp')
vp8 = dict(webp_chunks(lossy))[b'VP8 ']
write('huge-vp8.webp', riff([chunk(b'VP8 ', vp8[:6] + struct.pack('<HH', 16383, 16383) + vp8[10:])]))
write('zero-vp8.webp', riff([chunk(b'VP8 ', vp8[:6] + struct.pack('<HH', 0, 16) + vp8[10:])]))
write('ff-vp8.webp', riff([chunk(b'VP8 ', vp8[:10] + b'\xff' + vp8[11:])]))
vp8x = struct.pack('<I', 0x12) + struct.pack('<I', 8192)[:3] + struct.pack('<I', 8192)[:3]
anmf = struct.pack('<I', 0)[:3] * 2 + struct.pack('<I', w - 1)[:3] + struct.pack('<I', h - 1)[:3] + b'\x64\0\0\0'
write('huge-canvas.webp', riff([chunk(b'VP8X', vp8x), chunk(b'ANIM', bytes(6)), chunk(b'ANMF', anmf + chunk(b'VP8L', vp8l))]))
parts = webp_chunks(read('alpha.webp'))
alph = dict(parts)[b'ALPH']
def with_alph(header):
    return riff([chunk(f, bytes([header]) + d[1:] if f == b'ALPH' else d) for f, d in parts])
write('alph-reserved.webp', with_alph(alph[0] | 0xC0))
write('alph-method2.webp', with_alph((alph[0] & ~3) | 2))
# Two planes before the image: a raw plane of 0x40 first, cwebp's own last.
two = []
for f, d in parts:
    if f == b'ALPH':
        two.append(chunk(b'ALPH', b'\0' + bytes([0x40]) * (w * h)))
    two.append(chunk(f, d))
write('two-alph.webp', riff(two))

# Cuts of 1, 2 and 3 bytes of the last chunk's data, the RIFF size left as
# it was: 1 and 2 lie inside the slack the RIFF size check allows. (A pad
# byte after odd data is removed as well: without it the data is whole.)
for name in ('lossless', 'lossy', 'alpha'):
    data = read(name + '.webp')
    pad = webp_chunks(data)[-1][1].__len__() & 1
    for k in (1, 2, 3):
        write('cut%d-%s.webp' % (k, name), data[:len(data) - k - pad])
