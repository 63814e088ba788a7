# Makes the disk in the slot $A.slot of the guest $A.id $A.size bytes big; never smaller.
$v = Get-SWVm $A.id
$d = Find-Drive $v $A.slot
if (@(Get-VMDvdDrive -VM $v | Where-Object { (Slot $_) -eq $A.slot }).Count) { Fail 'invalid' "$($A.slot) is a CD drive" }
No-Checkpoints $v 'make a disk bigger'
$now = [int64](Get-VHD -Path $d.Path).Size
if ($A.size -lt $now) { Fail 'invalid' 'a disk is only ever made bigger, never smaller' }
if ($A.size -gt $now) { Resize-VHD -Path $d.Path -SizeBytes $A.size }
Out-SW @{ ok = $true }
