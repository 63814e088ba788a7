# Copies the stopped guest $A.id as the new guest $A.name with files of its own, through an
# export into a temporary folder beside its first disk.
$v = Get-SWVm $A.id
Need-Off $v 'be copied'
if (Get-VM -Name $A.name -ErrorAction SilentlyContinue) { Fail 'invalid' "there is already a guest called $($A.name)" }
$first = @(Get-VMHardDiskDrive -VM $v | Where-Object { $_.Path }) | Select-Object -First 1
$store = if ($first) { Split-Path -Path $first.Path -Parent } else { (Stores)[0] }
$dest = Join-Path $store $A.name
if (Test-Path -LiteralPath $dest) { Fail 'invalid' "there is a folder $dest already" }
$temp = Join-Path $store ('swcopy-' + [guid]::NewGuid().ToString('N'))
$copy = $null
try {
    try {
        Export-VM -VM $v -Path $temp
        $vmcx = Get-ChildItem -LiteralPath $temp -Recurse -File -Filter *.vmcx | Select-Object -First 1
        if (-not $vmcx) { Fail 'refused' 'the export made no settings file' }
        $copy = Import-VM -Path $vmcx.FullName -Copy -GenerateNewId -VirtualMachinePath $dest -VhdDestinationPath $dest -SnapshotFilePath $dest -SmartPagingFilePath $dest
        Rename-VM -VM $copy -NewName $A.name
        Get-VMNetworkAdapter -VM $copy | Where-Object { -not $_.DynamicMacAddressEnabled } | Set-VMNetworkAdapter -DynamicMacAddress
    } catch {
        $failure = $_
        if ($copy) { Remove-VM -VM $copy -Force -ErrorAction SilentlyContinue }
        if (Test-Path -LiteralPath $dest) { Remove-Item -LiteralPath $dest -Recurse -Force -ErrorAction SilentlyContinue }
        throw $failure
    }
} finally {
    if (Test-Path -LiteralPath $temp) { Remove-Item -LiteralPath $temp -Recurse -Force -ErrorAction SilentlyContinue }
}
Out-SW @{ id = "$($copy.VMId)" }
