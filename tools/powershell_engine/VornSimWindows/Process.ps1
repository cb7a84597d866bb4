# Get-Process and Stop-Process over the simulated process table (processes.json), with the
# parameter names, sets and pipeline binding of Microsoft.PowerShell.Management's cmdlets.
# A process is an object named System.Diagnostics.Process with Id, ProcessName and MainModule;
# for a process whose path cannot be read (a system or another user's process) MainModule throws
# "access denied" as on Windows, and PowerShell's member access turns that into $null.

Add-Type -AssemblyName Microsoft.PowerShell.Commands.Management

# Image name without a final ".exe", as ProcessName shows it.
function script:Get-SimProcessName([string]$Image) {
    if ($Image -match '(?i)\.exe$') { return $Image.Substring(0, $Image.Length - 4) }
    $Image
}

function script:ConvertTo-SimProcessObject($Stored) {
    # PowerShell's own type data for System.Diagnostics.Process adds Name (ProcessName) and Path
    # ($this.MainModule.FileName), as on Windows.
    $process = [pscustomobject]@{
        PSTypeName  = 'System.Diagnostics.Process'
        Id          = [int]$Stored.pid
        ProcessName = Get-SimProcessName $Stored.name
    }
    if ($null -ne $Stored.path) {
        $module = [pscustomobject]@{ ModuleName = [string]$Stored.name; FileName = [string]$Stored.path }
        $process | Add-Member -MemberType NoteProperty -Name MainModule -Value $module
    } else {
        $process | Add-Member -MemberType ScriptProperty -Name MainModule -Value {
            throw [System.ComponentModel.Win32Exception]::new(5)  # access denied
        }
    }
    $process
}

function script:New-NoProcessError([string]$Name, [string]$Command) {
    $exception = [Microsoft.PowerShell.Commands.ProcessCommandException]::new(
        "Cannot find a process with the name `"$Name`". Verify the process name and call the cmdlet again.")
    $exception.ProcessName = $Name
    [System.Management.Automation.ErrorRecord]::new($exception, 'NoProcessFoundForGivenName',
        [System.Management.Automation.ErrorCategory]::ObjectNotFound, $Name)
}

function script:New-NoProcessIdError([int]$Id) {
    $exception = [Microsoft.PowerShell.Commands.ProcessCommandException]::new(
        "Cannot find a process with the process identifier $Id.")
    [System.Management.Automation.ErrorRecord]::new($exception, 'NoProcessFoundForGivenId',
        [System.Management.Automation.ErrorCategory]::ObjectNotFound, $Id)
}

function Get-Process {
    [CmdletBinding(DefaultParameterSetName = 'Name')]
    param(
        [Parameter(ParameterSetName = 'Name', Position = 0, ValueFromPipelineByPropertyName)]
        [Alias('ProcessName')]
        [ValidateNotNullOrEmpty()]
        [string[]]$Name,

        [Parameter(ParameterSetName = 'Id', Mandatory, ValueFromPipelineByPropertyName)]
        [Alias('PID')]
        [int[]]$Id,

        [Parameter(ParameterSetName = 'InputObject', Mandatory, ValueFromPipeline)]
        [PSTypeName('System.Diagnostics.Process')]
        [psobject[]]$InputObject
    )
    process {
        $table = @(Get-SimProcesses | ForEach-Object { ConvertTo-SimProcessObject $_ })
        switch ($PSCmdlet.ParameterSetName) {
            'Name' {
                if (-not $Name) { return $table }  # in table order
                foreach ($pattern in $Name) {
                    $found = @($table | Where-Object { Test-SimName $_.ProcessName $pattern })
                    if ($found.Count -eq 0 -and -not [WildcardPattern]::ContainsWildcardCharacters($pattern)) {
                        $PSCmdlet.WriteError((New-NoProcessError $pattern))
                    }
                    $found
                }
            }
            'Id' {
                foreach ($wanted in $Id) {
                    $found = @($table | Where-Object Id -EQ $wanted)
                    if ($found.Count -eq 0) { $PSCmdlet.WriteError((New-NoProcessIdError $wanted)) }
                    $found
                }
            }
            'InputObject' {
                foreach ($wanted in $InputObject) { $table | Where-Object Id -EQ $wanted.Id }
            }
        }
    }
}

function Stop-Process {
    [CmdletBinding(DefaultParameterSetName = 'Id', SupportsShouldProcess)]
    param(
        [Parameter(ParameterSetName = 'Id', Mandatory, Position = 0, ValueFromPipelineByPropertyName)]
        [int[]]$Id,

        [Parameter(ParameterSetName = 'Name', Mandatory, ValueFromPipelineByPropertyName)]
        [Alias('ProcessName')]
        [string[]]$Name,

        [Parameter(ParameterSetName = 'InputObject', Mandatory, Position = 0, ValueFromPipeline)]
        [PSTypeName('System.Diagnostics.Process')]
        [psobject[]]$InputObject,

        [switch]$PassThru,
        [switch]$Force
    )
    process {
        $set = $PSCmdlet.ParameterSetName
        $errors = [System.Collections.Generic.List[object]]::new()
        $stopped = Update-SimProcesses {
            param($processes, $vanish)
            $wanted = switch ($set) { 'Name' { $Name } 'Id' { $Id } default { @($InputObject.Id) } }
            foreach ($target in $wanted) {
                $isTarget = {
                    param($p)
                    if ($set -eq 'Name') { Test-SimName (Get-SimProcessName $p.name) $target } else { [int]$p.pid -eq $target }
                }
                # A process listed to vanish exits just before the stop reaches it.
                if ($set -eq 'Name' -and (Test-SimName $target $vanish)) {
                    $processes.RemoveAll([Predicate[object]] { param($p) & $isTarget $p }) | Out-Null
                }
                $hit = @($processes | Where-Object { & $isTarget $_ })
                if ($hit.Count -eq 0) {
                    if ($set -eq 'Name') {
                        if (-not [WildcardPattern]::ContainsWildcardCharacters($target)) { $errors.Add((New-NoProcessError $target)) }
                    } else {
                        $errors.Add((New-NoProcessIdError $target))
                    }
                    continue
                }
                foreach ($p in $hit) {
                    if ($PSCmdlet.ShouldProcess("$(Get-SimProcessName $p.name) ($($p.pid))")) {
                        $processes.Remove($p) | Out-Null
                        ConvertTo-SimProcessObject $p
                    }
                }
            }
        }
        foreach ($record in $errors) { $PSCmdlet.WriteError($record) }
        if ($PassThru) { $stopped }
    }
}
