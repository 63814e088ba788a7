# The checkpoints of the guest $A.id.
$v = Get-SWVm $A.id
$items = @(Get-VMSnapshot -VM $v | ForEach-Object {
    @{
        name = $_.Name
        id = "$($_.Id)"
        time = (T $_.CreationTime)
        parent = "$($_.ParentSnapshotName)"
        notes = "$($_.Notes)"
        type = "$($_.SnapshotType)"
        state = "$($_.State)"
    }
})
Out-SW @{ items = $items }
