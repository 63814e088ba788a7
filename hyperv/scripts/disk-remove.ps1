# Takes the drive in the slot $A.slot off the guest $A.id; with $A.delete a disk's file goes too.
$v = Get-SWVm $A.id
$d = Find-Drive $v $A.slot
if (@(Get-VMDvdDrive -VM $v | Where-Object { (Slot $_) -eq $A.slot }).Count) {
    Remove-VMDvdDrive -VMDvdDrive $d
} else {
    $file = "$($d.Path)"
    if ($A.delete) {
        No-Checkpoints $v 'delete a disk file'
        if ($file) { Only-Mine $v $file }
    }
    Remove-VMHardDiskDrive -VMHardDiskDrive $d
    if ($A.delete -and $file) { Remove-Item -LiteralPath $file -Force }
}
Out-SW @{ ok = $true }
