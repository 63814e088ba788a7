# Takes the network card in the slot $A.slot out of the guest $A.id.
$v = Get-SWVm $A.id
$n = Find-Card $v $A.slot
Remove-VMNetworkAdapter -VMNetworkAdapter $n
Out-SW @{ ok = $true }
