# Written after every script: the end of its answer, whatever the script wrote.
[Console]::Out.Write("SWMARK:$($A.mark)`n")
