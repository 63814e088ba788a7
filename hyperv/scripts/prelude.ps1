
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$WarningPreference = 'SilentlyContinue'
$InformationPreference = 'SilentlyContinue'
function Out-SW($o) { [Console]::Out.Write('SWJSON:' + (ConvertTo-Json -InputObject $o -Depth 8 -Compress) + "`n") }
function Fail($kind, $text) { throw "SW[$kind] $text" }
function T($d) { if ($d) { [DateTimeOffset]::new($d.ToUniversalTime()).ToUnixTimeSeconds() } else { $null } }
function Get-SWVm($id) {
    $v = Get-VM -Id $id -ErrorAction SilentlyContinue
    if (-not $v) { Fail 'notfound' "there is no guest with id $id on this host" }
    $v
}
# A drive's slot as Stallwick names it: scsi0-1, ide1-0.
function Slot($d) { "$("$($d.ControllerType)".ToLower())$($d.ControllerNumber)-$($d.ControllerLocation)" }
function Find-Drive($v, $slot) {
    $all = @(Get-VMHardDiskDrive -VM $v) + @(Get-VMDvdDrive -VM $v)
    $d = @($all | Where-Object { (Slot $_) -eq $slot })
    if ($d.Count -ne 1) { Fail 'notfound' "$($v.Name) has no disk or CD drive $slot" }
    $d[0]
}
function Find-Card($v, $slot) {
    $cards = @(Get-VMNetworkAdapter -VM $v)
    if ($slot -notmatch '^net(\d{1,2})$' -or [int]$Matches[1] -ge $cards.Count) { Fail 'notfound' "$($v.Name) has no network card $slot" }
    $cards[[int]$Matches[1]]
}
# The folders guests' disks are kept in: the host's own default first,
# then each folder a guest has a disk in.
function Stores {
    $dirs = @((Get-VMHost).VirtualHardDiskPath.TrimEnd('\'))
    foreach ($d in @(Get-VM | Get-VMHardDiskDrive)) {
        if ($d.Path) {
            $p = Split-Path -Path $d.Path -Parent
            if ($dirs -notcontains $p) { $dirs += $p }
        }
    }
    , $dirs
}
function Need-Store($s) {
    if ((Stores) -notcontains $s) { Fail 'invalid' "$s is not a storage folder of this host" }
}
# CD images: in a storage folder, or in a folder called ISO or ISOs inside one.
function Media {
    $out = @()
    foreach ($s in (Stores)) {
        $places = @($s) + @(Get-ChildItem -LiteralPath $s -Directory -ErrorAction SilentlyContinue | Where-Object { $_.Name -in 'iso', 'isos' } | ForEach-Object FullName)
        foreach ($p in $places) {
            $out += @(Get-ChildItem -LiteralPath $p -File -Filter *.iso -ErrorAction SilentlyContinue | ForEach-Object { @{ path = $_.FullName; store = $s; name = $_.Name; size = $_.Length } })
        }
    }
    , $out
}
# A clean shut down needs the guest's own shutdown service (part of Hyper-V's integration services).
function Need-Shutdown($v) {
    $ic = Get-VMIntegrationService -VM $v | Where-Object { $_.Id -like '*\9F8233AC-BE49-4C79-8EE3-E7E1985B2077' }
    if ("$($v.State)" -ne 'Running') { Fail 'refused' "$($v.Name) is not running" }
    if (-not $ic -or -not $ic.Enabled -or "$($ic.PrimaryOperationalStatus)" -ne 'Ok') {
        Fail 'refused' "$($v.Name) is not answering Hyper-V's shutdown service (its integration services are missing or not running), so it cannot be asked to shut down. Use Stop to turn it off"
    }
}
function Need-Off($v, $what) {
    if ("$($v.State)" -ne 'Off') { Fail 'refused' "$($v.Name) must be stopped (turned off, not saved or paused) to $what" }
}
function No-Checkpoints($v, $what) {
    if (@(Get-VMSnapshot -VM $v).Count) { Fail 'refused' "$($v.Name) has checkpoints, so its disks are chains of files; delete its checkpoints first to $what" }
}
# A disk file no other guest uses.
function Only-Mine($v, $path) {
    $others = @(Get-VM | Where-Object { $_.VMId -ne $v.VMId } | Get-VMHardDiskDrive | ForEach-Object Path)
    if ($others -contains $path) { Fail 'refused' "$path is a disk of another guest as well" }
}
