#!/usr/bin/python3
# Writes the seeds of bridge_requests: the JSON texts of the bridge's tests (the request
# members of its reader tests, whole requests of its C test) and one "apply" request of each
# change kind; also fuzz/dict/bridge.dict, the operations, changes and member names.
import hashlib, json, pathlib, re

here = pathlib.Path(__file__).resolve().parent.parent
root = here.parent
folder = here / 'corpus' / 'bridge_requests'
folder.mkdir(parents=True, exist_ok=True)

def seed(text):
    data = text.encode()
    try:
        json.loads(data)
    except ValueError:
        return
    (folder / hashlib.sha1(data).hexdigest()[:12]).write_bytes(data)

for test in ('ffi/tests/request_values_test.cpp', 'ffi/tests/change_request_test.cpp'):
    for raw in re.findall(r'R"\((.*?)\)"', (root / test).read_text(), re.S):
        seed(raw.replace('{{', '{').replace('}}', '}').replace('{}', '"guest": {"node": "pve", "kind": "vm", "id": "100"}'))
c_test = (root / 'ffi/tests/bridge_c_test.c').read_text()
for literal in re.findall(r'((?:"(?:[^"\\\n]|\\.)*"\s*)+)', c_test):
    pieces = re.findall(r'"((?:[^"\\\n]|\\.)*)"', literal)
    text = ''.join(pieces).encode().decode('unicode_escape')
    if text.startswith('{"op"'):
        seed(text.replace('%s', 'lab'))

guest = {'node': 'pve', 'kind': 'vm', 'id': '100'}
backup = {'store': 'local', 'node': 'pve', 'id': 'vzdump-qemu-100'}
changes = [
    {'change': 'power', 'action': 'start', 'guest': guest},
    {'change': 'snapshot_create', 'guest': guest, 'name': 'before', 'description': 'x', 'memory': True},
    {'change': 'snapshot_delete', 'guest': guest, 'name': 'before'},
    {'change': 'snapshot_rollback', 'guest': guest, 'name': 'before'},
    {'change': 'backup_create', 'guest': guest, 'store': 'local', 'mode': 'snapshot', 'notes': 'n'},
    {'change': 'backup_delete', 'backup': backup},
    {'change': 'backup_protect', 'backup': backup, 'protect': True},
    {'change': 'backup_verify', 'backup': backup},
    {'change': 'backup_restore', 'backup': backup, 'node': 'pve', 'new_id': '101', 'storage': 'local'},
    {'change': 'guest_create', 'new': {'node': 'pve', 'kind': 'vm', 'id': '120', 'name': 'web', 'cpus': 2,
     'memory': 2147483648, 'disk_store': 'local', 'disk_size': 34359738368, 'network': 'vmbr0', 'os': 'linux',
     'firmware': 'uefi', 'start': False, 'autostart': False, 'extra_disks': [{'store': 'local', 'size': 1048576}],
     'extra_networks': ['vmbr1']}},
    {'change': 'guest_edit', 'guest': guest, 'edit': {'name': 'web2', 'cpus': 4, 'memory': 4294967296}},
    {'change': 'guest_delete', 'guest': guest, 'delete_disks': True},
    {'change': 'guest_clone', 'guest': guest, 'name': 'copy', 'new_id': '130'},
    {'change': 'guest_to_template', 'guest': guest},
    {'change': 'disk_add', 'guest': guest, 'store': 'local', 'size': 1073741824},
    {'change': 'disk_grow', 'guest': guest, 'slot': 'scsi0', 'size': 1073741824},
    {'change': 'disk_remove', 'guest': guest, 'slot': 'scsi1', 'delete': True},
    {'change': 'disk_move', 'guest': guest, 'slot': 'scsi0', 'store': 'fast'},
    {'change': 'card_add', 'guest': guest, 'network': 'vmbr0'},
    {'change': 'card_remove', 'guest': guest, 'slot': 'net0'},
    {'change': 'media_add', 'node': 'pve', 'store': 'local', 'file': 'debian.iso'},
    {'change': 'media_set', 'guest': guest, 'media': 'local:iso/debian.iso'},
]
for change in changes:
    seed(json.dumps({'op': 'apply', 'connection': 'lab', 'confirmed': True, 'wait': 60, **change}))

