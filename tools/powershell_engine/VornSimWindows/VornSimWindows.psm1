# Loads the state access first: both command sets below read and write the machine through it.
. $PSScriptRoot/SimState.ps1
. $PSScriptRoot/Process.ps1
. $PSScriptRoot/NetSecurity.ps1
