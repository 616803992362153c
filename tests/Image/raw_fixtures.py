#!/usr/bin/python3
# Synthetic TIFF-based camera raw files for the embedded-JPEG tests.
#   raw_fixtures.py OUTDIR THUMB.jpg PREVIEW.jpg
# The base file (DNG framing, so that exiftool names its images): IFD0 with
# a SubIFDs pointer and a next-IFD link to IFD1; IFD1 holds the thumbnail by
# JPEGInterchangeFormat/Length (513/514); the SubIFD holds the preview as
# compression 7 in one strip. Variants change one thing each. Writes
# OUTDIR/NAME.dng per case and OUTDIR/list.txt, one line per file:
#   name <TAB> expected (preview, thumb or none)
import os, struct, sys

out_dir, thumb_path, preview_path = sys.argv[1:4]
THUMB = open(thumb_path, 'rb').read()
PREVIEW = open(preview_path, 'rb').read()


def build(bo, blobs, ifds, arrays=(), pad=b''):
    """blobs: [(name, bytes)]; ifds: [(entries, next)] with entries
    [(tag, type, count, value)]; arrays: [(name, [values])] of 32-bit values.
    Values may be ints or names: 'blob:X' (offset), 'len:X' (length),
    'ifd:K', 'arr:X', 'pastend:X' (one byte more than lies after blob X)."""
    out = bytearray(8)
    off, length = {}, {}
    for name, b in blobs:
        if len(out) % 2:
            out.append(0)
        off['blob:' + name], length['len:' + name] = len(out), len(b)
        out += b
    if len(out) % 2:
        out.append(0)
    pos = len(out)
    for k, (entries, _) in enumerate(ifds):
        off['ifd:%d' % k] = pos
        pos += 2 + 12 * len(entries) + 4
    for name, values in arrays:
        off['arr:' + name] = pos
        pos += 4 * len(values)
    total = pos + len(pad)

    def val(v):
        if isinstance(v, int):
            return v
        if v.startswith('len:'):
            return length[v]
        if v.startswith('pastend:'):
            return total - off['blob:' + v[8:]] + 1
        return off[v]

    for entries, nxt in ifds:
        out += struct.pack(bo + 'H', len(entries))
        for tag, typ, count, v in entries:
            v = val(v)
            field = struct.pack(bo + 'HH', v, 0) if typ == 3 and count == 1 else struct.pack(bo + 'I', v)
            out += struct.pack(bo + 'HHI', tag, typ, count) + field
        out += struct.pack(bo + 'I', val(nxt))
    for _, values in arrays:
        for v in values:
            out += struct.pack(bo + 'I', val(v))
    out += pad
    out[0:8] = (b'II*\x00' if bo == '<' else b'MM\x00*') + struct.pack(bo + 'I', off['ifd:0'])
    assert len(out) == total
    return bytes(out)


def ifd0(sub='ifd:2', sub_count=1, sub_type=4, extra=()):
    return [(256, 4, 1, 4000), (257, 4, 1, 3000), (259, 3, 1, 1), (330, sub_type, sub_count, sub),
            (50706, 1, 4, 0x00000401)] + list(extra)


def ifd1(offset='blob:thumb', length='len:thumb'):
    return [(259, 3, 1, 6), (513, 4, 1, offset), (514, 4, 1, length)]


def sub_ifd(compression=7, offset='blob:preview', length='len:preview', count=1, extra=()):
    return [(254, 4, 1, 1), (259, 3, 1, compression), (273, 4, count, offset), (279, 4, count, length)] + list(extra)


BLOBS = [('thumb', THUMB), ('preview', PREVIEW)]
cases = []


def case(name, expected, data):
    with open(os.path.join(out_dir, name + '.dng'), 'wb') as f:
        f.write(data)
    cases.append((name, expected))


case('base', 'preview', build('<', BLOBS, [(ifd0(), 'ifd:1'), (ifd1(), 0), (sub_ifd(), 0)]))
case('big_endian', 'preview', build('>', BLOBS, [(ifd0(), 'ifd:1'), (ifd1(), 0), (sub_ifd(), 0)]))
# The same stream twice: the one found first (IFD1, read before the SubIFD).
case('equal_lengths', 'thumb',
     build('<', [('thumb', PREVIEW), ('preview', PREVIEW)], [(ifd0(), 'ifd:1'), (ifd1(), 0), (sub_ifd(), 0)]))
# The preview's length runs one byte past the end of the file.
case('past_end', 'thumb',
     build('<', BLOBS, [(ifd0(), 'ifd:1'), (ifd1(), 0), (sub_ifd(length='pastend:preview'), 0)]))
# IFD1 links back to IFD0, the SubIFD to itself.
case('loops', 'preview', build('<', BLOBS, [(ifd0(), 'ifd:1'), (ifd1(), 'ifd:0'), (sub_ifd(), 'ifd:2')]))
# Compression 6 in 4 strips is no candidate.
case('four_strips', 'thumb',
     build('<', BLOBS, [(ifd0(), 'ifd:1'), (ifd1(), 0), (sub_ifd(6, 'arr:offs', 'arr:lens', 4), 0)],
           [('offs', ['blob:preview'] * 4), ('lens', [100] * 4)]))
# 300 entries in IFD0: the header walk fails.
case('ifd0_300', 'none',
     build('<', BLOBS, [(ifd0(extra=[(1000 + i, 3, 1, 0) for i in range(295)]), 'ifd:1'), (ifd1(), 0),
                        (sub_ifd(), 0)]))
# 100 SubIFD offsets: ignored.
case('subifds_100', 'thumb',
     build('<', BLOBS, [(ifd0('arr:subs', 100), 'ifd:1'), (ifd1(), 0), (sub_ifd(), 0)],
           [('subs', ['ifd:2'] * 100)]))
# 3 SubIFD offsets (0 among them): the array is followed.
case('subifds_3', 'preview',
     build('<', BLOBS, [(ifd0('arr:subs', 3), 'ifd:1'), (ifd1(), 0), (sub_ifd(), 0)], [('subs', [0, 'ifd:2', 0])]))
# A candidate that does not start with FF D8.
case('not_soi', 'thumb',
     build('<', [('thumb', THUMB), ('preview', b'\xff\xd9' + PREVIEW[2:])],
           [(ifd0(), 'ifd:1'), (ifd1(), 0), (sub_ifd(), 0)]))
# No candidate at all.
case('none', 'none', build('<', BLOBS, [(ifd0(sub=0, sub_count=0), 0)]))

with open(os.path.join(out_dir, 'list.txt'), 'w') as f:
    for name, expected in cases:
        f.write('%s\t%s\n' % (name, expected))
