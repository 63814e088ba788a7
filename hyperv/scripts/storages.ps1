# The storage folders with the size and free space of their drives.
$dirs = Stores
$items = @(for ($i = 0; $i -lt $dirs.Count; $i++) {
    $p = $dirs[$i]
    $vol = $null
    if ($p -match '^([A-Za-z]):') { $vol = Get-Volume -DriveLetter $Matches[1] -ErrorAction SilentlyContinue }
    @{
        path = $p
        exists = [bool](Test-Path -LiteralPath $p)
        fs = "$($vol.FileSystemType)"
        size = $(if ($vol) { [int64]$vol.Size } else { $null })
        free = $(if ($vol) { [int64]$vol.SizeRemaining } else { $null })
        default = ($i -eq 0)
    }
})
Out-SW @{ host = $env:COMPUTERNAME; items = $items }
