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
# Running it again upgrades the programs in place and keeps the data directory. Everything that
# can refuse is checked while the old service still runs; a failure after it was stopped starts
# the old service again, so an upgrade never leaves the machine without its emergency stop.
#
# The first start of the service finds no saved mode and fails closed: the machine is isolated
# at once. -StartEnabled is for a machine that must not be: once the service runs, the script
# takes it out of BLOCKED with an authorized recovery and a human reset through vorn-ctl.exe,
# as the installing administrator, so both steps are in the audit trail under that account.
#Requires -RunAsAdministrator
[CmdletBinding()]
param(
    [string]$Source = $PSScriptRoot,
    [string]$InstallDir = (Join-Path ([Environment]::GetFolderPath('ProgramFiles')) 'VORN'),
    [switch]$StartEnabled
)
$ErrorActionPreference = 'Stop'
$ServiceName = 'VORN'
# Known folders, not the environment: an administrator's unelevated programs may set the
# account's variables (HKCU\Environment), which this elevated run inherits.
$DataDir = Join-Path ([Environment]::GetFolderPath('CommonApplicationData')) 'VORN'
# The firewall and WMI services that the service's cmdlets need (BFE comes with MpsSvc).
$Dependencies = @('MpsSvc', 'Winmgmt')

# A 32-bit PowerShell (the default of many deployment agents) sees C:\Program Files (x86) as
# %ProgramFiles% and the 32-bit registry: the service would land where nothing looks for it.
if ([Environment]::Is64BitOperatingSystem -and -not [Environment]::Is64BitProcess) {
    throw ('refusing to install from a 32-bit PowerShell; run ' +
        (Join-Path $env:windir 'Sysnative\WindowsPowerShell\v1.0\powershell.exe') + ' instead')
}

$service = Join-Path $Source 'vorn-service.exe'
$catalogue = Join-Path $Source 'ai_endpoints.json'
$tools = @((Join-Path $Source 'vorn-ctl.exe'), (Join-Path $Source 'vorn-audit-verify.exe'))
foreach ($required in @($service, $catalogue) + $tools) {
    if (-not (Test-Path -LiteralPath $required -PathType Leaf)) { throw "missing $required" }
}
# The test stand-in for PowerShell is never installed: pointed at by PowerShellPath, it would
# make every block report success while nothing is enforced.
if (Test-Path -LiteralPath (Join-Path $Source 'powershell.exe')) {
    throw "refusing to install: $Source holds a powershell.exe (the test stand-in)"
}

# SYSTEM and Administrators; TrustedInstaller owns what Windows itself put in place.
$TrustedOwners = @('S-1-5-18', 'S-1-5-32-544',
    'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464')

# The folder and everything in it, never entering a link (reparse point): Windows PowerShell
# 5.1's Get-ChildItem -Recurse follows junctions, so a planted one would send the walk elsewhere.
function Get-TreeItems([string]$Path) {
    $pending = New-Object System.Collections.Stack
    $pending.Push((Get-Item -LiteralPath $Path -Force))
    while ($pending.Count -gt 0) {
        $item = $pending.Pop()
        $item
        if ($item.PSIsContainer -and -not ($item.Attributes -band [IO.FileAttributes]::ReparsePoint)) {
            foreach ($child in @(Get-ChildItem -LiteralPath $item.FullName -Force)) { $pending.Push($child) }
        }
    }
}

# A link would send the installation elsewhere: refused for review.
function Assert-NoLinks([string]$Path) {
    foreach ($item in @(Get-TreeItems $Path)) {
        if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
            throw "refusing $($item.FullName): a link (reparse point); remove it and run again"
        }
    }
}

