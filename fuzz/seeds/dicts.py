#!/usr/bin/python3
# Writes fuzz/dict/*.dict: the keywords of each format, taken from the readers' own sources.
import pathlib, re

here = pathlib.Path(__file__).resolve().parent.parent
root = here.parent

def literals(*files):
    out = []
    for f in files:
        out += re.findall(r'"((?:[^"\\\n]|\\.)*)"', (root / f).read_text())
    return out

def escaped(word):
    out = ''
    for b in (word if isinstance(word, bytes) else word.encode()):
        c = chr(b)
        if c in '"\\':
            out += '\\' + c
        elif 32 <= b < 127:
            out += c
        else:
            out += '\\x%02X' % b
    return out

def write(name, header, words):
    seen = []
    for w in words:
        if w and w not in seen and len(w) <= 40:
            seen.append(w)
    with open(here / 'dict' / f'{name}.dict', 'w') as f:
        f.write(f'# {header}\n')
        for w in seen:
            f.write(f'"{escaped(w)}"\n')

word = lambda pattern: (lambda w: re.fullmatch(pattern, w) is not None)

cli = list(filter(word(r'-{0,2}[a-z][a-z0-9\-]*'), literals('cli/command_tree.cpp')))
write('command_line', 'Command words and options of stallwick-cli.',
      cli + ['--help', '--version', '-o', '--output', 'json', 'table', '--', '-', '='])

members = list(filter(word(r'[a-z][a-z0-9_\-]{1,30}'), literals(
    'provider-api/json_forms.cpp', 'provider-api/records.cpp', 'proxmox/inventory_readers.cpp',
    'proxmox/activity_readers.cpp', 'proxmox/api_answer.cpp')))
write('json', 'JSON tokens and the member names of our records and of Proxmox answers.',
      ['{', '}', '[', ']', ':', ',', 'null', 'true', 'false', '"data"', '"message"', '"errors"', '\\u0000',
       '\\ud83d\\ude00', '1e400', '-0', '0.5', '18446744073709551616', '-9223372036854775809']
      + [f'"{m}"' for m in members])

xml = list(filter(word(r'[a-zA-Z][a-zA-Z0-9_\-:]{1,30}'), literals('libvirt/libvirt_xml.cpp')))
write('libvirt_xml', 'XML syntax and the names of libvirt descriptions.',
      ['<?xml version="1.0"?>', '<!DOCTYPE', '<![CDATA[', ']]>', '<!--', '-->', '&amp;', '&#x10FFFF;', '&#0;',
       '</', '/>', "='", "'"] + ['<' + w for w in xml] + [w + "='" for w in xml])

virsh = list(filter(word(r'[A-Za-z][A-Za-z0-9_.()\- ]{1,30}'), literals('libvirt/virsh_text.cpp')))
write('virsh_text', "Keys of virsh's plain answers.",
      ["Domain: '", "'\n", '=', ': ', ' KiB', '\n', '---', '.count=', '4000000000', '18446744073709551615'] + virsh)

toml = list(filter(word(r'[a-z][a-z_]{1,20}'), literals('core/connections.cpp')))
write('connections_file', 'TOML syntax and the keys of the connections file.',
      ['[[connection]]', '[connection]', ' = ', '"""', "'''", '\\u', '\\U0001F600', '{', '}', '[', ']', 'true',
       'false', '0x', '1979-05-27T07:32:00Z', '\n', 'SHA256:'] + toml)

write('rfb', 'RFB versions, security types and encodings (big-endian).',
      [b'RFB 003.003\n', b'RFB 003.007\n', b'RFB 003.008\n', b'RFB 004.001\n']
      + [v.to_bytes(4, 'big', signed=True) for v in (0, 1, 2, 5, 16, -223, -258, -308)])

write('host_texts', "Key scanner lines, fingerprints and addresses.",
      ['SHA256:', 'ssh-ed25519 ', 'ecdsa-sha2-nistp256 ', 'ssh-rsa ', '# ', '\r\n', '\n', '=', '==',
       'AAAAC3NzaC1lZDI1NTE5AAAAI', 'https://', 'http://', 'qemu+ssh://', 'qemu:///system', ':///', '[', ']',
       '[::1]', ':8006', ':443', ':65536', '@', '/', '?', '#', '%', 'localhost'])

