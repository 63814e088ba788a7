# Backs up the guest $A.id into the storage folder $A.store: Export-VM into a part folder, a
# manifest of every file with its size and SHA-256, then the part folder takes the backup's name.
$v = Get-SWVm $A.id
Need-Store $A.store
if ("$($A.store)" -notmatch '^[A-Za-z]:\\') { Fail 'unsupported' "$($A.store) is a shared folder; Stallwick backs up only to a folder on one of the host's own drives" }
$root = Join-Path $A.store 'Stallwick Backups'
if (-not (Test-Path -LiteralPath $root -PathType Container)) { New-Item -ItemType Directory -Path $root | Out-Null }
$began = Get-Date
$name = ($v.Name -replace '[^A-Za-z0-9_-]', '_') + '-' + $began.ToString('yyyyMMdd-HHmmss')
$dest = Join-Path $root $name
if (Test-Path -LiteralPath $dest) { Fail 'refused' "there is a backup $name already; try again in a second" }
$need = [int64]$v.MemoryAssigned
foreach ($d in @(Get-VMHardDiskDrive -VM $v)) {
    if ($d.Path) { $need += [int64](Get-Item -LiteralPath $d.Path).Length }
}
$vol = Get-Volume -DriveLetter $A.store.Substring(0, 1) -ErrorAction SilentlyContinue
if ($vol -and $vol.SizeRemaining -lt $need + 1GB) { Fail 'refused' "drive $($A.store.Substring(0, 2)) has $([math]::Round($vol.SizeRemaining / 1GB, 1)) GB free; the backup needs up to $([math]::Round($need / 1GB, 1)) GB and 1 GB is kept spare" }
$part = "$dest.swpart"
if (Test-Path -LiteralPath $part) { Remove-Item -LiteralPath $part -Recurse -Force }
if ("$($v.State)" -in 'Running', 'Paused') { $mode = "$($A.mode)" } else { $mode = 'stopped' }
New-Item -ItemType Directory -Path $part | Out-Null
try {
    $again = $false
    try {
        if ($mode -eq 'suspend') { Save-VM -VM $v; $again = $true }
        elseif ($mode -eq 'stop') { Need-Shutdown $v; Stop-VM -VM $v; $again = $true }
        Export-VM -VM $v -Path $part
    } finally {
        # A guest saved or shut down for the backup runs again, also when the export failed.
        if ($again) { Start-VM -VM (Get-VM -Id $v.VMId) }
    }
    $files = @(Get-ChildItem -LiteralPath $part -File -Recurse | ForEach-Object {
        [ordered]@{
            path = $_.FullName.Substring($part.Length + 1)
            size = [int64]$_.Length
            sha256 = (Get-FileHash -LiteralPath $_.FullName -Algorithm SHA256).Hash
        }
    })
    $meta = [ordered]@{
        version = 1
        guest_id = "$($v.VMId)".ToLower()
        guest_name = $v.Name
        time = (T $began)
        notes = "$($A.notes)"
        mode = $mode
        protected = $false
        verified = $null
        verified_time = $null
        files = $files
    }
    [IO.File]::WriteAllText((Join-Path $part 'stallwick-backup.json'), (ConvertTo-Json -InputObject $meta -Depth 6))
    Rename-Item -LiteralPath $part -NewName $name
} catch {
    Remove-Item -LiteralPath $part -Recurse -Force -ErrorAction SilentlyContinue
    throw
}
Out-SW @{ id = $name }
