# Takes the checkpoint $A.name of the guest $A.id. Hyper-V keeps no description with a
# checkpoint, so the description rides in the guest's notes while it is taken; the guest's own
# notes and checkpoint type are put back whatever happens.
$v = Get-SWVm $A.id
if (@(Get-VMSnapshot -VM $v | Where-Object { $_.Name -eq $A.name }).Count) { Fail 'invalid' "$($v.Name) already has a checkpoint called $($A.name)" }
$type = "$($v.CheckpointType)"
$notes = "$($v.Notes)"
if ($A.memory) { $want = 'Standard' } else { $want = 'ProductionOnly' }
$changed = $want -ne $type
if ($changed) { Set-VM -VM $v -CheckpointType $want }
try {
    try {
        Set-VM -VM $v -Notes $A.notes
        Checkpoint-VM -VM $v -SnapshotName $A.name
    } catch {
        if (-not $A.memory -and "$($v.State)" -eq 'Running') {
            Fail 'refused' "$($_.Exception.Message.Trim()) A checkpoint without the running memory needs the guest's own backup service (Hyper-V integration services) running inside it; tick to include the memory instead, or shut the guest down first"
        }
        throw
    }
} finally {
    Set-VM -VM $v -Notes $notes
    if ($changed) { Set-VM -VM $v -CheckpointType $type }
}
Out-SW @{ ok = $true }