settings = list(filter(word(r'[a-z][a-z_]{1,30}'), literals('metrics/alert_rules.cpp', 'core/alert_sending.cpp')))
write('alert_settings', 'JSON tokens, the keys of the rules and sending documents, and mailbox syntax.',
      ['{', '}', '[', ']', ':', ',', 'null', 'true', 'false', '\\u0000', '\\r\\n', '90.0', '1e400', '-1',
       '4294967296', '"starttls"', '"tls"', '"none"', '@', '<', '>', '"a, b" <x@y>', '[127.0.0.1]']
      + [f'"{m}"' for m in settings])

theme = list(filter(word(r'[a-zA-Z][a-zA-Z0-9_\-]{1,30}'), literals('gui/theme.cpp')))
write('theme_files', 'JSON tokens, the parts, colour keys and sizes of a theme file.',
      ['{', '}', '[', ']', ':', ',', 'null', 'true', 'false', '"#1e2a3b"', '"#FFFFFF"', '0.8', '2.0', '16', '1e400',
       '\\u0000', '\\ud800', '"schema":1'] + [f'"{m}"' for m in theme])

# The records of standin_peer (fuzz/peer_answers.hpp) around what a kept virsh writes.
write('virsh_shell', "The peer's records and the lines of a kept virsh.",
      ['@NEXT@', '@ERR@', '@M@', '@M@ start\n', '@M@ done\n', 'error: @M@ begin\n', 'error: @M@ done\n', '@M@ 0\n',
       'error: @M@ 0\n', 'virsh # ', '\r<', 'echo --err @M@ begin', 'echo @M@ done ; echo', 'error: ',
       "error: unknown command: '", 'error: Reconnected to the hypervisor\n',
       "error: Failed to create '/dev/null/stallwick/libvirt/virsh': Not a directory\n", '\x00\x00', '\x01\x05',
       '\x02\x00', '\x03\x01'] + virsh)
write('ps_session', "The peer's records and the Hyper-V host's answer lines.",
      ['@NEXT@', '@ERR@', '@M@', 'SWJSON:', 'SWERR:', 'SWEND\n', 'SWMARK:', '\xef\xbb\xbf', 'SW[', '\r\n', '\x00\x00',
       '\x01\x03', '\x02\x00', '\x03\xff', '{"message":"', '","category":"', '","id":"'])
write('proxmox_connection', 'HTTP answers, websocket frames and the members of Proxmox answers.',
      ['@NEXT@', '@KEY@', 'HTTP/1.1 200 OK\r\n', 'HTTP/1.1 101 Switching Protocols\r\n', 'HTTP/1.0 ', '\r\n\r\n',
       'Content-Length: ', 'Transfer-Encoding: chunked\r\n', 'Connection: close\r\n', 'Connection: keep-alive\r\n',
       'Connection: upgrade\r\n', 'Upgrade: websocket\r\n', 'Sec-WebSocket-Accept: @KEY@\r\n',
       'Sec-WebSocket-Protocol: binary\r\n', 'Content-Type: application/json\r\n', '0\r\n\r\n', '\x82\x0c', '\x81\x05',
       '\x88\x02\x03\xe8', '\x89\x00', '\x8a\x00', '\x02\x7e', '\x82\x7f', '{"data":', '{"data":null}', '"status":"running"',
       '"port":"5901"', '"ticket":"PVEVNC:1::a/b+c="', '{"message":"', '"errors":{'] + [f'"{m}"' for m in members])
gui = list(filter(word(r'[a-z]+/[a-zA-Z]+'), literals('gui/window.cpp', 'gui/window_state.cpp')))
write('window_state', 'The syntax of the settings file and the keys and page entries of the main window.',
      ['[session]', '[window]', '[tree]', '[General]', '\n', '=', '"@ByteArray(', ')"', '@ByteArray(', '@Invalid()',
       '@Variant(', '@Rect(', '\\"', '\\x', '\\0', ', ', 'connected=lab', 'connected=lab, spare', 'pages=', 'geometry=',
       'state=', 'folded=', 'favourites=', 'groups=', 'workspaces=', '\\"what\\":\\"guest\\"', '\\"what\\":\\"host\\"',
       '\\"what\\":\\"storage\\"', '\\"connection\\":\\"lab\\"', '\\"connection\\":\\"spare\\"', '\\"node\\":\\"alpha\\"',
       '\\"id\\":\\"100\\"', '\\"kind\\":\\"vm\\"', '\\"beside\\":true', '\\"pinned\\":true', '\\"own\\":[',
       '\\"name\\":\\"vault\\"', 'lab|alpha|vm|100'] + gui)
