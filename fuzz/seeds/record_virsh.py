#!/usr/bin/python3
# Records the seeds of virsh_shell from a real kept virsh on the test driver
# (virsh -c test:///default, started as the program starts a shell): each seed is one shell's
# sequence of requests, framed as virsh_shell.hpp says and answered by virsh, with both
# streams up to the "M done" lines (which standin_peer writes itself) and the marker as "@M@";
# a sequence that ends virsh ("quit") ends with what it wrote until it exited, and its code.
import os, pathlib, secrets, select, subprocess, time

here = pathlib.Path(__file__).resolve().parent.parent
out = here / 'corpus' / 'virsh_shell'
out.mkdir(parents=True, exist_ok=True)
bare = set(b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,-./:=_')

def quote(word):
    w = word.encode()
    if w and all(c in bare for c in w):
        return w
    return b"'" + w.replace(b"'", b"'\\''") + b"'"

def batch(commands, marker):
    text = b'echo %s start' % marker
    for i, command in enumerate(commands):
        text += b' ; echo --err %s %d ; echo %s %d ;' % (marker, i, marker, i)
        text += b''.join(b' ' + quote(w) for w in command)
    return text + b' ; echo --err %s %d ; echo %s %d' % (marker, len(commands), marker, len(commands))

def request(line, marker):
    return b'echo --err %s begin\n%s\necho --err %s done ; echo %s done ; echo\n' % (marker, line, marker, marker)

def start():
    return subprocess.Popen(['/usr/bin/env', 'INPUTRC=/dev/null', 'TERM=dumb', 'XDG_CACHE_HOME=/dev/null/stallwick',
                             'LC_ALL=C', 'virsh', '-c', 'test:///default'],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

def read_until(shell, wanted, limit=20):
    """Both streams until each holds its wanted bytes (None: until both end)."""
    got = {shell.stdout: b'', shell.stderr: b''}
    open_ = [shell.stdout, shell.stderr]
    deadline = time.monotonic() + limit
    while open_ and time.monotonic() < deadline:
        if wanted and all(wanted[s] in got[s] for s in got):
            break
        ready, _, _ = select.select(open_, [], [], 0.5)
        for s in ready:
            data = os.read(s.fileno(), 65536)
            if not data:
                open_.remove(s)
            got[s] += data
    return got[shell.stdout], got[shell.stderr]

def record(sequence):
    shell = start()
    records = []
    for commands in sequence:
        marker = b'sw' + secrets.token_hex(16).encode()
        shell.stdin.write(request(batch(commands, marker), marker))
        shell.stdin.flush()
        done, error_done = b'%s done\n' % marker, b'error: %s done\n' % marker
        output, errors = read_until(shell, {shell.stdout: done, shell.stderr: error_done})
        if done in output and error_done in errors:
            output, errors = output[:output.index(done)], errors[:errors.index(error_done)]
            action, code = 0, 0
        else:
            shell.wait(10)
            more_output, more_errors = read_until(shell, None)
            output, errors = output + more_output, errors + more_errors
            action, code = 1, shell.returncode & 0xff
        records.append(bytes([action, code]) + output.replace(marker, b'@M@') + b'@ERR@'
                       + errors.replace(marker, b'@M@'))
        if action:
            break
    shell.stdin.close()
    shell.kill()
    shell.wait()
    return b'@NEXT@'.join(records)

stats = [['domstats', '--raw'], ['list', '--all', '--name']]
sequences = {
    'stats-thrice': [stats, stats, stats],
    'info-and-node': [[['dominfo', 'test'], ['nodeinfo']], [['list', '--all', '--name'], ['domstate', 'test']]],
    'missing-guest': [[['dominfo', 'nosuch'], ['list', '--all']], stats],
    'refused-line': [[['nosuchcommand'], ['list']], stats],
    'refused-option': [[['list', '--nosuchoption'], ['nodeinfo']]],
    'xml-and-networks': [[['dumpxml', 'test'], ['net-list', '--all']], [['pool-list', '--all'],
                                                                        ['vol-list', 'default-pool']]],
    'net-and-pool-xml': [[['net-dumpxml', 'default'], ['pool-dumpxml', 'default-pool']]],
    'disks-and-cards': [[['domblklist', 'test', '--details'], ['domiflist', 'test']],
                        [['snapshot-list', 'test'], ['domblkinfo', 'test', 'vda']]],
    'quoted-words': [[['desc', 'test', '--title', "it's a 'test' guest"], ['desc', 'test', '--title']]],
    'power': [[['suspend', 'test'], ['domstate', 'test']], [['resume', 'test'], ['domstate', 'test']],
              [['destroy', 'test'], ['domstate', 'test']]],
    'ends': [stats, [['quit'], ['list']]],
    'ends-at-once': [[['quit'], ['nodeinfo']]],
    'memory-stats': [[['dommemstat', 'test'], ['domstats', 'test', '--raw', '--balloon', '--vcpu']]],
    'capabilities': [[['capabilities'], ['hostname']], [['version'], ['uri']]],
}
for name, sequence in sequences.items():
    (out / name).write_bytes(record(sequence))
print('virsh_shell:', len(sequences), 'seeds')
