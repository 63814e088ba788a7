# Where the disk image $A.name of $A.size bytes sent into the storage folder $A.store goes: its
# final path and the part file sftp writes beside it.
Need-Store $A.store
if ("$($A.store)" -notmatch '^[A-Za-z]:\\') { Fail 'unsupported' "$($A.store) is a shared folder; Stallwick copies disks only to a folder on one of the host's own drives" }
$final = Join-Path $A.store $A.name
if (Test-Path -LiteralPath $final) { Fail 'refused' "there is a file $final already" }
$vol = Get-Volume -DriveLetter $A.store.Substring(0, 1) -ErrorAction SilentlyContinue
if ($vol -and $vol.SizeRemaining -lt [int64]$A.size + 1GB) { Fail 'refused' "drive $($A.store.Substring(0, 2)) has $([math]::Round($vol.SizeRemaining / 1GB, 1)) GB free; the disk needs $([math]::Round($A.size / 1GB, 1)) GB and 1 GB is kept spare" }
# What an earlier copy that failed may have left.
Remove-Item -LiteralPath "$final.swpart" -Force -ErrorAction SilentlyContinue
Out-SW @{ part = "$final.swpart"; final = $final }
