#!/usr/bin/python3
# Writes the seeds of the two Hyper-V targets from the recorded answers of the Hyper-V tests:
# the JSON of each answer (hyperv_answers), and each answer as the host writes it, with its
# end line, the mark line and the mark script's end line, behind a byte that picks the size
# of the reads (hyperv_framing); for ps_session, sequences of them as the stand-in host
# (hyperv/tests/ps_standin.cpp) writes them on one process, with its cues (a process that
# dies, floods its error output, writes a stray end line or an abandoned script's answer,
# cuts its answer short, or stays silent). Also fuzz/dict/hyperv.dict.
import json, pathlib, re

here = pathlib.Path(__file__).resolve().parent.parent
root = here.parent
answers = sorted((root / 'hyperv/tests/fixtures/answers').glob('*.txt'))
mark = b'SWMARK:0123456789abcdef0123456789abcdef\n'

def write(target, name, data):
    folder = here / 'corpus' / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)

for path in answers:
    text = path.read_bytes()
    for line in text.splitlines():
        if line.startswith(b'SWJSON:'):
            write('hyperv_answers', path.stem, line[7:])
    write('hyperv_framing', path.stem, bytes([7]) + text + b'SWEND\n' + mark + b'SWEND\n')

framings = {
    'bom-and-blanks': b'\x01\xef\xbb\xbfWARNING: noise\n\xef\xbb\xbfSWJSON:{"host":"HV01"}  \r\nSWEND \r\n' + mark + b'SWEND\n',
    'stray-end': b'\x80SWEND\nSWJSON:{"host":"HV01"}\nSWEND\n' + mark + b'SWEND\n',
    'ghost': b'\x03SWJSON:{"stale":true}\nSWEND\nSWMARK:00000000000000000000000000000000\nSWEND\nSWJSON:1\nSWEND\n'
             + mark + b'SWEND\n',
    'cut-short': b'\x05SWJSON:{"cut":SWEND\n' + mark + b'SWEND\n',
    'typed-failure': b'\x02SWERR:{"message":"SW[notfound] there is no guest with id x on this host",'
                     b'"category":"OperationStopped","id":"x"}\nSWEND\n' + mark + b'SWEND\n',
    'bare-typed-failure': b'\x02SWERR:{"message":"SW[refused]","category":"","id":""}\nSWEND\n' + mark,
    'permission': b'\x09SWERR:{"message":"You do not have the required permission","category":"","id":""}\n'
                  + mark,
    'not-recognized': b"\x04'powershell.exe' is not recognized as an internal or external command,\r\n",
    'sign-in-refused': b'\x04Permission denied (publickey).\r\n',
}
for name, data in framings.items():
    write('hyperv_framing', name, data)

# ps_session: records of standin_peer (fuzz/peer_answers.hpp), each the output of one script
# up to the loop's end line; the peer adds the mark script's lines.
def peer(output, action=0, code=0, errors=b''):
    return bytes([action, code]) + output + b'@ERR@' + errors

def session(name, *records):
    write('ps_session', name, b'@NEXT@'.join(records))

texts = {path.stem: path.read_bytes() + b'SWEND\n' for path in answers}
names = sorted(texts)
for i in range(0, len(names), 3):
    group = names[i:i + 3]
    session('kept-' + '-'.join(group), *(peer(texts[n]) for n in group))
noise = '\u00e9'.encode() * 10000
session('flood', peer(texts['guests'], errors=noise), peer(texts['host']))
session('die', peer(texts['host']), peer(b'', action=3, code=3), peer(texts['guests']))
session('die-after-answer', peer(texts['power'], action=1, code=0), peer(texts['host']))
session('refused-start', peer(b'', action=3, code=1,
                              errors=b"'powershell.exe' is not recognized as an internal or external command,\r\n"
                                     b"operable program or batch file.\r\n"))
session('sign-in-refused', peer(b'', action=1, code=255, errors=b'root@hv01.lab: Permission denied (publickey).\r\n'))
session('stray-end', peer(b'SWEND\n' + texts['guests']), peer(texts['storages']))
session('ghost', peer(b'SWJSON:{"stale":true}\nSWEND\nSWMARK:00000000000000000000000000000000\nSWEND\n'
                      + texts['guests']), peer(texts['switches']))
session('broken', peer(b'SWJSON:{"cut":SWEND\n'), peer(texts['host']))
session('hang', peer(texts['host']), peer(b'', action=2), peer(texts['guests']))
session('typed-failure', peer(b'SWERR:{"message":"SW[notfound] there is no guest with id x on this host",'
                              b'"category":"OperationStopped","id":"x"}\nSWEND\n'),
        peer(b'SWERR:{"message":"SW[refused]","category":"","id":""}\nSWEND\n'),
        peer(b'\xef\xbb\xbfWARNING: noise\n\xef\xbb\xbfSWJSON:{"host":"HV01"}  \r\nSWEND \r\n'))

def literals(*files):
    out = []
    for f in files:
        out += re.findall(r'"((?:[^"\\\n]|\\.)*)"', (root / f).read_text())
    return out

keys = [w for w in literals('hyperv/answer_readers.cpp') if re.fullmatch(r'[a-z][a-z_]{0,20}', w)]
words = ['SWJSON:', 'SWERR:', 'SWEND', 'SWMARK:', '\xef\xbb\xbf', 'SW[', '] ', 'notfound', 'invalid', 'forbidden',
         'unsupported', 'unreachable', 'refused', 'ObjectNotFound', 'InvalidArgument', 'SecurityError',
         'CommandNotFoundException', '\r\n', '{', '}', '[', ']', 'null', 'true', 'false', 'Running', 'Off',
         'Saved', 'Paused', 'Operating normally', '6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c', 'scsi0-1', 'net0']
seen = []
for w in words + [f'"{k}"' for k in keys]:
    if w not in seen:
        seen.append(w)
with open(here / 'dict' / 'hyperv.dict', 'w') as f:
    f.write("# The Hyper-V host's answer lines and the member names its readers look for.\n")
    for w in seen:
        b = w.encode('latin-1') if w == '\xef\xbb\xbf' else w.encode()
        f.write('"' + ''.join('\\' + chr(c) if chr(c) in '"\\' else chr(c) if 32 <= c < 127
                              else '\\x%02X' % c for c in b) + '"\n')
