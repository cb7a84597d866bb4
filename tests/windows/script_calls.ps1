# The package's PowerShell scripts as Windows PowerShell would take them: each parses, and each
# call of the cmdlets below names only parameters the cmdlet has (from the PowerShell source;
# these cmdlets do not exist in PowerShell on Linux, so their own parameter sets cannot be asked).
# An unknown parameter ends a run at once, after whatever the script did before it.
#     pwsh -NoProfile -File tests/windows/script_calls.ps1 SCRIPT...
param([string[]]$Paths)
# Parses each script and checks the cmdlet calls it makes against parameter sets known from the
# PowerShell source: a parameter a cmdlet does not have ends a Windows PowerShell run at once.
$known = @{
  'Invoke-CimMethod' = @('ClassName','CimClass','Query','QueryDialect','InputObject','ResourceUri','ComputerName','CimSession','Arguments','MethodName','Namespace','OperationTimeoutSec')
  'Get-CimInstance' = @('ClassName','Filter','Query','QueryDialect','Namespace','ComputerName','CimSession','InputObject','ResourceUri','KeyOnly','Property','Shallow','OperationTimeoutSec')
  'New-Service' = @('Name','BinaryPathName','DisplayName','Description','StartupType','Credential','DependsOn')
  'Set-Service' = @('Name','InputObject','DisplayName','Description','StartupType','Status','PassThru','ComputerName')
  'Stop-Process' = @('Id','Name','InputObject','PassThru','Force')
}
$failed = 0
foreach ($path in $Paths) {
  $tokens = $null; $errors = $null
  $ast = [System.Management.Automation.Language.Parser]::ParseFile($path, [ref]$tokens, [ref]$errors)
  foreach ($e in $errors) { Write-Output "${path}: $($e.Extent.StartLineNumber): $($e.Message)"; $failed++ }
  foreach ($call in $ast.FindAll({ $args[0] -is [System.Management.Automation.Language.CommandAst] }, $true)) {
    $name = $call.GetCommandName()
    if (-not $name -or -not $known.ContainsKey($name)) { continue }
    foreach ($element in $call.CommandElements) {
      if ($element -is [System.Management.Automation.Language.CommandParameterAst] -and
          $known[$name] -notcontains $element.ParameterName) {
        Write-Output "${path}: $($element.Extent.StartLineNumber): $name has no -$($element.ParameterName)"; $failed++
      }
    }
  }
}
exit $failed
