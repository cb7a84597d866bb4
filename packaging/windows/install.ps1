# Installs VORN on this machine: the programs into %ProgramFiles%\VORN, the endpoint catalogue
# into %ProgramData%\VORN when none is there yet, and the background service "VORN" (automatic
# start, LocalSystem, restarted when it fails) with its Event Log source "VORN", which it then
# starts. Both folders belong to administrators: SYSTEM and Administrators have full control,
# standard users may only read and run the programs and have no access at all to the data
# directory.
#
# Run from an elevated Windows PowerShell in the folder that holds vorn-service.exe,
# vorn-ctl.exe, vorn-audit-verify.exe and ai_endpoints.json (and, when the console is shipped,
# vorn-console.exe with its Qt files):
#     powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\install.ps1 [-StartEnabled]
# Running it again upgrades the programs in place and keeps the data directory.
#
# The first start of the service finds no saved mode and fails closed: the machine is isolated
# at once. -StartEnabled is for a machine that must not be: once the service runs, the script
# takes it out of BLOCKED with an authorized recovery and a human reset through vorn-ctl.exe,
# as the installing administrator, so both steps are in the audit trail under that account.
#Requires -RunAsAdministrator
[CmdletBinding()]
param(
    [string]$Source = $PSScriptRoot,
    [string]$InstallDir = (Join-Path $env:ProgramFiles 'VORN'),
    [switch]$StartEnabled
)
$ErrorActionPreference = 'Stop'
$ServiceName = 'VORN'
$DataDir = Join-Path $env:ProgramData 'VORN'

$service = Join-Path $Source 'vorn-service.exe'
$catalogue = Join-Path $Source 'ai_endpoints.json'
$tools = @((Join-Path $Source 'vorn-ctl.exe'), (Join-Path $Source 'vorn-audit-verify.exe'))
foreach ($required in @($service, $catalogue) + $tools) {
    if (-not (Test-Path -LiteralPath $required -PathType Leaf)) { throw "missing $required" }
}
# The test stand-in for PowerShell must never sit beside the service: Windows would run it in
# place of the real powershell.exe, and nothing would be enforced.
if (Test-Path -LiteralPath (Join-Path $Source 'powershell.exe')) {
    throw "refusing to install: $Source holds a powershell.exe (the test stand-in)"
}

# SYSTEM and Administrators; TrustedInstaller owns what Windows itself put in place.
$TrustedOwners = @('S-1-5-18', 'S-1-5-32-544',
    'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464')

