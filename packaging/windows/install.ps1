# Installs VORN on this machine: the programs into %ProgramFiles%\VORN, the endpoint catalogue
# into %ProgramData%\VORN when none is there yet, and the background service "VORN" (automatic
# start, LocalSystem, restarted when it fails), which it then starts.
#
# Run from an elevated Windows PowerShell in the folder that holds vorn-service.exe and
# ai_endpoints.json (and, when the console is shipped, vorn-console.exe with its Qt files):
#     powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\install.ps1
# Running it again upgrades the programs in place and keeps the data directory.
#Requires -RunAsAdministrator
[CmdletBinding()]
param(
    [string]$Source = $PSScriptRoot,
    [string]$InstallDir = (Join-Path $env:ProgramFiles 'VORN')
)
$ErrorActionPreference = 'Stop'
$ServiceName = 'VORN'
$DataDir = Join-Path $env:ProgramData 'VORN'

$service = Join-Path $Source 'vorn-service.exe'
$catalogue = Join-Path $Source 'ai_endpoints.json'
foreach ($required in @($service, $catalogue)) {
    if (-not (Test-Path -LiteralPath $required -PathType Leaf)) { throw "missing $required" }
}
# The test stand-in for PowerShell must never sit beside the service: Windows would run it in
# place of the real powershell.exe, and nothing would be enforced.
if (Test-Path -LiteralPath (Join-Path $Source 'powershell.exe')) {
    throw "refusing to install: $Source holds a powershell.exe (the test stand-in)"
}

$existing = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($existing -and $existing.Status -ne 'Stopped') {
    Stop-Service -Name $ServiceName -Force
    $existing.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
}

New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
Remove-Item -LiteralPath (Join-Path $InstallDir 'powershell.exe') -Force -ErrorAction SilentlyContinue
Copy-Item -LiteralPath $service -Destination $InstallDir -Force
# The console, when shipped: its program and everything windeployqt put beside it.
$console = Join-Path $Source 'console'
if (Test-Path -LiteralPath $console -PathType Container) {
    Copy-Item -Path (Join-Path $console '*') -Destination $InstallDir -Recurse -Force
} elseif (Test-Path -LiteralPath (Join-Path $Source 'vorn-console.exe')) {
    Copy-Item -LiteralPath (Join-Path $Source 'vorn-console.exe') -Destination $InstallDir -Force
}

# The catalogue belongs to the installation; a copy already there may carry local changes.
New-Item -ItemType Directory -Force -Path $DataDir | Out-Null
if (-not (Test-Path -LiteralPath (Join-Path $DataDir 'ai_endpoints.json'))) {
    Copy-Item -LiteralPath $catalogue -Destination $DataDir
}

$binary = '"' + (Join-Path $InstallDir 'vorn-service.exe') + '"'
if (-not $existing) {
    New-Service -Name $ServiceName -BinaryPathName $binary -DisplayName 'VORN' `
        -Description 'Emergency cut-off for AI software: firewall rules and local AI process control.' `
        -StartupType Automatic | Out-Null
} else {
    & sc.exe config $ServiceName binPath= $binary start= auto obj= LocalSystem | Out-Null
    if ($LASTEXITCODE -ne 0) { throw "sc.exe config failed with $LASTEXITCODE" }
}
# Restart after 5 s, 5 s and then every 60 s; the count resets after a day without failure.
# failureflag 1 applies the actions also when the service stops with an error of its own.
& sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/60000 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure failed with $LASTEXITCODE" }
& sc.exe failureflag $ServiceName 1 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failureflag failed with $LASTEXITCODE" }

Start-Service -Name $ServiceName
(Get-Service -Name $ServiceName).WaitForStatus('Running', [TimeSpan]::FromSeconds(120))
Write-Output "VORN installed in $InstallDir; data in $DataDir; service $ServiceName running."
