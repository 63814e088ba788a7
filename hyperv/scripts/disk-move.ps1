# Moves the file of the disk in the slot $A.slot of the guest $A.id into the storage folder $A.store.
$v = Get-SWVm $A.id
$d = Find-Drive $v $A.slot
if (@(Get-VMDvdDrive -VM $v | Where-Object { (Slot $_) -eq $A.slot }).Count) { Fail 'invalid' "$($A.slot) is a CD drive" }
Need-Store $A.store
No-Checkpoints $v 'move a disk'
if ((Split-Path -Path $d.Path -Parent) -eq $A.store) { Fail 'invalid' "that disk is in $($A.store) already" }
$to = Join-Path $A.store (Split-Path -Path $d.Path -Leaf)
if (Test-Path -LiteralPath $to) { Fail 'invalid' "there is a file $to already" }
Move-VMStorage -VM $v -VHDs @(@{ SourceFilePath = $d.Path; DestinationFilePath = $to })
Out-SW @{ path = $to }
