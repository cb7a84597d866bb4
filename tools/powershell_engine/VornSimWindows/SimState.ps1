# The simulated machine's state folder, shared with the strict stand-in and vorn-sim: rules.json,
# processes.json and faults.json, each written whole to a temporary file and renamed over the
# old one, every read-modify-write under an exclusive lock on state.lock. .NET takes that lock
# with flock when a file is opened without sharing, the same lock the C++ tools take.
#
# The helpers run script blocks of the cmdlets below; PowerShell resolves a block's variables
# through the callers' scopes, so the helpers' own variables carry a "sim" prefix that no
# cmdlet parameter has.

Set-StrictMode -Version 3

function script:Get-SimFolder {
    $simDir = $env:VORN_SIM_DIR
    if (-not $simDir -or -not [System.IO.Directory]::Exists($simDir)) {
        throw "VORN_SIM_DIR must name the state folder of the simulated machine"
    }
    $simDir
}

# Writes the file's value to the pipeline (an array item by item); nothing for a missing file.
function script:Read-SimFile([string]$SimDir, [string]$SimFile) {
    $simPath = [System.IO.Path]::Combine($SimDir, $SimFile)
    if (-not [System.IO.File]::Exists($simPath)) { return }
    $simText = [System.IO.File]::ReadAllText($simPath, [System.Text.UTF8Encoding]::new($false))
    if ($simText.Trim() -eq '') { return }
    # -DateKind String keeps text that looks like a date as text.
    ConvertFrom-Json -InputObject $simText -DateKind String
}

function script:Write-SimFile([string]$SimDir, [string]$SimFile, $SimValue) {
    $simPath = [System.IO.Path]::Combine($SimDir, $SimFile)
    $simTemp = "$simPath.$PID.tmp"
    $simJson = ConvertTo-Json -InputObject $SimValue -Depth 5
    [System.IO.File]::WriteAllText($simTemp, $simJson + "`n", [System.Text.UTF8Encoding]::new($false))
    [System.IO.File]::Move($simTemp, $simPath, $true)
}

# Runs $SimBody with the state folder while holding the state lock. The lock is polled: .NET
# takes it without waiting and fails with EWOULDBLOCK (11) while another process holds it.
function script:Use-SimLock([scriptblock]$SimBody) {
    $simDir = Get-SimFolder
    $simLockPath = [System.IO.Path]::Combine($simDir, 'state.lock')
    $simLock = $null
    while ($null -eq $simLock) {
        try {
            $simLock = [System.IO.FileStream]::new($simLockPath, 'OpenOrCreate', 'ReadWrite', 'None')
        } catch [System.IO.IOException] {
            $simError = $_.Exception
            while ($null -ne $simError -and $simError -isnot [System.IO.IOException]) { $simError = $simError.InnerException }
            if ($null -eq $simError -or $simError.HResult -ne 11) { throw }
            [System.Threading.Thread]::Sleep(2)
        }
    }
    try { & $SimBody $simDir } finally { $simLock.Dispose() }
}

# -like without case, as the cmdlets match -Name and -DisplayName values.
function script:Test-SimName([string]$SimText, [string[]]$SimPatterns) {
    foreach ($simPattern in $SimPatterns) {
        if ([System.Management.Automation.WildcardPattern]::new($simPattern, 'IgnoreCase').IsMatch($SimText)) {
            return $true
        }
    }
    $false
}

# The rules and processes as stored: objects with the files' member names.
function script:Get-SimRules { Use-SimLock { param($simDir) Read-SimFile $simDir 'rules.json' } }
function script:Get-SimProcesses { Use-SimLock { param($simDir) Read-SimFile $simDir 'processes.json' } }

# The active firewall policy as stored (policy.json), with the strict stand-in's defaults for
# what it leaves out.
function script:Get-SimPolicy {
    $simPolicy = Use-SimLock { param($simDir) Read-SimFile $simDir 'policy.json' }
    $simProfiles = @('Domain', 'Private', 'Public') | ForEach-Object {
        [pscustomobject]@{ name = $_; enabled = 'True'; allow_local_firewall_rules = 'NotConfigured' }
    }
    $simInActive = $true
    if ($null -ne $simPolicy) {
        if ($simPolicy.PSObject.Properties['profiles']) { $simProfiles = @($simPolicy.profiles) }
        if ($simPolicy.PSObject.Properties['local_rules_in_active_store']) {
            $simInActive = [bool]$simPolicy.local_rules_in_active_store
        }
    }
    [pscustomobject]@{ profiles = $simProfiles; local_rules_in_active_store = $simInActive }
}

# Runs $SimChange on the stored rules (a List it may change) and saves them, in one lock.
# Returns whatever $SimChange writes to the pipeline.
function script:Update-SimRules([scriptblock]$SimChange) {
    Use-SimLock {
        param($simDir)
        $simRules = [System.Collections.Generic.List[object]]::new()
        foreach ($simRule in @(Read-SimFile $simDir 'rules.json')) { $simRules.Add($simRule) }
        & $SimChange $simRules
        Write-SimFile $simDir 'rules.json' $simRules.ToArray()
    }
}

# Likewise for the process table; $SimChange also gets the names that vanish on a stop.
function script:Update-SimProcesses([scriptblock]$SimChange) {
    Use-SimLock {
        param($simDir)
        $simProcesses = [System.Collections.Generic.List[object]]::new()
        foreach ($simProcess in @(Read-SimFile $simDir 'processes.json')) { $simProcesses.Add($simProcess) }
        $simFaults = Read-SimFile $simDir 'faults.json'
        $simVanish = @()
        if ($null -ne $simFaults -and $simFaults.PSObject.Properties['vanish_on_stop']) {
            $simVanish = @($simFaults.vanish_on_stop)
        }
        & $SimChange $simProcesses $simVanish
        Write-SimFile $simDir 'processes.json' $simProcesses.ToArray()
    }
}
