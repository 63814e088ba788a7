# Makes the guest $A.name with its main folder $A.store; after a failure on the way, what the
# script made is removed again (the guest, its new disk files, its folder when it holds no file).
if (Get-VM -Name $A.name -ErrorAction SilentlyContinue) { Fail 'invalid' "there is already a guest called $($A.name)" }
Need-Store $A.store
if ($A.switch -and -not @(Get-VMSwitch | Where-Object { $_.Name -eq $A.switch }).Count) { Fail 'invalid' "$($A.switch) is not a virtual switch of this host" }
if ($A.iso -and @((Media) | ForEach-Object { $_.path }) -notcontains $A.iso) { Fail 'invalid' "$($A.iso) is not a CD image in a storage folder of this host" }
$images = @($A.disks | Where-Object { $_ })
$used = @(Get-VM | Get-VMHardDiskDrive | ForEach-Object Path)
foreach ($f in $images) {
    if ((Split-Path -Path $f -Parent) -ne $A.store -or -not (Test-Path -LiteralPath $f -PathType Leaf)) { Fail 'invalid' "$f is not a disk image in $($A.store)" }
    if ($used -contains $f) { Fail 'refused' "$f is a disk of a guest already" }
}
if ($images.Count) {
    $vhd = $images[0]
} else {
    $vhd = Join-Path $A.store "$($A.name).vhdx"
    if (Test-Path -LiteralPath $vhd) { Fail 'invalid' "there is a file $vhd already" }
}
$own = Join-Path $A.store $A.name
if (Test-Path -LiteralPath $own) { Fail 'invalid' "there is a folder $own already" }
$made = $null
$madeVhd = $false
$extra = @()
try {
    if (-not $images.Count) {
        New-VHD -Path $vhd -SizeBytes $A.size -Dynamic | Out-Null
        $madeVhd = $true
    }
    $p = @{ Name = $A.name; Generation = $A.gen; MemoryStartupBytes = $A.memory; VHDPath = $vhd; Path = $A.store }
    if ($A.switch) { $p.SwitchName = $A.switch }
    $made = New-VM @p
    # Hyper-V gives a new guest a card; without a switch it is to have none.
    if (-not $A.switch) { Get-VMNetworkAdapter -VM $made | Remove-VMNetworkAdapter }
    foreach ($f in @($images | Select-Object -Skip 1)) { Add-VMHardDiskDrive -VM $made -Path $f }
    foreach ($s in @($A.more_switches | Where-Object { $_ })) { Add-VMNetworkAdapter -VM $made -SwitchName $s }
    foreach ($d in @($A.more_disks)) {
        Need-Store $d.store
        $k = 2
        while (Test-Path -LiteralPath (Join-Path $d.store "$($A.name)-disk$k.vhdx")) { $k++ }
        $file = Join-Path $d.store "$($A.name)-disk$k.vhdx"
        New-VHD -Path $file -SizeBytes $d.size -Dynamic | Out-Null
        $extra += $file
        Add-VMHardDiskDrive -VM $made -Path $file
    }
    Set-VM -VM $made -ProcessorCount $A.cpus -AutomaticStartAction $(if ($A.autostart) { 'Start' } else { 'Nothing' }) -Notes $A.notes
    if ($A.gen -eq 2) {
        if ($images.Count) {
            # A disk prepared elsewhere starts as it did there.
            Set-VMFirmware -VM $made -EnableSecureBoot Off -FirstBootDevice (Get-VMHardDiskDrive -VM $made | Select-Object -First 1)
        } elseif ($A.os -eq 'windows') {
            Set-VMFirmware -VM $made -EnableSecureBoot On -SecureBootTemplate MicrosoftWindows
        } elseif ($A.os -eq 'linux') {
            Set-VMFirmware -VM $made -EnableSecureBoot On -SecureBootTemplate MicrosoftUEFICertificateAuthority
        } else {
            Set-VMFirmware -VM $made -EnableSecureBoot Off
        }
        if ($A.os -eq 'windows') {
            Set-VMKeyProtector -VM $made -NewLocalKeyProtector
            Enable-VMTPM -VM $made
        }
        if ($A.iso) {
            $dvd = Add-VMDvdDrive -VM $made -Path $A.iso -Passthru
            Set-VMFirmware -VM $made -FirstBootDevice $dvd
        }
    } elseif ($A.iso) {
        $dvd = Get-VMDvdDrive -VM $made | Select-Object -First 1
        if ($dvd) { Set-VMDvdDrive -VMDvdDrive $dvd -Path $A.iso } else { Add-VMDvdDrive -VM $made -Path $A.iso }
        Set-VMBios -VM $made -StartupOrder @('CD', 'IDE', 'LegacyNetworkAdapter', 'Floppy')
    }
} catch {
    $failure = $_
    if ($made) { Remove-VM -VM $made -Force -ErrorAction SilentlyContinue }
    if ($madeVhd) { Remove-Item -LiteralPath $vhd -Force -ErrorAction SilentlyContinue }
    foreach ($f in $extra) { Remove-Item -LiteralPath $f -Force -ErrorAction SilentlyContinue }
    if ((Test-Path -LiteralPath $own) -and -not @(Get-ChildItem -LiteralPath $own -Recurse -File -Force -ErrorAction SilentlyContinue).Count) {
        Remove-Item -LiteralPath $own -Recurse -Force -ErrorAction SilentlyContinue
    }
    throw $failure
}
if ($A.start) { Start-VM -VM $made }
Out-SW @{ id = "$($made.VMId)" }
