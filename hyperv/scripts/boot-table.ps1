# Generation 1 start-up devices: Stallwick's word, then Hyper-V's name for it.
$BootTable = [ordered]@{ cd = 'CD'; ide = 'IDE'; network = 'LegacyNetworkAdapter'; floppy = 'Floppy' }
