# The Windows-only commands the service's scripts use, over the simulated machine of
# VORN_SIM_DIR. Everything else a script uses is PowerShell's own.
@{
    RootModule        = 'VornSimWindows.psm1'
    ModuleVersion     = '1.0'
    GUID              = '5b0e3c1e-6f1d-4a47-9d0a-2f4f3d7e8a11'
    Description       = 'Simulated Windows process table and firewall for the VORN tests'
    PowerShellVersion = '7.4'
    FunctionsToExport = @(
        'Get-Process', 'Stop-Process',
        'Get-NetFirewallRule', 'New-NetFirewallRule', 'Set-NetFirewallRule', 'Remove-NetFirewallRule',
        'Get-NetFirewallApplicationFilter', 'Get-NetFirewallAddressFilter', 'Get-NetFirewallProfile')
    CmdletsToExport   = @()
    AliasesToExport   = @()
    VariablesToExport = @()
}