words = set()
for source in sorted((root / 'ffi').glob('*.cpp')):
    words.update(w for w in re.findall(r'"([a-z][a-z0-9_]{1,30})"', source.read_text()))
with open(here / 'dict' / 'bridge.dict', 'w') as f:
    f.write('# JSON tokens and the operations, changes and member names of bridge requests.\n')
    for w in ['{', '}', '[', ']', ':', ',', 'null', 'true', 'false', '-0', '1e400', '0.5',
              '18446744073709551616', '-9223372036854775809', '\\u0000']:
        f.write('"' + w.replace('\\', '\\\\').replace('"', '\\"') + '"\n')
    for w in sorted(words):
        f.write(f'"\\"{w}\\""\n')

# bridge_dispatch: sessions of requests, one a line, on the demo lab "lab" (open already).
import json as _json
sessions = folder.parent / 'bridge_dispatch'
sessions.mkdir(parents=True, exist_ok=True)
web = {'node': 'alpha', 'kind': 'vm', 'id': '100'}
db = {'node': 'alpha', 'kind': 'vm', 'id': '101'}
def session(name, *requests):
    (sessions / name).write_text('\n'.join(_json.dumps(r) for r in requests) + '\n')
session('reads', {'op': 'connections'}, {'op': 'inventory', 'connection': 'lab'},
        {'op': 'guest', 'connection': 'lab', 'guest': web}, {'op': 'hardware', 'connection': 'lab', 'guest': web},
        {'op': 'config', 'connection': 'lab', 'guest': web}, {'op': 'snapshots', 'connection': 'lab', 'guest': web},
        {'op': 'media', 'connection': 'lab'}, {'op': 'networks', 'connection': 'lab'},
        {'op': 'backups', 'connection': 'lab'}, {'op': 'tasks', 'connection': 'lab'},
        {'op': 'capabilities', 'connection': 'lab'}, {'op': 'server', 'connection': 'lab'},
        {'op': 'next_guest_id', 'connection': 'lab'})
session('changes', {'op': 'apply', 'connection': 'lab', 'change': 'power', 'action': 'start', 'guest': db},
        {'op': 'apply', 'connection': 'lab', 'change': 'snapshot_create', 'guest': web, 'name': 'before',
         'description': 'a\nb', 'memory': True},
        {'op': 'apply', 'connection': 'lab', 'change': 'disk_add', 'guest': web, 'store': 'local', 'size': 1073741824},
        {'op': 'apply', 'connection': 'lab', 'change': 'guest_delete', 'guest': db, 'delete_disks': True},
        {'op': 'apply', 'connection': 'lab', 'confirmed': True, 'change': 'guest_delete', 'guest': db,
         'delete_disks': True},
        {'op': 'tasks', 'connection': 'lab'})
session('alerts', {'op': 'alert_rules'}, {'op': 'alert_rules_set', 'rules': {'host_down': True, 'guest_stopped': True,
        'unreachable': True, 'host_cpu': {'warning': 1.0, 'critical': 2.0, 'minutes': 0}}},
        {'op': 'inventory', 'connection': 'lab'}, {'op': 'alerts', 'all': True},
        {'op': 'alert_ack', 'id': 1}, {'op': 'alert_quiet', 'connection': 'lab', 'until': 4102444800},
        {'op': 'history', 'connection': 'lab', 'target': {'node': 'alpha'}, 'range': 'hour'},
        {'op': 'report', 'connection': 'lab', 'kind': 'all'}, {'op': 'timed_reports'}, {'op': 'alert_sending'})
session('connections', {'op': 'connection_add', 'profile': {'name': 'lab2', 'provider': 'mock', 'host': 'demo',
        'port': 8006, 'user': '', 'read_only': True}}, {'op': 'open', 'connection': 'lab2'},
        {'op': 'set_read_only', 'connection': 'lab2', 'read_only': False}, {'op': 'read_only', 'connection': 'lab2'},
        {'op': 'close', 'connection': 'lab2'}, {'op': 'connection_remove', 'connection': 'lab2'},
        {'op': 'reconnect', 'connection': 'lab'})
session('console', {'op': 'console_open', 'connection': 'lab', 'guest': web}, {'op': 'console_close', 'console': 1})
session('refusals', {'op': 'nothing'}, {}, [], {'op': 'guest', 'connection': 'nope', 'guest': web},
        {'op': 'apply', 'connection': 'lab', 'change': 'power'}, 'not json')
