#!/usr/bin/python3
# Writes the seeds of proxmox_connection: the Proxmox tests' recorded answers framed as their
# local HTTPS server writes them (one answer a record, kept connections, the server's own
# closes), the console's state, grant and websocket answer, and behind it a VNC session of
# Xvnc recorded by record_vnc.py, cut into websocket messages as a Proxmox server relays it.
import json, pathlib, struct

here = pathlib.Path(__file__).resolve().parent.parent
root = here.parent
fixtures = root / 'proxmox/tests/fixtures'
out = here / 'corpus' / 'proxmox_connection'
out.mkdir(parents=True, exist_ok=True)

def answer(status, body, reason='X', more=b'', close=False):
    body = body if isinstance(body, bytes) else body.encode()
    head = b'HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n' % (
        status, reason.encode(), len(body))
    return head + more + (b'Connection: close\r\n' if close else b'') + b'\r\n' + body

def chunked(status, body, pieces=3):
    body = body.encode()
    step = max(1, len(body) // pieces)
    text = b''.join(b'%x\r\n%s\r\n' % (len(body[i:i + step]), body[i:i + step]) for i in range(0, len(body), step))
    return (b'HTTP/1.1 %d OK\r\nContent-Type: application/json;charset=UTF-8\r\nTransfer-Encoding: chunked\r\n\r\n'
            % status) + text + b'0\r\n\r\n'

def record(data, close=False):
    return bytes([1 if close else 0]) + data

def seed(name, requests, records, password=False):
    first = bytes([(requests & 3) | (4 if password else 0)])
    (out / name).write_bytes(first + b'@NEXT@'.join(records))

def frame(payload, opcode=2, fin=True):
    size = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if size < 126:
        head += bytes([size])
    elif size < 65536:
        head += bytes([126]) + struct.pack('>H', size)
    else:
        head += bytes([127]) + struct.pack('>Q', size)
    return head + payload

upgrade = (b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n'
           b'Sec-WebSocket-Accept: @KEY@\r\nSec-WebSocket-Protocol: binary\r\nServer: Boost.Beast/345\r\n\r\n')
status = (fixtures / 'console_status_paused.json').read_text()
running = json.dumps({'data': {'vmid': 100, 'name': 'web', 'status': 'running', 'maxmem': 4294967296}})
grant = json.dumps({'data': {'port': '5901', 'ticket': 'PVEVNC:65000000::a/b+c=', 'user': 'root@pam',
                             'cert': '-----BEGIN CERTIFICATE-----'}})
sessions = {name: (here / 'corpus/vnc_handshake' / name).read_bytes() for name in ('xvnc-recorded', 'xvnc-hextile')}
vnc = sessions['xvnc-recorded']
greeting = b'RFB 003.008\n'

# Plain answers off one kept connection, then the console with a short VNC greeting.
bodies = ['cluster_resources_vm.json', 'nodes.json', 'version.json', 'cluster_resources_storage.json',
          'cluster_tasks.json', 'node_qemu.json', 'snapshots.json', 'qemu_config.json', 'network.json',
          'c3_resources_vm.json', 'c3_nodes.json', 'c3_rrd_guest.json', 'c3_vm100_status.json', 'task_status.json']
for i, name in enumerate(bodies):
    body = (fixtures / name).read_text()
    nxt = bodies[(i + 1) % len(bodies)]
    seed('kept-' + name[:-5], 2, [record(answer(200, body)), record(answer(200, (fixtures / nxt).read_text())),
                                  record(answer(200, status)), record(answer(200, grant)),
                                  record(upgrade + frame(greeting))])

# The console over a whole recorded VNC session, cut into messages of several sizes.
for size, name in ((1, 'xvnc-recorded'), (12, 'xvnc-recorded'), (500, 'xvnc-hextile'), (4096, 'xvnc-hextile'),
                   (65535, 'xvnc-hextile')):
    session = sessions[name][:30000]
    frames = b''.join(frame(session[i:i + size]) for i in range(0, len(session), size))
    seed('console-%s-%d' % (name, size), 0, [record(answer(200, running)), record(answer(200, grant)),
                                       record(upgrade + frames)])
# Messages in fragments, a text message, a ping, a close with a reason.
mixed = (frame(b'text from the server', opcode=1) + frame(b'RFB 00', fin=False) + frame(b'3.008\n', opcode=0)
         + frame(b'', opcode=9) + frame(vnc[12:200]) + frame(struct.pack('>H', 1000) + b'bye', opcode=8))
seed('console-mixed', 1, [record(answer(200, running)), record(answer(200, running)), record(answer(200, grant)),
                          record(upgrade + mixed)])
# A server that closes a kept connection after an answer, chunked answers, a sign-in.
seed('closes-kept', 3, [record(answer(200, (fixtures / 'nodes.json').read_text()), close=True),
                        record(chunked(200, (fixtures / 'version.json').read_text())),
                        record(answer(200, (fixtures / 'cluster_tasks.json').read_text(), close=True)),
                        record(answer(200, status)), record(answer(200, grant)), record(upgrade)])
ticket = json.dumps({'data': {'ticket': 'PVE:root@pam:65000000::c2lnbmF0dXJl', 'CSRFPreventionToken':
                              '65000000:dG9rZW4', 'username': 'root@pam'}})
seed('password', 1, [record(answer(200, ticket)), record(answer(200, (fixtures / 'nodes.json').read_text())),
                     record(answer(200, status)), record(answer(200, grant)), record(upgrade + frame(greeting))],
     password=True)
# Refusals: a ticket refused once, a stopped guest, a forbidden or refused websocket, a
# server error, an answer cut short.
seed('refusals', 3, [record(answer(401, '{"message": "authentication failure"}', 'authentication failure')),
                     record(answer(500, '{"message": "no such VM", "errors": {"vmid": "bad"}}')),
                     record(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnot all of it', close=True),
                     record(answer(200, (fixtures / 'console_status_stopped.json').read_text()))])
seed('websocket-forbidden', 0, [record(answer(200, running)), record(answer(200, grant)),
                                record(answer(403, '{"message": "Permission check failed"}'))])
seed('websocket-unauthorized', 0, [record(answer(200, running)), record(answer(200, grant)),
                                   record(answer(401, '{"message": "authentication failure"}'))])
seed('grant-odd', 0, [record(answer(200, running)), record(answer(200, json.dumps({'data': {'port': 70000,
                                                                                         'ticket': 'x'}})))])
print('proxmox_connection:', len(list(out.iterdir())), 'seeds')
