# Puts the CD image $A.iso in the first CD drive of the guest $A.id, or empties the drive when
# there is none; a guest without a drive is given one for an image.
$v = Get-SWVm $A.id
if ($A.iso -and @((Media) | ForEach-Object { $_.path }) -notcontains $A.iso) { Fail 'invalid' "$($A.iso) is not a CD image in a storage folder of this host" }
$dvd = Get-VMDvdDrive -VM $v | Select-Object -First 1
if (-not $dvd) {
    if (-not $A.iso) { Fail 'invalid' "$($v.Name) has no CD drive" }
    if ($v.Generation -ne 2) { Need-Off $v 'be given a CD drive' }
    Add-VMDvdDrive -VM $v -Path $A.iso
} else {
    Set-VMDvdDrive -VMDvdDrive $dvd -Path $A.iso
}
Out-SW @{ ok = $true }
