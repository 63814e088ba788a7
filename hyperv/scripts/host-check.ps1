# Is this a Hyper-V host Stallwick can work with: its system, the Hyper-V module, the
# management service, and who we are signed in as.
$os = Get-CimInstance Win32_OperatingSystem
$module = Get-Module -ListAvailable Hyper-V | Select-Object -First 1
$vmms = Get-Service vmms -ErrorAction SilentlyContinue
Out-SW @{
    host = $env:COMPUTERNAME
    os = "$($os.Caption)"
    build = "$($os.Version)"
    module = [bool]$module
    vmms = "$($vmms.Status)"
    user = [Security.Principal.WindowsIdentity]::GetCurrent().Name
}
