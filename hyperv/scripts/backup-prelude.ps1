
function Find-Backup($store, $id) {
    Need-Store $store
    if ("$id" -notmatch '^[A-Za-z0-9_-][A-Za-z0-9._-]{0,150}$') { Fail 'invalid' "$id is not a backup name of Stallwick's" }
    $dir = Join-Path (Join-Path $store 'Stallwick Backups') $id
    $file = Join-Path $dir 'stallwick-backup.json'
    if (-not (Test-Path -LiteralPath $file -PathType Leaf)) { Fail 'notfound' "there is no backup $id in $store" }
    @{ dir = $dir; file = $file; meta = ([IO.File]::ReadAllText($file) | ConvertFrom-Json) }
}
function Save-Meta($b) { [IO.File]::WriteAllText($b.file, (ConvertTo-Json -InputObject $b.meta -Depth 6)) }
