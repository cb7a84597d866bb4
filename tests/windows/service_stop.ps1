# The service stop of install.ps1 and uninstall.ps1, run by the PowerShell engine with the service
# manager's side played by functions of the same names (functions come before cmdlets): a stop
# the service accepts only stops it; one it refuses while it starts (error 1061) or that never
# finishes disables the service and ends its process, and the service is then stopped.
#     pwsh -NoProfile -File tests/windows/service_stop.ps1 SCRIPT...
param([string[]]$Paths)
$ErrorActionPreference = 'Stop'
$ServiceName = 'VORN'
$failed = 0
$cases = @(
    @{ Name = 'accepted'; Refuses = $false; Expected = 'stop' },
    @{ Name = 'refused while starting'; Refuses = $true; Expected = 'stop,disable VORN,kill 4242' }
)
foreach ($path in $Paths) {
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($path, [ref]$null, [ref]$null)
    $definition = $ast.Find({ param($node)
        $node -is [System.Management.Automation.Language.FunctionDefinitionAst] -and $node.Name -eq 'Stop-VornService' }, $true)
    if (-not $definition) { Write-Output "${path}: no Stop-VornService"; $failed++; continue }
    . ([scriptblock]::Create($definition.Extent.Text))
    foreach ($case in $cases) {
        $script:calls = [System.Collections.Generic.List[string]]::new()
        $script:state = 'StartPending'
        $script:refuses = $case.Refuses
        function Get-Service([string]$Name) {
            $service = [pscustomobject]@{ Name = $Name }
            $service | Add-Member -MemberType ScriptMethod -Name WaitForStatus -Value {
                param($status, $timeout)
                if ($script:state -ne $status) { throw [System.TimeoutException]::new('timed out') }
            }
            $service
        }
        function Stop-Service([string]$Name, [switch]$Force) {
            $script:calls.Add('stop')
            if ($script:refuses) { throw "Service '$Name' cannot be stopped: error 1061" }
            $script:state = 'Stopped'
        }
        function Set-Service([string]$Name, [string]$StartupType) {
            if ($StartupType -eq 'Disabled') { $script:calls.Add("disable $Name") }
        }
        function Get-CimInstance([string]$ClassName, [string]$Filter) {
            if ($ClassName -ne 'Win32_Service' -or $Filter -ne "Name='VORN'") { throw "unexpected $ClassName $Filter" }
            [pscustomobject]@{ ProcessId = 4242 }
        }
        function Stop-Process([int]$Id, [switch]$Force) {
            $script:calls.Add("kill $Id")
            $script:state = 'Stopped'
        }
        try { Stop-VornService } catch { $script:calls.Add("failed: $_") }
        $seen = $script:calls -join ','
        if ($seen -ne $case.Expected -or $script:state -ne 'Stopped') {
            Write-Output "${path}: $($case.Name): $seen, service $($script:state); expected $($case.Expected), stopped"
            $failed++
        }
    }
}
exit $failed
