# Deletes the checkpoint $cp of the guest $v.
Remove-VMSnapshot -VMSnapshot $cp -Confirm:$false
Out-SW @{ ok = $true }
