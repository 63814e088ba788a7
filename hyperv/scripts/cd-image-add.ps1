# Where a CD image copied from this computer goes: the ISO folder of the storage folder $A.store,
# as a part file until all of it arrived.
Need-Store $A.store
if ($A.store -notmatch '^[A-Za-z]:\\') { Fail 'unsupported' "$($A.store) is a shared folder; Stallwick copies CD images only to a folder on one of the host's own drives" }
if (@((Media) | Where-Object { $_.store -eq $A.store -and $_.name -eq $A.name }).Count) { Fail 'refused' "$($A.name) is in $($A.store) already" }
$dir = @(Get-ChildItem -LiteralPath $A.store -Directory | Where-Object { $_.Name -in 'iso', 'isos' } | ForEach-Object FullName)
if ($dir.Count) { $dir = $dir[0] } else { $dir = (New-Item -ItemType Directory -Path (Join-Path $A.store 'ISO')).FullName }
$final = Join-Path $dir $A.name
if (Test-Path -LiteralPath $final) { Fail 'refused' "$final is there already" }
$vol = Get-Volume -DriveLetter $A.store[0] -ErrorAction SilentlyContinue
if ($vol -and $vol.SizeRemaining -lt $A.size + 1GB) { Fail 'refused' "drive $($A.store.Substring(0, 2)) has $([math]::Round($vol.SizeRemaining / 1GB, 1)) GB free; the image needs $([math]::Round($A.size / 1GB, 1)) GB and 1 GB is kept spare" }
$part = "$final.swpart"
Remove-Item -LiteralPath $part -Force -ErrorAction SilentlyContinue
Out-SW @{ part = $part; final = $final }
