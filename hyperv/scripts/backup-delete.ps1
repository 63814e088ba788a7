# Deletes the backup $A.id of the folder $A.store, unless it is protected.
$b = Find-Backup $A.store $A.id
if ($b.meta.protected -eq $true) { Fail 'refused' "the backup $($A.id) is protected; take the protection off first" }
Remove-Item -LiteralPath $b.dir -Recurse -Force
Out-SW @{ ok = $true }
