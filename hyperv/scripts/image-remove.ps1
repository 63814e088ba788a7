# Removes the disk image $A.path that Stallwick brought in, unless a guest uses it by now.
if ("$($A.path)" -notlike '*.vhdx') { Fail 'invalid' "$($A.path) is not a disk image Stallwick brought in" }
$kept = [bool]@(Get-VM | Get-VMHardDiskDrive | Where-Object { $_.Path -eq $A.path }).Count
if (-not $kept) { Remove-Item -LiteralPath $A.path -Force -ErrorAction SilentlyContinue }
Out-SW @{ kept = $kept }
