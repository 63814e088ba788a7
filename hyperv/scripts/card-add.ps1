# Adds a network card joined to the virtual switch $A.switch to the guest $A.id.
$v = Get-SWVm $A.id
if (-not @(Get-VMSwitch | Where-Object { $_.Name -eq $A.switch }).Count) { Fail 'invalid' "$($A.switch) is not a virtual switch of this host" }
Add-VMNetworkAdapter -VM $v -SwitchName $A.switch
Out-SW @{ ok = $true }
