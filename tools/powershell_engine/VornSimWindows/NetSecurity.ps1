# The NetSecurity cmdlets the service uses, over the simulated rule store (rules.json), with the
# real cmdlets' parameter names, sets, types and pipeline binding. Rules and filters are objects
# carrying the CIM class names the real cmdlets' parameters check for; the enumerations have the
# real names and values.

enum Direction { Inbound = 1; Outbound = 2 }
enum Action { NotConfigured = 0; Allow = 2; Block = 4 }
enum Enabled { True = 1; False = 2 }
[Flags()] enum Profile { Any = 0; Domain = 1; Private = 2; Public = 4; NotApplicable = 65535 }

$script:CimPrefix = 'Microsoft.Management.Infrastructure.CimInstance'

function script:Add-CimTypeNames($Object, [string]$Class) {
    $Object.PSTypeNames.Clear()
    foreach ($name in "$CimPrefix#root/standardcimv2/$Class", "$CimPrefix#$Class", $CimPrefix, 'System.Object') {
        $Object.PSTypeNames.Add($name)
    }
    $Object
}

function script:ConvertTo-SimRuleObject($Stored) {
    $rule = [pscustomobject][ordered]@{
        Name                  = [string]$Stored.name
        ID                    = [string]$Stored.name
        DisplayName           = [string]$Stored.display_name
        Description           = $null
        DisplayGroup          = $null
        Group                 = $null
        Enabled               = [Enabled]$(if ($Stored.enabled) { 'True' } else { 'False' })
        Profile               = [Profile][string]$Stored.profile
        Platform              = [string[]]@()
        Direction             = [Direction][string]$Stored.direction
        Action                = [Action][string]$Stored.action
        EdgeTraversalPolicy   = 'Block'
        LooseSourceMapping    = $false
        LocalOnlyMapping      = $false
        Owner                 = $null
        PrimaryStatus         = 'OK'
        Status                = 'The rule was parsed successfully from the store. (65536)'
        EnforcementStatus     = 'NotApplicable'
        PolicyStoreSource     = 'PersistentStore'
        PolicyStoreSourceType = 'Local'
        InstanceID            = [string]$Stored.name
    }
    Add-CimTypeNames $rule 'MSFT_NetFirewallRule'
}

# A filter's InstanceID is its rule's, which is how the real store links the two.
function script:ConvertTo-SimApplicationFilter($Stored) {
    $program = if ($null -ne $Stored.program -and $Stored.program -ne '') { [string]$Stored.program } else { 'Any' }
    $filter = [pscustomobject][ordered]@{
        Program    = $program
        Package    = $null
        InstanceID = [string]$Stored.name
    }
    Add-CimTypeNames $filter 'MSFT_NetFirewallApplicationFilter'
}

function script:ConvertTo-SimAddressFilter($Stored) {
    $remote = @($Stored.remote_addresses | ForEach-Object { [string]$_ })
    if ($remote.Count -eq 0) { $remote = @('Any') }
    $filter = [pscustomobject][ordered]@{
        LocalAddress  = [string[]]@('Any')
        LocalIP       = [string[]]@('Any')
        RemoteAddress = [string[]]$remote
        RemoteIP      = [string[]]$remote
        InstanceID    = [string]$Stored.name
    }
    Add-CimTypeNames $filter 'MSFT_NetFirewallAddressFilter'
}

function script:New-RuleNotFoundError([string]$Property, [string]$Value) {
    $exception = [System.Management.Automation.ItemNotFoundException]::new(
        "No MSFT_NetFirewallRule objects found with property '$Property' equal to '$Value'.  Verify the value of the property and retry.")
    [System.Management.Automation.ErrorRecord]::new($exception, "CmdletizationQuery_NotFound_$Property",
        [System.Management.Automation.ErrorCategory]::ObjectNotFound, $Value)
}

