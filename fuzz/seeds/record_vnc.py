#!/usr/bin/python3
# Records what a real VNC server sends to a client that asks as Stallwick's does (RFB 3.8, no
# password, its pixel format and encodings), while the desktop's background changes between
# updates, and writes it as a vnc_handshake seed. Xvnc starts and stops here:
#
#   fuzz/seeds/record_vnc.py NAME [DISPLAY [ENCODING,... [messages]]]   (TigerVNC's Xvnc, xsetroot)
#
# ENCODING,... puts other encodings first (such as 5,2 for Hextile then RRE), so that the
# server's choice exercises another decoder.
# The desktop is 320x200, inside the fuzz build's largest (512 a side). With "messages" it is
# 64x48, and what the server sent after its opening is written as a vnc_messages seed (whose
# target opens a console of that size itself).
import os, pathlib, select, socket, struct, subprocess, sys, time

here = pathlib.Path(__file__).resolve().parent.parent
name = sys.argv[1]
display = int(sys.argv[2]) if len(sys.argv) > 2 else 71
port = 5900 + display
env = dict(os.environ, DISPLAY=f':{display}')
messages = len(sys.argv) > 4 and sys.argv[4] == 'messages'

server = subprocess.Popen(['Xvnc', f':{display}', '-geometry', '64x48' if messages else '320x200', '-depth', '24', '-rfbport', str(port),
                           '-localhost', '-SecurityTypes', 'None', '-nolisten', 'tcp', '-AlwaysShared'],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        try:
            peer = socket.create_connection(('127.0.0.1', port), timeout=5)
            break
        except OSError:
            time.sleep(0.1)
    else:
        sys.exit('Xvnc did not start')
    got = bytearray()

    def read(count):
        data = b''
        while len(data) < count:
            part = peer.recv(count - len(data))
            if not part:
                sys.exit('the server closed')
            data += part
        got.extend(data)
        return data

    def drain(seconds):
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([peer], [], [], max(0, end - time.time()))
            if ready:
                part = peer.recv(65536)
                if not part:
                    return
                got.extend(part)

    version = read(12)
    peer.sendall(version)
    count = read(1)[0]
    types = read(count)
    assert 1 in types, types
    peer.sendall(bytes([1]))
    assert read(4) == bytes(4)
    peer.sendall(bytes([1]))  # shared
    width, height = struct.unpack('>HH', read(4))
    read(16)
    read(struct.unpack('>I', read(4))[0])
    opening = len(got)
    peer.sendall(bytes([0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0]))
    encodings = [16, 5, 1, 2, 0, -258, -308, -223]
    if len(sys.argv) > 3:
        first = [int(e) for e in sys.argv[3].split(',')]
        encodings = first + [e for e in encodings if e not in first]
    peer.sendall(bytes([2, 0]) + struct.pack('>H', len(encodings)) + b''.join(struct.pack('>i', e) for e in encodings))

    def ask(incremental):
        peer.sendall(bytes([3, incremental]) + struct.pack('>HHHH', 0, 0, width, height))

    ask(0)
    drain(1.0)
    # A 64x64 bitmap of irregular stripes and dots, tiled: tiles of few and of many colours.
    bits = bytes(((x * 7 + y * 13) ^ (x * y)) & 0xff for y in range(64) for x in range(8))
    bitmap = pathlib.Path(f'/tmp/record-vnc-{os.getpid()}.xbm')
    bitmap.write_text('#define p_width 64\n#define p_height 64\nstatic unsigned char p_bits[] = {\n'
                      + ','.join(f'0x{b:02x}' for b in bits) + '};\n')
    backgrounds = (['-solid', 'steelblue'], ['-bitmap', str(bitmap), '-fg', 'gold', '-bg', 'navy'],
                   ['-mod', '4', '4', '-fg', 'white', '-bg', 'darkred'], ['-grey'],
                   ['-bitmap', str(bitmap), '-fg', 'black', '-bg', 'white'], ['-solid', 'black'])
    for background in backgrounds:
        subprocess.run(['xsetroot'] + background, env=env, check=True)
        ask(1)
        drain(0.7)
    # fuzz/run passes inputs of at most 64 KiB; a longer session is cut there.
    data = bytes(got[opening:] if messages else got)[:65536]
    folder = here / 'corpus' / ('vnc_messages' if messages else 'vnc_handshake')
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)
    print(f'{name}: {len(data)} bytes from {version!r} {width}x{height}')
finally:
    pathlib.Path(f'/tmp/record-vnc-{os.getpid()}.xbm').unlink(missing_ok=True)
    server.terminate()
    server.wait()
