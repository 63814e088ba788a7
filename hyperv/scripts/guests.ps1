# Every guest, or the one whose id is $A.id.
if ($A.id) { $vms = @(Get-SWVm $A.id) } else { $vms = @(Get-VM) }
$items = @(foreach ($v in $vms) {
    # A disk whose file cannot be read adds nothing.
    $disk = [int64]0
    foreach ($d in @(Get-VMHardDiskDrive -VM $v)) {
        if ($d.Path) {
            try { $disk += [int64](Get-VHD -Path $d.Path).Size } catch { }
        }
    }
    if ($v.DynamicMemoryEnabled) { $max = [int64]$v.MemoryMaximum } else { $max = [int64]$v.MemoryStartup }
    @{
        id = "$($v.VMId)"
        name = $v.Name
        state = "$($v.State)"
        status = "$($v.Status)"
        cpus = $v.ProcessorCount
        cpu = $v.CPUUsage
        mem = [int64]$v.MemoryAssigned
        mem_max = $max
        disk = $disk
        uptime = [int64][Math]::Floor($v.Uptime.TotalSeconds)
        notes = "$($v.Notes)"
        replication = "$($v.ReplicationState)"
    }
})
Out-SW @{ host = $env:COMPUTERNAME; host_cpus = [Environment]::ProcessorCount; guests = $items }
