# The finished backups of every storage folder, or of $A.store alone. A folder that cannot be
# read keeps the entries read before the trouble and is named under unread.
if ($A.store) { Need-Store $A.store; $dirs = @($A.store) } else { $dirs = Stores }
$items = @()
$unread = @()
foreach ($s in $dirs) {
    $root = Join-Path $s 'Stallwick Backups'
    if (-not (Test-Path -LiteralPath $root -PathType Container)) { continue }
    try {
        foreach ($d in @(Get-ChildItem -LiteralPath $root -Directory | Where-Object { $_.Name -notlike '*.swpart' })) {
            $file = Join-Path $d.FullName 'stallwick-backup.json'
            if (-not (Test-Path -LiteralPath $file -PathType Leaf)) { continue }
            $m = [IO.File]::ReadAllText($file) | ConvertFrom-Json
            $size = [int64]0
            foreach ($f in @($m.files)) { if ($f) { $size += [int64]$f.size } }
            $items += @{
                store = $s
                id = $d.Name
                guest_id = "$($m.guest_id)"
                guest_name = "$($m.guest_name)"
                time = $m.time
                notes = "$($m.notes)"
                protected = ($m.protected -eq $true)
                verified = "$($m.verified)"
                size = $size
            }
        }
    } catch {
        $unread += @{ store = $s; problem = "$($_.Exception.Message)" }
    }
}
Out-SW @{ host = $env:COMPUTERNAME; items = $items; unread = $unread }
