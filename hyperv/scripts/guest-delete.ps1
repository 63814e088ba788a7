# Deletes the stopped guest $A.id; with $A.disks its disk files go too. Its folder goes when
# nothing is left in it and it is none of the host's default folders.
$v = Get-SWVm $A.id
Need-Off $v 'be deleted'
$files = @()
if ($A.disks) {
    No-Checkpoints $v 'delete its disks with it'
    $files = @(Get-VMHardDiskDrive -VM $v | Where-Object { $_.Path } | ForEach-Object Path)
    foreach ($f in $files) { Only-Mine $v $f }
}
$dir = "$($v.Path)".TrimEnd('\')
Remove-VM -VM $v -Force
foreach ($f in $files) { Remove-Item -LiteralPath $f -Force }
$h = Get-VMHost
$defaults = @("$($h.VirtualMachinePath)".TrimEnd('\'), "$($h.VirtualHardDiskPath)".TrimEnd('\'))
if ($dir -and $defaults -notcontains $dir -and (Test-Path -LiteralPath $dir) -and -not @(Get-ChildItem -LiteralPath $dir -Recurse -File -Force -ErrorAction SilentlyContinue).Count) {
    Remove-Item -LiteralPath $dir -Recurse -Force
}
Out-SW @{ ok = $true }
