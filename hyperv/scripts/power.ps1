# Starts, shuts down, turns off, restarts, resets, suspends or resumes the guest $A.id.
$v = Get-SWVm $A.id
switch ("$($A.action)") {
    'start' { Start-VM -VM $v }
    # A clean shut down or restart needs the guest's shutdown service; without it Hyper-V
    # would pull the plug.
    'shutdown' { Need-Shutdown $v; Stop-VM -VM $v }
    'stop' { Stop-VM -VM $v -TurnOff -Force }
    'reboot' { Need-Shutdown $v; Restart-VM -VM $v -Type Reboot -Force }
    'reset' { Restart-VM -VM $v -Force }
    'suspend' { Suspend-VM -VM $v }
    'resume' { if ("$($v.State)" -eq 'Saved') { Start-VM -VM $v } else { Resume-VM -VM $v } }
    default { Fail 'invalid' "no such power action: $($A.action)" }
}
Out-SW @{ state = "$((Get-VM -Id $v.VMId).State)" }
