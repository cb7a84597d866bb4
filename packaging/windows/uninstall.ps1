# Removes VORN from this machine: stops and deletes the service "VORN", removes the firewall
# rules of both families ("VORN - AI BLOCK - *" program rules and "VORN - API BLOCK - *"
# address rules) and any a cut-short self-test left ("VORN - SELFTEST - *"), the Event Log
# source "VORN", the settings under HKLM\SOFTWARE\VORN and the programs in %ProgramFiles%\VORN. The data directory
# %ProgramData%\VORN (mode record, audit trail and key, configuration) is kept unless
# -RemoveData is given.
#
# Run from an elevated Windows PowerShell:
#     powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\uninstall.ps1 [-RemoveData]
#Requires -RunAsAdministrator
[CmdletBinding()]
param(
    [string]$InstallDir = (Join-Path ([Environment]::GetFolderPath('ProgramFiles')) 'VORN'),
    [switch]$RemoveData
)
$ErrorActionPreference = 'Stop'
$ServiceName = 'VORN'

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

# The service first: while it runs in BLOCKED it re-creates the address rules every two seconds.
$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service) {
    if ($service.Status -ne 'Stopped') { Stop-VornService }
    # Windows PowerShell 5.1 has no Remove-Service.
    & sc.exe delete $ServiceName | Out-Null
    if ($LASTEXITCODE -ne 0) { throw "sc.exe delete failed with $LASTEXITCODE" }
}

# By -DisplayName, which the CIM query filters: the machine's other rules are never listed.
Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *', 'VORN - API BLOCK - *', 'VORN - SELFTEST - *' -ErrorAction SilentlyContinue |
    Remove-NetFirewallRule

# The Event Log source goes; the events already in the Application log stay there.
if ([System.Diagnostics.EventLog]::SourceExists($ServiceName)) { Remove-EventLog -Source $ServiceName }

# The service's settings (the PowerShellPath override) go with it.
if (Test-Path -LiteralPath 'HKLM:\SOFTWARE\VORN') { Remove-Item -LiteralPath 'HKLM:\SOFTWARE\VORN' -Recurse -Force }

# A console still open would hold its program files.
Get-Process -Name 'vorn-console' -ErrorAction SilentlyContinue |
    Where-Object { $_.Path -and $_.Path.StartsWith($InstallDir, [StringComparison]::OrdinalIgnoreCase) } |
    Stop-Process -Force
if (Test-Path -LiteralPath $InstallDir) { Remove-Item -LiteralPath $InstallDir -Recurse -Force }
if ($RemoveData) {
    # The known folder, not the variable, which the account's unelevated programs may set.
    $DataDir = Join-Path ([Environment]::GetFolderPath('CommonApplicationData')) 'VORN'
    if (Test-Path -LiteralPath $DataDir) { Remove-Item -LiteralPath $DataDir -Recurse -Force }
}
Write-Output 'VORN removed.'
