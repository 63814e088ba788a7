# The editable hardware of the guest $A.id: disks, CD drives, cards and start order.
$v = Get-SWVm $A.id
$disks = @()
foreach ($d in @(Get-VMHardDiskDrive -VM $v)) {
    $store = ''
    $size = $null
    if ($d.Path) {
        $store = Split-Path -Path $d.Path -Parent
        try { $size = [int64](Get-VHD -Path $d.Path).Size } catch { }
    }
    $disks += @{ slot = (Slot $d); cd = $false; path = "$($d.Path)"; store = $store; size = $size }
}
foreach ($d in @(Get-VMDvdDrive -VM $v)) {
    $disks += @{ slot = (Slot $d); cd = $true; path = "$($d.Path)"; store = ''; size = $null }
}
$adapters = @(Get-VMNetworkAdapter -VM $v)
$cards = @()
for ($i = 0; $i -lt $adapters.Count; $i++) {
    $n = $adapters[$i]
    $cards += @{ slot = "net$i"; switch = "$($n.SwitchName)"; mac = "$($n.MacAddress)"; legacy = ($n.IsLegacy -eq $true) }
}
$boot = @()
if ($v.Generation -eq 2) {
    foreach ($b in @((Get-VMFirmware -VM $v).BootOrder)) {
        if ("$($b.BootType)" -eq 'Drive' -and $b.Device) {
            $boot += (Slot $b.Device)
        } elseif ("$($b.BootType)" -eq 'Network' -and $b.Device) {
            for ($i = 0; $i -lt $adapters.Count; $i++) {
                if ($adapters[$i].Id -eq $b.Device.Id) { $boot += "net$i" }
            }
        }
    }
    $choices = @($disks | ForEach-Object { $_.slot }) + @($cards | ForEach-Object { $_.slot })
} else {
    foreach ($s in @((Get-VMBios -VM $v).StartupOrder)) {
        foreach ($w in $BootTable.Keys) {
            if ($BootTable[$w] -eq "$s") { $boot += $w }
        }
    }
    $choices = @($BootTable.Keys)
}
Out-SW @{
    name = $v.Name
    notes = "$($v.Notes)"
    cpus = $v.ProcessorCount
    memory = [int64]$v.MemoryStartup
    autostart = ("$($v.AutomaticStartAction)" -ne 'Nothing')
    generation = $v.Generation
    disks = $disks
    cards = $cards
    boot = $boot
    choices = $choices
}
