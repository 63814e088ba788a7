# Protects the backup $A.id of the folder $A.store from deletion ($A.protect), or lifts that.
$b = Find-Backup $A.store $A.id
$b.meta.protected = ($A.protect -eq $true)
Save-Meta $b
Out-SW @{ ok = $true }