# A file or folder that a standard user created before the installation stays under that
# user's control whatever access list it gets (its owner may always change the list). In the
# program folder that is refused for review.
function Assert-AdministratorsOwn([string]$Path) {
    foreach ($item in @(Get-TreeItems $Path)) {
        $owner = (Get-Acl -LiteralPath $item.FullName).GetOwner([Security.Principal.SecurityIdentifier]).Value
        if ($TrustedOwners -notcontains $owner) {
            throw ("refusing $($item.FullName): owned by $owner, not by SYSTEM or Administrators; " +
                "if you trust it, give it to Administrators (icacls `"$($item.FullName)`" /setowner *S-1-5-32-544), " +
                "otherwise remove it; then run again")
        }
    }
}

# Full control for SYSTEM and Administrators, passed down to everything inside, plus $Extra;
# the entries inherited from the parent (for %ProgramData%: Users may read and create) go. The
# folder is created with that list, so nobody can create anything in it first.
function Set-AdministratorsOnly([string]$Path, [string[]]$Extra = @()) {
    if (-not (Test-Path -LiteralPath $Path)) {
        $security = New-Object System.Security.AccessControl.DirectorySecurity
        $security.SetSecurityDescriptorSddlForm('O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')
        [void][IO.Directory]::CreateDirectory($Path, $security)
    }
    $grants = @('*S-1-5-18:(OI)(CI)F', '*S-1-5-32-544:(OI)(CI)F') + $Extra
    & icacls.exe $Path /inheritance:r /grant:r @grants /C /Q | Out-Null
    if ($LASTEXITCODE -ne 0) { throw "icacls $Path failed with $LASTEXITCODE" }
}

# The checks that can refuse, while an installed service still runs. Access lists first, then
# the owners of what is inside, so nothing can be planted between the check and the list.
# The service runs from $InstallDir as LocalSystem: a folder standard users may write (a custom
# -InstallDir does not get the protection of %ProgramFiles%) would let them replace its program
# or plant a DLL it loads. Its parent folders must not be writable by standard users either,
# which this script cannot judge for a custom folder.
foreach ($folder in @($InstallDir, $DataDir)) {
    if (Test-Path -LiteralPath $folder) { Assert-NoLinks $folder }
}
Set-AdministratorsOnly $InstallDir @('*S-1-5-32-545:(OI)(CI)RX')
Assert-AdministratorsOwn $InstallDir
# The data directory is the service's alone: what another account owns there (left from a
# folder that was open to users) is taken over by SYSTEM rather than refused.
Set-AdministratorsOnly $DataDir
& icacls.exe $DataDir /setowner '*S-1-5-18' /T /C /Q | Out-Null
if ($LASTEXITCODE -ne 0) { throw "icacls $DataDir /setowner failed with $LASTEXITCODE" }
Assert-AdministratorsOwn $DataDir

# Stops the service and waits until it has. The service manager may refuse the stop control of a
# service that is still starting (error 1061) or the stop may not finish; the service is then
# disabled, so that its failure actions do not start it again, and its process ended, as an
# administrator ends a hung service.
function Stop-VornService {
    $service = Get-Service -Name $ServiceName
    try {
        Stop-Service -Name $ServiceName -Force
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
    } catch {
        Set-Service -Name $ServiceName -StartupType Disabled
        $processId = (Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'").ProcessId
        if ($processId) { Stop-Process -Id $processId -Force }
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
    }
}

$existing = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
$stopped = $false
try {
    if ($existing -and $existing.Status -ne 'Stopped') {
        $stopped = $true
        Stop-VornService
    }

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
    if (-not (Test-Path -LiteralPath (Join-Path $DataDir 'ai_endpoints.json'))) {
        Copy-Item -LiteralPath $catalogue -Destination $DataDir
    }

    $binary = '"' + (Join-Path $InstallDir 'vorn-service.exe') + '"'
    if (-not $existing) {
        New-Service -Name $ServiceName -BinaryPathName $binary -DisplayName 'VORN' `
            -Description 'Emergency cut-off for AI software: firewall rules and local AI process control.' `
            -StartupType Automatic -DependsOn $Dependencies | Out-Null
    } else {
        & sc.exe config $ServiceName start= auto obj= LocalSystem | Out-Null
        if ($LASTEXITCODE -ne 0) { throw "sc.exe config failed with $LASTEXITCODE" }
        # Through the service's instance, not sc.exe: Windows PowerShell 5.1 drops the quotes of a
        # native command's argument, and an unquoted path with blanks lets Windows try
        # C:\Program.exe first. Change is an instance method; the class alone has none to call.
        $change = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'" |
            Invoke-CimMethod -MethodName Change -Arguments @{ PathName = $binary; ServiceDependencies = [string[]]$Dependencies }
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

    # The Application Event Log source under which the service writes every audit record and
    # every fault it survives; New-EventLog gives it .NET's message file, which shows each
    # event's one text as it is. Registered before the first start, whose record is the first
    # event.
    if (-not [System.Diagnostics.EventLog]::SourceExists($ServiceName)) {
        New-EventLog -LogName Application -Source $ServiceName
    }

    Start-Service -Name $ServiceName
    (Get-Service -Name $ServiceName).WaitForStatus('Running', [TimeSpan]::FromSeconds(120))
} catch {
    # Whatever failed, the machine keeps its emergency stop: the service that ran before starts
    # again, from whichever program is in place now.
    if ($stopped) {
        & sc.exe config $ServiceName start= auto | Out-Null
        Start-Service -Name $ServiceName -ErrorAction SilentlyContinue
    }
    throw
}
Write-Output "VORN installed in $InstallDir; data in $DataDir; service $ServiceName running."

$ctl = Join-Path $InstallDir 'vorn-ctl.exe'
if ($StartEnabled) {
    # The service answers status while its start sequence runs; recovery and reset wait for it.
    # Only the steps the mode still needs are taken, so running the installer again on an
    # ENABLED machine changes nothing.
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
