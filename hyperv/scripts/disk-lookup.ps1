# The file of the disk in slot $A.slot of the stopped guest $A.id, and its length, for a copy
# off the host.
$v = Get-SWVm $A.id
Need-Off $v 'have its disks copied'
No-Checkpoints $v 'copy its disks'
$d = @(Get-VMHardDiskDrive -VM $v | Where-Object { (Slot $_) -eq $A.slot })
if ($d.Count -ne 1 -or -not $d[0].Path) { Fail 'notfound' "$($v.Name) has no disk $($A.slot)" }
Out-SW @{ path = $d[0].Path; size = [int64](Get-Item -LiteralPath $d[0].Path).Length }
