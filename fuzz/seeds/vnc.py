#!/usr/bin/python3
# Writes the seed inputs of the VNC targets: a handful of small updates in every encoding, the
# openings of the recorded desktop streams, handshakes of each version, and the other server
# messages among updates for an open console. record_vnc.py records real sessions.
import gzip, pathlib, struct, zlib

here = pathlib.Path(__file__).resolve().parent.parent
root = here.parent
u16 = lambda v: struct.pack('>H', v)
u32 = lambda v: struct.pack('>I', v)
s32 = lambda v: struct.pack('>i', v)
px = lambda r, g, b: bytes([r, g, b, 0])

def rect(x, y, w, h, enc):
    return u16(x) + u16(y) + u16(w) + u16(h) + s32(enc)

def update(*rects):
    return b'\0\0' + u16(len(rects)) + b''.join(rects)

def zrle_rect(z, x, y, w, h, tiles):
    packed = z.compress(tiles) + z.flush(zlib.Z_SYNC_FLUSH)
    return rect(x, y, w, h, 16) + u32(len(packed)) + packed

# One zlib stream runs through all the ZRLE rectangles of a connection.
def updates_of(z):
    raw = rect(0, 0, 4, 2, 0) + b''.join(px(i, 2 * i, 3 * i) for i in range(8))
    copy = rect(8, 8, 4, 4, 1) + u16(0) + u16(0)
    rre = rect(2, 2, 10, 6, 2) + u32(2) + px(9, 9, 9) + px(255, 0, 0) + u16(1) + u16(1) + u16(3) + u16(2) \
        + px(0, 255, 0) + u16(4) + u16(3) + u16(5) + u16(2)
    hextile = rect(0, 0, 20, 18, 5) \
        + bytes([1]) + b''.join(px(i, i, i) for i in range(16 * 16)) \
        + bytes([2 | 4 | 8]) + px(1, 2, 3) + px(4, 5, 6) + bytes([1, 0x12, 0x24]) \
        + bytes([2 | 8 | 16]) + px(7, 7, 7) + bytes([2]) + px(9, 8, 7) + bytes([0x00, 0x11]) + px(1, 1, 1) + bytes([0x21, 0x10]) \
        + bytes([0])
    zrle_tiles = bytes([1]) + b'\x10\x20\x30'
    zrle_tiles2 = bytes([0]) + b''.join(bytes([i, i, i]) for i in range(4 * 4))
    zrle_tiles3 = bytes([2]) + b'\x01\x02\x03\x04\x05\x06' + bytes([0b10100000] * 4)
    zrle_tiles4 = bytes([128]) + b'\x01\x02\x03' + bytes([14]) + b'\x09\x09\x09' + bytes([0])
    zrle_tiles5 = bytes([130]) + b'\x01\x02\x03\x04\x05\x06' + bytes([0x80, 3, 0x81, 10, 0x00])
    return [
        lambda: update(raw), lambda: update(copy), lambda: update(rre), lambda: update(hextile),
        lambda: update(zrle_rect(z, 0, 0, 8, 8, zrle_tiles)),
        lambda: update(zrle_rect(z, 0, 0, 4, 4, zrle_tiles2), zrle_rect(z, 0, 0, 4, 4, zrle_tiles3)),
        lambda: update(zrle_rect(z, 0, 0, 4, 4, zrle_tiles4), zrle_rect(z, 0, 0, 4, 4, zrle_tiles5)),
        lambda: update(rect(0, 0, 40, 30, -223), raw),
        lambda: update(rect(0, 0, 48, 32, -308) + bytes([1, 0, 0, 0]) + bytes(16), rect(0, 0, 0, 0, -258)),
    ]

def messages(z, count=None):
    return b''.join(make() for make in updates_of(z)[:count])

def write(folder, name, data):
    path = here / 'corpus' / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / name).write_bytes(data)

names = ['raw', 'copy-rect', 'rre', 'hextile', 'zrle-solid', 'zrle-raw-packed', 'zrle-rle', 'desktop-size', 'extended-size']
for i, name in enumerate(names):
    write('vnc_updates', name, u16(32) + u16(24) + updates_of(zlib.compressobj())[i]())
