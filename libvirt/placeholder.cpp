// Remote-command toolkit and the libvirt provider.
