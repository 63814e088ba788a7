"""Records the update streams of the decode benchmark from a running Xvnc.

    record_updates.py PORT PAINTER DISPLAY STEPS OUT_FOLDER

Three connections, asking for ZRLE only, Hextile only and Raw only. For each step the
painter draws the desktop, then every connection asks for an update (the first one whole,
the rest incremental) and keeps the server's FramebufferUpdate as it came. The ZRLE and
Hextile streams are written as fixtures; the Raw one is decoded here, and the SHA-256 of
the whole RGBA picture after each update is written beside them, so the decoders can be
checked against what the server itself drew.

A fixture file, gzip-compressed: "SWVU", width u16, height u16, update count u32, then the
FramebufferUpdate messages one after the other, each from its type byte on.
"""

import gzip
import hashlib
import socket
import struct
import subprocess
import sys
import time

ENCODINGS = {"zrle": 16, "hextile": 5, "raw": 0}


class Connection:
    def __init__(self, port, encoding):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buffer = bytearray()
        greeting = self.exact(12)
        assert greeting.startswith(b"RFB 003.008"), greeting
        self.sock.sendall(b"RFB 003.008\n")
        count = self.exact(1)[0]
        types = self.exact(count)
        assert 1 in types, types
        self.sock.sendall(b"\x01")
        assert struct.unpack(">I", self.exact(4))[0] == 0
        self.sock.sendall(b"\x01")
        head = self.exact(24)
        self.width, self.height = struct.unpack(">HH", head[:4])
        self.exact(struct.unpack(">I", head[20:24])[0])
        # R, G, B, unused: 32 bits, depth 24, little-endian, shifts 0, 8, 16.
        self.sock.sendall(bytes([0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0]))
        self.sock.sendall(struct.pack(">BBHi", 2, 0, 1, encoding))

    def exact(self, n):
        while len(self.buffer) < n:
            piece = self.sock.recv(1 << 20)
            if not piece:
                raise EOFError("the server closed the connection")
            self.buffer += piece
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def update(self, incremental):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width, self.height))
        message = bytearray()
        message += self.exact(1)
        assert message[0] == 0, message
        head = self.exact(3)
        message += head
        rects = []
        for _ in range(struct.unpack(">xH", head)[0]):
            rect = self.exact(12)
            message += rect
            x, y, w, h, encoding = struct.unpack(">HHHHi", rect)
            data = self.rect_data(w, h, encoding)
            message += data
            rects.append((x, y, w, h, encoding, data))
        return bytes(message), rects

    def rect_data(self, w, h, encoding):
        if encoding == 0:
            return self.exact(w * h * 4)
        if encoding == 16:
            head = self.exact(4)
            return head + self.exact(struct.unpack(">I", head)[0])
        if encoding == 5:
            return self.hextile_data(w, h)
        raise ValueError(f"encoding {encoding} was not asked for")

    def hextile_data(self, w, h):
        out = bytearray()
        for ty in range(0, h, 16):
            for tx in range(0, w, 16):
                tw, th = min(16, w - tx), min(16, h - ty)
                sub = self.exact(1)
                out += sub
                if sub[0] & 1:
                    out += self.exact(tw * th * 4)
                    continue
                size = (4 if sub[0] & 2 else 0) + (4 if sub[0] & 4 else 0)
                out += self.exact(size)
                if sub[0] & 8:
                    count = self.exact(1)
                    out += count
                    out += self.exact(count[0] * (6 if sub[0] & 16 else 2))
        return bytes(out)


def apply_raw(picture, width, rects):
    for x, y, w, h, encoding, data in rects:
        assert encoding == 0
        for row in range(h):
            line = bytearray(data[row * w * 4:(row + 1) * w * 4])
            line[3::4] = b"\xff" * w
            at = ((y + row) * width + x) * 4
            picture[at:at + w * 4] = line


def main():
    port, painter, display, steps, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    connections = {name: Connection(port, encoding) for name, encoding in ENCODINGS.items()}
    raw = connections["raw"]
    picture = bytearray(b"\x00\x00\x00\xff" * (raw.width * raw.height))
    streams = {name: [] for name in connections}
    digests = []
    for step in range(steps):
        subprocess.run([painter, display, str(step)], check=True)
        time.sleep(0.5)
        for name, connection in connections.items():
            message, rects = connection.update(incremental=step > 0)
            streams[name].append(message)
            if name == "raw":
                apply_raw(picture, raw.width, rects)
        digests.append(hashlib.sha256(picture).hexdigest())
    for name in ("zrle", "hextile"):
        body = b"SWVU" + struct.pack(">HHI", raw.width, raw.height, steps) + b"".join(streams[name])
        with open(f"{out}/{name}.rfb.gz", "wb") as f:
            f.write(gzip.compress(body, compresslevel=9, mtime=0))
    with open(f"{out}/pictures.sha256", "w") as f:
        for i, digest in enumerate(digests):
            f.write(f"{digest}  update {i}\n")


if __name__ == "__main__":
    main()
