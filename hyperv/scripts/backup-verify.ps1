# Checks each file the manifest of the backup $A.id lists, by size and then SHA-256, and
# records the outcome in the manifest, also when the check fails.
$b = Find-Backup $A.store $A.id
$bad = @()
$files = @($b.meta.files | Where-Object { $_ })
if ($files.Count -eq 0) { $bad += 'it lists no files' }
foreach ($f in $files) {
    $p = Join-Path $b.dir $f.path
    if (-not (Test-Path -LiteralPath $p -PathType Leaf)) { $bad += "$($f.path) is missing"; continue }
    if ((Get-Item -LiteralPath $p).Length -ne [int64]$f.size -or (Get-FileHash -LiteralPath $p -Algorithm SHA256).Hash -ne $f.sha256) {
        $bad += "$($f.path) has changed"
    }
}
$b.meta.verified = $(if ($bad.Count) { 'failed' } else { 'ok' })
$b.meta.verified_time = [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()
Save-Meta $b
if ($bad.Count) { Fail 'refused' "the backup is damaged: $($bad -join '; ')" }
Out-SW @{ ok = $true }