# The stored rules a call names: by Name or DisplayName patterns (with a not-found error for
# each pattern without wildcards that matches nothing), by rule or filter objects (their
# InstanceID), or all. Errors are added to $Errors, to be written once the lock is released.
function script:Select-SimRules($Rules, [string]$Set, $Bound, $Errors) {
    $selected = [System.Collections.Generic.List[object]]::new()
    $byProperty = {
        param([string]$Property, [string]$Member, [string[]]$Patterns)
        foreach ($pattern in $Patterns) {
            $hits = @($Rules | Where-Object { Test-SimName ([string]$_.$Member) $pattern })
            if ($hits.Count -eq 0 -and -not [WildcardPattern]::ContainsWildcardCharacters($pattern)) {
                $Errors.Add((New-RuleNotFoundError $Property $pattern))
            }
            foreach ($hit in $hits) { if (-not $selected.Contains($hit)) { $selected.Add($hit) } }
        }
    }
    switch ($Set) {
        'ByName' { & $byProperty 'Name' 'name' $Bound['Name'] }
        'ByDisplayName' { & $byProperty 'DisplayName' 'display_name' $Bound['DisplayName'] }
        'GetAll' { foreach ($rule in $Rules) { $selected.Add($rule) } }
        default {
            # InputObject or an associated filter: the objects name their rules by InstanceID.
            $parameter = if ($Set -eq 'InputObject') { 'InputObject' } else { $Set.Substring(2) }
            foreach ($object in @($Bound[$parameter])) {
                foreach ($rule in $Rules) {
                    if ([string]::Equals([string]$rule.name, [string]$object.InstanceID, 'OrdinalIgnoreCase') -and
                        -not $selected.Contains($rule)) { $selected.Add($rule) }
                }
            }
        }
    }
    , $selected.ToArray()
}

# The rules of a ByQuery call: every given property must match one of its values.
function script:Test-SimQuery($Stored, $Bound) {
    if ($Bound.ContainsKey('Direction') -and [string]$Stored.direction -notin @($Bound['Direction'] | ForEach-Object { [string]$_ })) { return $false }
    if ($Bound.ContainsKey('Action') -and [string]$Stored.action -notin @($Bound['Action'] | ForEach-Object { [string]$_ })) { return $false }
    if ($Bound.ContainsKey('Enabled')) {
        $state = if ($Stored.enabled) { 'True' } else { 'False' }
        if ($state -notin @($Bound['Enabled'] | ForEach-Object { [string]$_ })) { return $false }
    }
    $true
}

