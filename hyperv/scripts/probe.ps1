
Out-SW @{ host = $env:COMPUTERNAME }
