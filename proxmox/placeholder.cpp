// Proxmox VE and Backup Server provider.
