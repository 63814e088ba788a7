# Takes the guest $v back to its checkpoint $cp, keeping the guest's present notes (the
# checkpoint's copy of them holds the checkpoint's description).
$notes = "$($v.Notes)"
$memory = "$($cp.State)" -in 'Saved', 'Paused'
Restore-VMSnapshot -VMSnapshot $cp -Confirm:$false
if ($memory) {
    # A checkpoint with memory brings the guest back saved; wait until it no longer reads Off.
    $until = (Get-Date).AddSeconds(30)
    while ("$((Get-VM -Id $v.VMId).State)" -eq 'Off' -and (Get-Date) -lt $until) { Start-Sleep -Milliseconds 250 }
}
Set-VM -VM (Get-VM -Id $v.VMId) -Notes $notes
Out-SW @{ ok = $true }
