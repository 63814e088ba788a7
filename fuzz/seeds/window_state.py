#!/usr/bin/python3
# Writes the hand-made settings files of window_state (the demo connections "lab" and
# "spare", their guests 100 and 101, hosts alpha and beta, storages local and vault), then runs
# the target on them with FUZZ_RECORD, so that the corpus also holds the files the desktop's
# main window saved after reading them: its real geometry, layout and pages; and the requests
# the desktop sent to the bridge meanwhile, as bridge_dispatch seeds.
import json, pathlib, subprocess, sys, tempfile

here = pathlib.Path(__file__).resolve().parent.parent
out = here / 'corpus' / 'window_state'
out.mkdir(parents=True, exist_ok=True)

def value(text):
    return '"@ByteArray(' + text.replace('\\', '\\\\').replace('"', '\\"') + ')"'

def guest(id, node='alpha', **more):
    return dict(what='guest', guest=dict(node=node, kind='vm', id=id), connection='lab', **more)

def ini(sections):
    lines = []
    for name, keys in sections.items():
        lines.append('[%s]' % name)
        lines += ['%s=%s' % (k, v) for k, v in keys.items()]
        lines.append('')
    return '\n'.join(lines).encode()

pages = [guest('100', pinned=True), guest('101', beside=True),
         dict(what='host', node='alpha', connection='lab', beside=True),
         dict(what='storage', node='alpha', name='vault', connection='lab', own=[50, 60, 640, 480]),
         dict(what='host', node='beta', connection='spare')]
seeds = {
    'empty': b'',
    'pages': ini({'session': {'connected': 'lab', 'pages': value(json.dumps(pages))}}),
    'both-signed-in': ini({'session': {'connected': 'lab, spare', 'pages': value(json.dumps(
        pages + [dict(what='storage', node='alpha', name='local', connection='spare', own=[-90000, -90000, 800, 600])]))},
        'tree': {'folded': 'lab, lab|alpha', 'favourites': 'lab|alpha|vm|100',
                 'groups': value(json.dumps({'web': ['lab|alpha|vm|100'], 'empty': []}))}}),
    'workspace': ini({'session': {'connected': 'lab'}, 'General': {'workspaces': value(json.dumps(
        {'morning': [guest('101'), dict(what='storage', node='alpha', name='local', connection='lab')],
         'evening': []}))}}),
    'damaged': ini({'session': {'connected': 'lab, nosuch', 'pages': value('[{"what":')},
                    'window': {'geometry': '@ByteArray(\\x1\\xd9\\xd0\\xcb\\0\\x3)', 'state': '@ByteArray(\\0\\0\\0\\xff)'}}),
    'not-a-list': ini({'session': {'connected': 'lab', 'pages': value('{"what":"guest"}')}}),
    'moved-guest': ini({'session': {'connected': 'lab', 'pages': value(json.dumps([guest('100', node='beta'),
                                                                                   guest('100', node='alpha')]))}}),
}
for name, data in seeds.items():
    (out / name).write_bytes(data)

target = here.parent / 'build-fuzz' / 'window_state'
if target.exists():
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([str(target)] + [str(out / n) for n in seeds], check=True, env={
            'FUZZ_RECORD': folder, 'QT_QPA_PLATFORM': 'offscreen', 'HOME': folder,
            'XDG_RUNTIME_DIR': folder, 'PATH': '/usr/bin:/bin'}, stderr=subprocess.DEVNULL)
        for recorded in pathlib.Path(folder).iterdir():
            if recorded.is_file() and recorded.name != 'requests':
                (out / ('saved-' + recorded.name[:12])).write_bytes(recorded.read_bytes())
        # The desktop's requests, each kind once, sixteen a seed, for bridge_dispatch.
        requests = pathlib.Path(folder) / 'requests'
        seen, lines = set(), []
        for line in (requests.read_bytes().splitlines() if requests.exists() else []):
            kind = json.dumps({k: v for k, v in json.loads(line).items() if k not in ('guest', 'node', 'name')},
                              sort_keys=True)
            if kind not in seen:
                seen.add(kind)
                lines.append(line)
        dispatch = here / 'corpus' / 'bridge_dispatch'
        for i in range(0, len(lines), 16):
            (dispatch / ('desktop-%d' % (i // 16))).write_bytes(b'\n'.join(lines[i:i + 16]) + b'\n')
        print('bridge_dispatch:', len(lines), 'requests of the desktop')
else:
    print('window_state: build the target (fuzz/run 1 window_state) to record the saved files', file=sys.stderr)
print('window_state:', len(list(out.iterdir())), 'seeds')
