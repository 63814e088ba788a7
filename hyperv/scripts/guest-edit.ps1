# Changes the settings of the guest $A.id that the arguments hold, each step at once; the
# new name comes last.
$v = Get-SWVm $A.id
$rename = $A.name -and $A.name -ne $v.Name
if ($rename -and (Get-VM -Name $A.name -ErrorAction SilentlyContinue)) { Fail 'invalid' "there is already a guest called $($A.name)" }
if ($null -ne $A.cpus -and $A.cpus -ne $v.ProcessorCount) {
    Need-Off $v 'change its number of CPUs'
    Set-VMProcessor -VM $v -Count $A.cpus
}
if ($null -ne $A.memory -and $A.memory -ne $v.MemoryStartup) {
    if ($v.DynamicMemoryEnabled) {
        $m = @{ StartupBytes = $A.memory }
        if ($v.MemoryMaximum -lt $A.memory) { $m.MaximumBytes = $A.memory }
        if ($v.MemoryMinimum -gt $A.memory) { $m.MinimumBytes = $A.memory }
        Set-VMMemory -VM $v @m
    } else {
        Set-VMMemory -VM $v -StartupBytes $A.memory
    }
}
if ($null -ne $A.notes) { Set-VM -VM $v -Notes $A.notes }
if ($null -ne $A.autostart) { Set-VM -VM $v -AutomaticStartAction $(if ($A.autostart) { 'Start' } else { 'Nothing' }) }
$boot = @($A.boot | Where-Object { $_ })
if ($boot.Count) {
    if ($v.Generation -eq 2) {
        $devices = @(foreach ($w in $boot) { if ($w -match '^net\d{1,2}$') { Find-Card $v $w } else { Find-Drive $v $w } })
        Set-VMFirmware -VM $v -BootOrder $devices
    } else {
        $order = @()
        foreach ($w in $boot) {
            if (-not $BootTable.Contains("$w")) { Fail 'invalid' "$w is not something a Generation 1 guest starts from (cd, ide, network, floppy)" }
            $order += $BootTable["$w"]
        }
        # Hyper-V wants all four: the ones not named keep their order behind.
        foreach ($d in @((Get-VMBios -VM $v).StartupOrder)) { if ($order -notcontains "$d") { $order += "$d" } }
        Set-VMBios -VM $v -StartupOrder $order
    }
}
if ($rename) { Rename-VM -VM $v -NewName $A.name }
Out-SW @{ ok = $true }