function Get-NetFirewallRule {
    [CmdletBinding(DefaultParameterSetName = 'GetAll')]
    [OutputType('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallRule')]
    param(
        [Parameter(ParameterSetName = 'GetAll')]
        [switch]$All,

        [Parameter(ParameterSetName = 'ByName', Mandatory, Position = 0)]
        [Alias('ID')]
        [string[]]$Name,

        [Parameter(ParameterSetName = 'ByDisplayName', Mandatory)]
        [string[]]$DisplayName,

        [Parameter(ParameterSetName = 'ByQuery')]
        [Enabled[]]$Enabled,

        [Parameter(ParameterSetName = 'ByQuery')]
        [Direction[]]$Direction,

        [Parameter(ParameterSetName = 'ByQuery')]
        [Action[]]$Action,

        [Parameter(ParameterSetName = 'ByAssociatedNetFirewallAddressFilter', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallAddressFilter')]
        [psobject]$AssociatedNetFirewallAddressFilter,

        [Parameter(ParameterSetName = 'ByAssociatedNetFirewallApplicationFilter', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallApplicationFilter')]
        [psobject]$AssociatedNetFirewallApplicationFilter,

        [string]$PolicyStore,
        [string]$GPOSession,
        [switch]$TracePolicyStore
    )
    process {
        $set = $PSCmdlet.ParameterSetName
        $errors = [System.Collections.Generic.List[object]]::new()
        $rules = @(Get-SimRules)
        # The active store is the local store merged with policy; a policy that does not merge
        # local rules leaves none of them there.
        if ($PolicyStore -eq 'ActiveStore' -and -not (Get-SimPolicy).local_rules_in_active_store) { $rules = @() }
        $chosen = if ($set -eq 'ByQuery') {
            @($rules | Where-Object { Test-SimQuery $_ $PSBoundParameters })
        } else {
            Select-SimRules $rules $set $PSBoundParameters $errors
        }
        foreach ($rule in $chosen) { ConvertTo-SimRuleObject $rule }
        foreach ($record in $errors) { $PSCmdlet.WriteError($record) }
    }
}

function New-NetFirewallRule {
    [CmdletBinding(SupportsShouldProcess)]
    [OutputType('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallRule')]
    param(
        [Alias('ID')]
        [string]$Name,

        [Parameter(Mandatory)]
        [string]$DisplayName,

        [string]$Description,
        [string]$Group,
        [Enabled]$Enabled = 'True',
        [Profile]$Profile = 'Any',
        [Direction]$Direction = 'Inbound',
        [Action]$Action = 'Allow',
        [string]$Program,

        [ValidateNotNullOrEmpty()]
        [string[]]$RemoteAddress,

        [string]$PolicyStore,
        [string]$GPOSession
    )
    if (-not $PSCmdlet.ShouldProcess($DisplayName)) { return }
    $ruleName = if ($Name) { $Name } else { '{' + [guid]::NewGuid().ToString() + '}' }
    $errors = [System.Collections.Generic.List[object]]::new()
    $created = Update-SimRules {
        param($rules)
        if (@($rules | Where-Object { [string]::Equals([string]$_.name, $ruleName, 'OrdinalIgnoreCase') }).Count -gt 0) {
            $exception = [System.ComponentModel.Win32Exception]::new(183, 'Cannot create a file when that file already exists.')
            $errors.Add([System.Management.Automation.ErrorRecord]::new($exception, 'Windows System Error 183',
                    [System.Management.Automation.ErrorCategory]::ResourceExists, 'MSFT_NetFirewallRule'))
            return
        }
        $stored = [pscustomobject][ordered]@{
            name             = $ruleName
            display_name     = $DisplayName
            direction        = [string]$Direction
            action           = [string]$Action
            profile          = [string]$Profile
            enabled          = $Enabled -eq [Enabled]::True
            program          = if ($Program) { $Program } else { $null }
            remote_addresses = [string[]]@($RemoteAddress | Where-Object { $_ -ne 'Any' })
        }
        $rules.Add($stored)
        $stored
    }
    foreach ($record in $errors) { $PSCmdlet.WriteError($record) }
    if ($created) { ConvertTo-SimRuleObject $created }
}

function Set-NetFirewallRule {
    [CmdletBinding(DefaultParameterSetName = 'ByName', SupportsShouldProcess)]
    [OutputType('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallRule')]
    param(
        [Parameter(ParameterSetName = 'ByName', Mandatory, Position = 0)]
        [Alias('ID')]
        [string[]]$Name,

        [Parameter(ParameterSetName = 'ByDisplayName', Mandatory)]
        [string[]]$DisplayName,

        [Parameter(ParameterSetName = 'InputObject', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#MSFT_NetFirewallRule')]
        [psobject[]]$InputObject,

        [string]$NewDisplayName,
        [string]$Description,
        [Enabled]$Enabled,
        [Profile]$Profile,
        [Direction]$Direction,
        [Action]$Action,
        [string]$Program,

        [ValidateNotNullOrEmpty()]
        [string[]]$RemoteAddress,

        [string]$PolicyStore,
        [string]$GPOSession,
        [switch]$PassThru
    )
    process {
        $set = $PSCmdlet.ParameterSetName
        $bound = $PSBoundParameters
        $errors = [System.Collections.Generic.List[object]]::new()
        $changed = Update-SimRules {
            param($rules)
            foreach ($rule in (Select-SimRules $rules $set $bound $errors)) {
                if (-not $PSCmdlet.ShouldProcess([string]$rule.name)) { continue }
                if ($bound.ContainsKey('NewDisplayName')) { $rule.display_name = $NewDisplayName }
                if ($bound.ContainsKey('Enabled')) { $rule.enabled = $Enabled -eq [Enabled]::True }
                if ($bound.ContainsKey('Profile')) { $rule.profile = [string]$Profile }
                if ($bound.ContainsKey('Direction')) { $rule.direction = [string]$Direction }
                if ($bound.ContainsKey('Action')) { $rule.action = [string]$Action }
                if ($bound.ContainsKey('Program')) { $rule.program = if ($Program -and $Program -ne 'Any') { $Program } else { $null } }
                if ($bound.ContainsKey('RemoteAddress')) {
                    $rule.remote_addresses = [string[]]@($RemoteAddress | Where-Object { $_ -ne 'Any' })
                }
                $rule
            }
        }
        foreach ($record in $errors) { $PSCmdlet.WriteError($record) }
        if ($PassThru) { foreach ($rule in $changed) { ConvertTo-SimRuleObject $rule } }
    }
}

function Remove-NetFirewallRule {
    [CmdletBinding(DefaultParameterSetName = 'GetAll', SupportsShouldProcess)]
    param(
        [Parameter(ParameterSetName = 'GetAll')]
        [switch]$All,

        [Parameter(ParameterSetName = 'ByName', Mandatory, Position = 0)]
        [Alias('ID')]
        [string[]]$Name,

        [Parameter(ParameterSetName = 'ByDisplayName', Mandatory)]
        [string[]]$DisplayName,

        [Parameter(ParameterSetName = 'InputObject', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#MSFT_NetFirewallRule')]
        [psobject[]]$InputObject,

        [Parameter(ParameterSetName = 'ByAssociatedNetFirewallAddressFilter', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallAddressFilter')]
        [psobject]$AssociatedNetFirewallAddressFilter,

        [Parameter(ParameterSetName = 'ByAssociatedNetFirewallApplicationFilter', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallApplicationFilter')]
        [psobject]$AssociatedNetFirewallApplicationFilter,

        [string]$PolicyStore,
        [string]$GPOSession,
        [switch]$PassThru
    )
    process {
        $set = $PSCmdlet.ParameterSetName
        $bound = $PSBoundParameters
        $errors = [System.Collections.Generic.List[object]]::new()
        $removed = Update-SimRules {
            param($rules)
            foreach ($rule in (Select-SimRules $rules.ToArray() $set $bound $errors)) {
                if ($PSCmdlet.ShouldProcess([string]$rule.name)) {
                    $rules.Remove($rule) | Out-Null
                    $rule
                }
            }
        }
        foreach ($record in $errors) { $PSCmdlet.WriteError($record) }
        if ($PassThru) { foreach ($rule in $removed) { ConvertTo-SimRuleObject $rule } }
    }
}

# The filters of the given rules (piped by value), or of every rule.
function script:Get-SimFilters([string]$Set, $Rule, $Query, [scriptblock]$Convert) {
    $rules = @(Get-SimRules)
    if ($Set -eq 'ByAssociatedNetFirewallRule') {
        $rules = @($rules | Where-Object { [string]::Equals([string]$_.name, [string]$Rule.InstanceID, 'OrdinalIgnoreCase') })
    }
    foreach ($stored in $rules) {
        $filter = & $Convert $stored
        if ($null -eq $Query -or (& $Query $filter)) { $filter }
    }
}

function Get-NetFirewallApplicationFilter {
    [CmdletBinding(DefaultParameterSetName = 'GetAll')]
    [OutputType('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallApplicationFilter')]
    param(
        [Parameter(ParameterSetName = 'GetAll')]
        [switch]$All,

        [Parameter(ParameterSetName = 'ByQuery')]
        [string[]]$Program,

        [Parameter(ParameterSetName = 'ByAssociatedNetFirewallRule', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallRule')]
        [psobject]$AssociatedNetFirewallRule,

        [string]$PolicyStore,
        [string]$GPOSession
    )
    process {
        $query = if ($PSCmdlet.ParameterSetName -eq 'ByQuery' -and $Program) {
            { param($filter) Test-SimName $filter.Program $Program }.GetNewClosure()
        }
        Get-SimFilters $PSCmdlet.ParameterSetName $AssociatedNetFirewallRule $query ${function:ConvertTo-SimApplicationFilter}
    }
}

function Get-NetFirewallAddressFilter {
    [CmdletBinding(DefaultParameterSetName = 'GetAll')]
    [OutputType('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallAddressFilter')]
    param(
        [Parameter(ParameterSetName = 'GetAll')]
        [switch]$All,

        [Parameter(ParameterSetName = 'ByQuery')]
        [string[]]$RemoteAddress,

        [Parameter(ParameterSetName = 'ByAssociatedNetFirewallRule', Mandatory, ValueFromPipeline)]
        [PSTypeName('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallRule')]
        [psobject]$AssociatedNetFirewallRule,

        [string]$PolicyStore,
        [string]$GPOSession
    )
    process {
        $query = if ($PSCmdlet.ParameterSetName -eq 'ByQuery' -and $RemoteAddress) {
            { param($filter) @($filter.RemoteAddress | Where-Object { $_ -in $RemoteAddress }).Count -gt 0 }.GetNewClosure()
        }
        Get-SimFilters $PSCmdlet.ParameterSetName $AssociatedNetFirewallRule $query ${function:ConvertTo-SimAddressFilter}
    }
}

# The firewall profiles of the active policy (policy.json), by default as a machine without a
# firewall policy has them: every one on, local rules applied. Another store gets the same
# profiles; the service reads only the active one.
enum GpoBoolean { False = 0; True = 1; NotConfigured = 2 }

function Get-NetFirewallProfile {
    [CmdletBinding(DefaultParameterSetName = 'ByName')]
    [OutputType('Microsoft.Management.Infrastructure.CimInstance#root/standardcimv2/MSFT_NetFirewallProfile')]
    param(
        [Parameter(ParameterSetName = 'ByName', Position = 0)]
        [string[]]$Name = @('*'),

        [Parameter(ParameterSetName = 'GetAll')]
        [switch]$All,

        [string]$PolicyStore,
        [string]$GPOSession
    )
    foreach ($stored in @((Get-SimPolicy).profiles)) {
        $profileName = [string]$stored.name
        if (-not ($Name | Where-Object { $profileName -like $_ })) { continue }
        Add-CimTypeNames ([pscustomobject]@{
                Name                    = $profileName
                Enabled                 = [GpoBoolean][string]$stored.enabled
                DefaultOutboundAction   = [Action]::Allow
                AllowLocalFirewallRules = [GpoBoolean][string]$stored.allow_local_firewall_rules
            }) 'MSFT_NetFirewallProfile'
    }
}
