# The settings of the guest $A.id as names and texts, for display.
$v = Get-SWVm $A.id
$pairs = @()
foreach ($k in 'Name', 'VMId', 'Generation', 'Version', 'State', 'Status', 'ProcessorCount', 'MemoryStartup',
    'DynamicMemoryEnabled', 'MemoryMinimum', 'MemoryMaximum', 'AutomaticStartAction', 'AutomaticStopAction',
    'CheckpointType', 'Path', 'ConfigurationLocation', 'SnapshotFileLocation', 'SmartPagingFilePath',
    'IntegrationServicesVersion', 'Notes') {
    $pairs += @{ k = $k; v = "$($v.$k)" }
}
if ($v.Generation -eq 2) {
    $fw = Get-VMFirmware -VM $v
    foreach ($k in 'SecureBoot', 'SecureBootTemplate') { $pairs += @{ k = $k; v = "$($fw.$k)" } }
}
foreach ($d in @(Get-VMHardDiskDrive -VM $v)) {
    $pairs += @{ k = "Disk $($d.ControllerType) $($d.ControllerNumber):$($d.ControllerLocation)"; v = "$($d.Path)" }
}
foreach ($d in @(Get-VMDvdDrive -VM $v)) {
    $pairs += @{ k = "DVD $($d.ControllerType) $($d.ControllerNumber):$($d.ControllerLocation)"; v = "$($d.Path)" }
}
$cards = @(Get-VMNetworkAdapter -VM $v)
for ($i = 0; $i -lt $cards.Count; $i++) {
    $pairs += @{ k = "Network $i"; v = "$($cards[$i].SwitchName) $($cards[$i].MacAddress)" }
}
Out-SW @{ settings = $pairs }
