#!/usr/bin/python3
# Records seeds of virsh_text, libvirt_xml and libvirt_edits from the real virsh test driver
# (virsh -c test:///default): the plain answers and the XML descriptions the provider asks
# for, also of guests, volumes, snapshots and networks made in the same run, and the libvirt
# tests' new-guest descriptions as libvirt keeps them once defined.
import pathlib, subprocess

here = pathlib.Path(__file__).resolve().parent.parent
root = here.parent
fixtures = root / 'libvirt/tests/fixtures'

def virsh(*commands):
    """The output of the commands run in one virsh, parted by its own echo lines."""
    line = ' ; '.join(' '.join(c) + ' ; echo @@part@@' for c in commands)
    run = subprocess.run(['virsh', '-c', 'test:///default', line], capture_output=True, env={'LC_ALL': 'C',
                         'PATH': '/usr/bin:/bin', 'HOME': '/nonexistent', 'XDG_CACHE_HOME': '/dev/null/x'})
    return run.stdout.split(b'@@part@@\n')[:len(commands)]

def write(target, name, data):
    folder = here / 'corpus' / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ('test-driver-' + name)).write_bytes(data)

setup = [['vol-create-as', 'default-pool', 'web.qcow2', '1G', '--format', 'qcow2'],
         ['vol-create-as', 'default-pool', 'db.raw', '512M'],
         ['snapshot-create-as', 'test', 'before-update', '--description', 'first'],
         ['snapshot-create-as', 'test', 'after-update'],
         ['net-define', str(here / 'seeds' / 'lab-network.xml')]]
texts = {
    'list-uuid-name': ['list', '--all', '--uuid', '--name'],
    'list-uuid': ['list', '--all', '--uuid'],
    'domstats-all': ['domstats', '--raw', '--state', '--cpu-total', '--balloon', '--vcpu', '--interface', '--block'],
    'domstats-block': ['domstats', '--raw', '--block', 'test'],
    'nodeinfo': ['nodeinfo'], 'nodememstats': ['nodememstats'], 'nodecpustats': ['nodecpustats'],
    'version': ['version'], 'dominfo': ['dominfo', 'test'], 'vol-list': ['vol-list', '--', 'default-pool'],
    'net-list-names': ['net-list', '--all', '--name'], 'net-list-active': ['net-list', '--name'],
    'pool-list': ['pool-list', '--all', '--name'], 'dommemstat': ['dommemstat', 'test'],
    'domblklist': ['domblklist', 'test', '--details'], 'domiflist': ['domiflist', 'test'],
    'snapshot-list': ['snapshot-list', 'test', '--name'], 'vcpuinfo': ['vcpuinfo', 'test'],
}
xmls = {
    'dumpxml-inactive': ['dumpxml', '--inactive', 'test'], 'dumpxml': ['dumpxml', 'test'],
    'net-default': ['net-dumpxml', 'default'], 'pool': ['pool-dumpxml', 'default-pool'],
    'volume-qcow2': ['vol-dumpxml', '--pool', 'default-pool', 'web.qcow2'],
    'volume-raw': ['vol-dumpxml', '--pool', 'default-pool', 'db.raw'],
    'snapshot': ['snapshot-dumpxml', 'test', 'after-update'], 'capabilities': ['capabilities'],
}
(here / 'seeds' / 'lab-network.xml').write_text(
    "<network><name>lab</name><bridge name='virbr9'/><forward mode='nat'/>"
    "<ip address='192.168.150.1' netmask='255.255.255.0'><dhcp><range start='192.168.150.2' "
    "end='192.168.150.254'/></dhcp></ip></network>\n")
names = list(texts) + list(xmls)
answers = virsh(*setup, *texts.values(), *xmls.values())[len(setup):]
for name, answer in zip(names, answers):
    write('virsh_text' if name in texts else 'libvirt_xml', name, answer)

# Each new-guest description defined and read back as libvirt keeps it, then edited.
defined = {}
for path in sorted(fixtures.glob('new-guest-*.xml')):
    name = subprocess.run(['sed', '-n', 's:.*<name>\\(.*\\)</name>.*:\\1:p', str(path)], capture_output=True,
                          text=True).stdout.split('\n')[0]
    kept = virsh(['define', str(path)], ['dumpxml', '--inactive', name])
    if len(kept) == 2 and kept[1].startswith(b'<domain'):
        defined[path.stem] = kept[1]
        write('libvirt_xml', path.stem, kept[1])
for xml_name in ('dumpxml-inactive', 'dumpxml'):
    defined[xml_name] = answers[names.index(xml_name)]
edits = [['host-passthrough', 'test', 'test-copy', '/guest/diskimage1', '/srv/test-copy.img', 'hd,cdrom'],
         ['host-model', 'test', 'test-2', '/x', '/y', 'network'],
         ['', 'nosuch', 'n', '', '', '']]
for name, xml in defined.items():
    for i, texts_of_edit in enumerate(edits):
        write('libvirt_edits', '%s-%d' % (name, i), b'\0'.join(t.encode() for t in texts_of_edit) + b'\0' + xml)
print('recorded', len(answers), 'answers and', len(defined), 'definitions')
