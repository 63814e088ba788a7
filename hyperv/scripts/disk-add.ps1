# Adds a new empty disk of $A.size bytes, a file in the storage folder $A.store, to the guest
# $A.id on its SCSI controller.
$v = Get-SWVm $A.id
Need-Store $A.store
$k = 2
while (Test-Path -LiteralPath (Join-Path $A.store "$($v.Name)-disk$k.vhdx")) { $k++ }
$file = Join-Path $A.store "$($v.Name)-disk$k.vhdx"
if (-not @(Get-VMScsiController -VM $v).Count) {
    Need-Off $v 'be given its first SCSI controller'
    Add-VMScsiController -VM $v
}
New-VHD -Path $file -SizeBytes $A.size -Dynamic | Out-Null
try {
    Add-VMHardDiskDrive -VM $v -ControllerType SCSI -Path $file
} catch {
    $failure = $_
    Remove-Item -LiteralPath $file -Force -ErrorAction SilentlyContinue
    throw $failure
}
Out-SW @{ path = $file }