write('vnc_updates', 'all', u16(32) + u16(24) + messages(zlib.compressobj()))

# The recorded Hextile stream of a 1920x1080 desktop, cut down to its rectangles that lie in
# the top left 512x512 (the fuzz build's largest desktop), in its five updates.
def hextile_length(data, at, w, h):
    start = at
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            tw, th = min(16, w - tx), min(16, h - ty)
            sub = data[at]
            at += 1
            if sub & 1:
                at += tw * th * 4
                continue
            at += (4 if sub & 2 else 0) + (4 if sub & 4 else 0)
            if sub & 8:
                count = data[at]
                at += 1 + count * (6 if sub & 16 else 2)
    return at - start

def cut_recorded_hextile(side, updates):
    data = gzip.open(root / 'bench' / 'vnc-decode' / 'fixtures' / 'hextile.rfb.gz').read()
    assert data[:4] == b'SWVU'
    at, out = 12, b''
    for _ in range(updates):
        assert data[at] == 0
        count = struct.unpack('>H', data[at + 2:at + 4])[0]
        at += 4
        kept = []
        for _ in range(count):
            x, y, w, h, enc = struct.unpack('>HHHHi', data[at:at + 12])
            body = at + 12
            length = {0: w * h * 4, 1: 4}.get(enc)
            if enc == 5:
                length = hextile_length(data, body, w, h)
            assert length is not None, enc
            if x + w <= side and y + h <= side:
                kept.append(data[at:body + length])
            at = body + length
        out += update(*kept)
    return u16(side) + u16(side) + out

write('vnc_updates', 'recorded-hextile', cut_recorded_hextile(512, 5))

def server_init(width, height, name):
    pixel_format = bytes([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])
    return u16(width) + u16(height) + pixel_format + u32(len(name)) + name

init = server_init(32, 24, b'lab desktop')
some = messages(zlib.compressobj(), 5)
write('vnc_handshake', '3.8-none', b'RFB 003.008\n' + bytes([1, 1]) + u32(0) + init + some)
write('vnc_handshake', '3.8-vnc', b'RFB 003.008\n' + bytes([2, 5, 2]) + bytes(range(16)) + u32(0) + init + some)
write('vnc_handshake', '3.8-refused', b'RFB 003.008\n' + bytes([2, 2, 1]) + u32(1) + u32(6) + b'no way')
write('vnc_handshake', '3.8-no-types', b'RFB 003.008\n' + bytes([0]) + u32(4) + b'busy')
write('vnc_handshake', '3.7-none', b'RFB 003.007\n' + bytes([1, 1]) + init + some)
write('vnc_handshake', '3.3-vnc', b'RFB 003.003\n' + u32(2) + bytes(range(16)) + u32(0) + init + some)
write('vnc_handshake', '3.3-refused', b'RFB 003.003\n' + u32(0) + u32(5) + b'later')
write('vnc_handshake', '3.889', b'RFB 003.889\n' + bytes([1, 1]) + u32(0) + server_init(1, 1, b'\xff\xfe') + some)

# vnc_messages: what follows an open 64x48 console, the other server messages among the updates.
colour_map = bytes([1, 0]) + u16(0) + u16(2) + bytes(range(12))
bell = bytes([2])
def cut_text(text):
    return bytes([3, 0, 0, 0]) + u32(len(text)) + text
clipboard = cut_text(b'line one\r\nline two, caf\xe9\r')
write('vnc_messages', 'colour-map', colour_map)
write('vnc_messages', 'bell', bell + bell)
write('vnc_messages', 'cut-text', clipboard)
write('vnc_messages', 'unknown-type', bell + bytes([9]))
write('vnc_messages', 'updates', messages(zlib.compressobj()))
write('vnc_messages', 'mixed', bell + messages(zlib.compressobj(), 3) + colour_map + clipboard + cut_text(b'')
      + bell + bytes([255]))
