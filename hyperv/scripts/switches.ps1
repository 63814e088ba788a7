# The virtual switches guests' cards can join.
$items = @(Get-VMSwitch | ForEach-Object {
    @{ name = $_.Name; type = "$($_.SwitchType)"; adapter = "$($_.NetAdapterInterfaceDescription)" }
})
Out-SW @{ host = $env:COMPUTERNAME; items = $items }
