# The host's processors, memory, uptime and load.
$h = Get-VMHost
$os = Get-CimInstance Win32_OperatingSystem
$load = (Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average).Average
Out-SW @{
    name = $env:COMPUTERNAME
    cpus = $h.LogicalProcessorCount
    mem_total = [int64]$h.MemoryCapacity
    mem_free = [int64]$os.FreePhysicalMemory * 1024
    uptime = [int64][Math]::Floor(((Get-Date) - $os.LastBootUpTime).TotalSeconds)
    load = $load
}