# A folder, or anything in it, that a standard user created before the installation stays under
# that user's control whatever access list it gets (its owner may always change the list), and
# a link (reparse point) would send the installation elsewhere. Both are refused for review.
function Assert-AdministratorsOwn([string]$Path) {
    $items = @(Get-Item -LiteralPath $Path -Force) + @(Get-ChildItem -LiteralPath $Path -Force -Recurse)
    foreach ($item in $items) {
        if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
            throw "refusing $($item.FullName): a link (reparse point); remove it and run again"
        }
        $owner = (Get-Acl -LiteralPath $item.FullName).GetOwner([Security.Principal.SecurityIdentifier]).Value
        if ($TrustedOwners -notcontains $owner) {
            throw ("refusing $($item.FullName): owned by $owner, not by SYSTEM or Administrators; " +
                "if you trust it, give it to Administrators (icacls `"$($item.FullName)`" /setowner *S-1-5-32-544), " +
                "otherwise remove it; then run again")
        }
    }
}

# Full control for SYSTEM and Administrators, passed down to everything inside, plus $Extra;
# the entries inherited from the parent (for %ProgramData%: Users may read and create) go.
function Set-AdministratorsOnly([string]$Path, [string[]]$Extra = @()) {
    $grants = @('*S-1-5-18:(OI)(CI)F', '*S-1-5-32-544:(OI)(CI)F') + $Extra
    & icacls.exe $Path /inheritance:r /grant:r @grants /C /Q | Out-Null
    if ($LASTEXITCODE -ne 0) { throw "icacls $Path failed with $LASTEXITCODE" }
}

$existing = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($existing -and $existing.Status -ne 'Stopped') {
    Stop-Service -Name $ServiceName -Force
    $existing.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
}

# The service runs from here as LocalSystem: a folder standard users may write (a custom
# -InstallDir does not get the protection of %ProgramFiles%) would let them replace its program.
# It is protected before anything is copied in. Its parent folders must not be writable by
# standard users either, which this script cannot judge for a custom folder.
New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
Assert-AdministratorsOwn $InstallDir
Set-AdministratorsOnly $InstallDir @('*S-1-5-32-545:(OI)(CI)RX')
Remove-Item -LiteralPath (Join-Path $InstallDir 'powershell.exe') -Force -ErrorAction SilentlyContinue
Copy-Item -LiteralPath $service -Destination $InstallDir -Force
foreach ($tool in $tools) { Copy-Item -LiteralPath $tool -Destination $InstallDir -Force }
# The console, when shipped: its program and everything windeployqt put beside it.
$console = Join-Path $Source 'console'
if (Test-Path -LiteralPath $console -PathType Container) {
    Copy-Item -Path (Join-Path $console '*') -Destination $InstallDir -Recurse -Force
} elseif (Test-Path -LiteralPath (Join-Path $Source 'vorn-console.exe')) {
    Copy-Item -LiteralPath (Join-Path $Source 'vorn-console.exe') -Destination $InstallDir -Force
}

# The catalogue belongs to the installation; a copy already there may carry local changes.
# The service applies the same list to the data directory at every start.
New-Item -ItemType Directory -Force -Path $DataDir | Out-Null
Assert-AdministratorsOwn $DataDir
Set-AdministratorsOnly $DataDir
if (-not (Test-Path -LiteralPath (Join-Path $DataDir 'ai_endpoints.json'))) {
    Copy-Item -LiteralPath $catalogue -Destination $DataDir
}

$binary = '"' + (Join-Path $InstallDir 'vorn-service.exe') + '"'
if (-not $existing) {
    New-Service -Name $ServiceName -BinaryPathName $binary -DisplayName 'VORN' `
        -Description 'Emergency cut-off for AI software: firewall rules and local AI process control.' `
        -StartupType Automatic | Out-Null
} else {
    & sc.exe config $ServiceName start= auto obj= LocalSystem | Out-Null
    if ($LASTEXITCODE -ne 0) { throw "sc.exe config failed with $LASTEXITCODE" }
    # Not through sc.exe: Windows PowerShell 5.1 drops the quotes of a native command's
    # argument, and an unquoted path with blanks lets Windows try C:\Program.exe first.
    $change = Invoke-CimMethod -ClassName Win32_Service -Filter "Name='$ServiceName'" `
        -MethodName Change -Arguments @{ PathName = $binary }
    if ($change.ReturnValue -ne 0) { throw "changing the path of $ServiceName failed with $($change.ReturnValue)" }
}
$stored = (Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'").PathName
if ($stored -ne $binary) { throw "the service $ServiceName runs '$stored', not '$binary'" }
# Restart after 5 s, 5 s and then every 60 s; the count resets after a day without failure.
# failureflag 1 applies the actions also when the service stops with an error of its own.
& sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/60000 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure failed with $LASTEXITCODE" }
& sc.exe failureflag $ServiceName 1 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failureflag failed with $LASTEXITCODE" }

# The Application Event Log source under which the service writes every audit record and every
# fault it survives; New-EventLog gives it .NET's message file, which shows each event's one
# text as it is. Registered before the first start, whose record is the first event.
if (-not [System.Diagnostics.EventLog]::SourceExists($ServiceName)) {
    New-EventLog -LogName Application -Source $ServiceName
}

Start-Service -Name $ServiceName
(Get-Service -Name $ServiceName).WaitForStatus('Running', [TimeSpan]::FromSeconds(120))
Write-Output "VORN installed in $InstallDir; data in $DataDir; service $ServiceName running."

$ctl = Join-Path $InstallDir 'vorn-ctl.exe'
if ($StartEnabled) {
    # The service counts as running once it listens. Only the steps the mode still needs are
    # taken, so running the installer again on an ENABLED machine changes nothing.
    $status = & $ctl --json status | ConvertFrom-Json
    if ($LASTEXITCODE -ne 0) { throw "vorn-ctl status failed with $LASTEXITCODE" }
    if ($status.mode -eq 'BLOCKED') {
        & $ctl recovery
        if ($LASTEXITCODE -ne 0) { throw "vorn-ctl recovery failed with $LASTEXITCODE" }
        $status.mode = 'RECOVERY'
    }
    if ($status.mode -eq 'RECOVERY') {
        & $ctl reset
        if ($LASTEXITCODE -ne 0) { throw "vorn-ctl reset failed with $LASTEXITCODE" }
    }
}
& $ctl status
