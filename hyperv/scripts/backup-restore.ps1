# Brings the backup $A.id back as a new guest called $A.name with a new id, in a folder of its
# own in $A.storage (or the backup's own folder). A failed restore leaves no guest and no folder.
$b = Find-Backup $A.store $A.id
if (Get-VM -Name $A.name -ErrorAction SilentlyContinue) { Fail 'invalid' "there is already a guest called $($A.name)" }
if ($A.storage) { $to = $A.storage } else { $to = $A.store }
Need-Store $to
if ("$to" -notmatch '^[A-Za-z]:\\') { Fail 'unsupported' "$to is a shared folder; Stallwick restores only to a folder on one of the host's own drives" }
$dest = Join-Path $to $A.name
if (Test-Path -LiteralPath $dest) { Fail 'invalid' "there is a folder $dest already" }
$vmcx = @(Get-ChildItem -LiteralPath $b.dir -Filter *.vmcx -File -Recurse | Where-Object { $_.Directory.Name -eq 'Virtual Machines' })
if ($vmcx.Count -ne 1) { Fail 'refused' "the backup holds $($vmcx.Count) guest settings files, not one" }
$report = Compare-VM -Path $vmcx[0].FullName -Copy -GenerateNewId -VirtualMachinePath $dest -SnapshotFilePath $dest -SmartPagingFilePath $dest -VhdDestinationPath (Join-Path $dest 'Virtual Hard Disks')
foreach ($i in @($report.Incompatibilities)) {
    # 33012: the card's switch is not on this host; the card comes back unplugged.
    if ($i.MessageId -eq 33012) { $i.Source | Disconnect-VMNetworkAdapter }
    else { Fail 'refused' "the backup cannot be brought back on this host: $($i.Message)" }
}
$new = $null
try {
    $new = Import-VM -CompatibilityReport $report
    Rename-VM -VM $new -NewName $A.name
} catch {
    if ($new) { try { Remove-VM -VM $new -Force } catch { } }
    Remove-Item -LiteralPath $dest -Recurse -Force -ErrorAction SilentlyContinue
    throw
}
Out-SW @{ id = "$($new.VMId)".ToLower() }
