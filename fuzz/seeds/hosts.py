#!/usr/bin/python3
# Writes the seeds of host_texts (what ssh-keyscan printed for a local sshd with three keys,
# fingerprints and addresses), alert_settings (the two settings documents) and libvirt_edits
# (the libvirt_xml domains with the texts of each edit before them).
import pathlib

here = pathlib.Path(__file__).resolve().parent.parent

def write(target, name, data):
    folder = here / 'corpus' / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())

scan = ['[127.0.0.1]:42917 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDCvJ5vT0prokePurZUNKPjDtsF5dExm5bLF8ingNR78', '[127.0.0.1]:42917 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDRDBk4jC2R5cEzrJerPNp5IjyiDA/ApNsGVE56zwJWb590wczrTS3g+KoxMCsQ4C70amN3CSG0xLQQElshhwdejfZrs3U5XN1hZv8xdYNq2kbTvppM/Km0xuJKclUjdMO6Q5SK2+1UWnovg2xkwFZl4OMTNgvyBfQlv7uVdMYIGQ==', '[127.0.0.1]:42917 ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOvDlMh5fUJ/qYTtK/krIpJOkZxu1YIavB0wV/bUmoWFfYDKQO2zdhYqkBEjegi0V8+byCWzdLnAgwYeh83isv8=']
comment = '# 127.0.0.1:42917 SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10'
write('host_texts', 'keyscan', '\n'.join(scan) + '\n')
write('host_texts', 'keyscan-comments-crlf', ''.join(f'{comment}\r\n{line}\r\n' for line in scan))
write('host_texts', 'keyscan-one', scan[0] + '\n')
write('host_texts', 'ssh-fingerprint', 'SHA256:Y4W8qL+AwUP5c1cE6QcgyNn/qPb20ubo/waUKKGvwL8')
write('host_texts', 'certificate-fingerprint', ':'.join(f'{b:02X}' for b in range(0, 256, 8)))
write('host_texts', 'https', 'https://pve1.lab:8006/api2/json/nodes?type=vm')
write('host_texts', 'https-ipv6', 'https://[fe80::1%25eth0]:8006/')
write('host_texts', 'http-webhook', 'http://127.0.0.1:8080/hook#x')
write('host_texts', 'libvirt-uri', 'qemu:///system')
write('host_texts', 'host', 'kvm-1.lab')

write('alert_settings', 'rules', '{"host_down":true,"guest_stopped":true,"unreachable":false,'
      '"host_cpu":{"warning":90.0,"critical":null,"minutes":5},"host_memory":{"warning":90.0,"critical":97.0,"minutes":5},'
      '"storage":{"warning":80.0,"critical":90.0,"minutes":0},"guest_cpu":{"warning":null,"critical":null,"minutes":5},'
      '"guest_memory":{"warning":85.5,"critical":99.0,"minutes":1440},"backup_overdue_days":7}')
write('alert_settings', 'sending', '{"email":{"on":true,"server":"mail.lab","port":587,"security":"starttls",'
      '"user":"alerts","from":"Stallwick <alerts@lab.example>","to":"ops@lab.example, \\"Night, Shift\\" <night@[10.0.0.1]>"},'
      '"webhook":{"on":true,"url":"https://hooks.lab.example/stallwick"},"quiet":{"lab":1700000000,"pve":9223372036854775807}}')
write('alert_settings', 'sending-off', '{"email":{"on":false},"webhook":{"on":false,"url":""},"quiet":{}}')

for name, texts in [('web-1-domain.xml', ['custom', 'web-1', 'web-1-copy', '/lab-pool/web disk.img', '/srv/web.img', 'cdrom,hd,network']),
                    ('test-domain.xml', ['default', 'test', 'test-2', '', '/x', '']),
                    ('libvirt-lab.xml', ['host-model', 'lab', 'lab-copy', '/a', '/b', 'fd'])]:
    xml = (here / 'corpus' / 'libvirt_xml' / name).read_bytes()
    write('libvirt_edits', 'edits-' + name, '\0'.join(texts).encode() + b'\0' + xml)
