# The CD images in the storage folders.
Out-SW @{ host = $env:COMPUTERNAME; items = (Media) }
