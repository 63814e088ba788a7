# The guest $A.id and its one checkpoint called $A.name, as $v and $cp.
$v = Get-SWVm $A.id
$found = @(Get-VMSnapshot -VM $v | Where-Object { $_.Name -eq $A.name })
if ($found.Count -eq 0) { Fail 'notfound' "$($v.Name) has no checkpoint called $($A.name)" }
if ($found.Count -gt 1) { Fail 'invalid' "$($v.Name) has $($found.Count) checkpoints called $($A.name); rename one in Hyper-V Manager first" }
$cp = $found[0]
