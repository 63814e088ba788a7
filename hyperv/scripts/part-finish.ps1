# A file copied to the host: the part file takes its final name once all of it arrived
# ($A.keep), or is removed.
if ("$($A.part)" -notlike '*.swpart' -or "$($A.part)" -ne "$($A.final).swpart") { Fail 'invalid' "not a part file of Stallwick's" }
if (-not $A.keep) {
    Remove-Item -LiteralPath $A.part -Force -ErrorAction SilentlyContinue
    Out-SW @{ ok = $true }
} else {
    $f = Get-Item -LiteralPath $A.part -ErrorAction SilentlyContinue
    $got = if ($f) { $f.Length } else { 0 }
    if ($got -ne $A.size) {
        Remove-Item -LiteralPath $A.part -Force -ErrorAction SilentlyContinue
        Fail 'refused' "only $got of $($A.size) bytes arrived; the part copied was removed"
    }
    try {
        Rename-Item -LiteralPath $A.part -NewName (Split-Path -Path $A.final -Leaf)
    } catch {
        # A file that took the final name meanwhile stays; the part file goes.
        $failure = $_
        Remove-Item -LiteralPath $A.part -Force -ErrorAction SilentlyContinue
        throw $failure
    }
    Out-SW @{ path = $A.final }
}
