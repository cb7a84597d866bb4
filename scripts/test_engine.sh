#!/usr/bin/env bash
# The engine leg: the service's tests that drive PowerShell run a second time against the engine
# stand-in (tools/powershell_engine), where PowerShell 7 parses, binds and runs every script the
# service sends and only Windows's own commands are simulated. Same build tree as the main run.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

scripts/bootstrap.sh native engine

jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

# The tests that drive each script form, and the runner's exit-code and stream rules.
tests=(
  'Engine\.'                         # the stand-in itself: command resolution, error records
  'Table/Quoting\.|QuotingLists\.'   # the quoting table in every quoted slot
  'PowerShellRunner\.'               # arguments, quoting, streams, exit codes, time limit
  'EngineHost\.'                     # the resident host's bootstrap against -Command
  'LocalAi\.'                        # local AI discovery, process stop
  'AddressRulesTest\.'               # address rule write, listing, removal except named rules
  'Changes/RepairTest\.'             # address rule repair after outside changes
  'ProgramRules\.'                   # program rule listing, creation, removal by name
  'Enforcement\.'                    # the block, refresh, reset: every form through the service
  'LocalEnforcement\.(AnApplication|AModelServer)'  # late starters: running AI software discovery
  'CtlSelfTest\.Runs'               # the self-test: every firewall form, policy and version
  'Cases/CtlFirewallPolicy\.'        # the active policy check against each modelled policy
  'CodePage\.(NonAscii|Constrained)'  # escaped values; every form under ConstrainedLanguage
)
# Tests that give a whole sweep less time than PowerShell 7 takes to start stay on the strict
# stand-in, whose runs take milliseconds.
strict_only=(
  'LocalAi\.HungStopEndsWithinTheSweepBudget'  # a one-second budget for discovery and stop
  # 64 spellings found and stopped within the 10 s budget: on a loaded machine PowerShell 7 takes
  # most of it to start; the one-run stop form is proven by LocalAi.EveryNameIsStoppedInOneRun.
  'LocalAi\.SpellingsThatDifferOnlyInCaseAreOneName'
)
# Tests of the service's own logic (timing, mode, what it skips) that send no script form the
# tests above do not already send; they would add minutes of PowerShell starts and prove nothing
# more about PowerShell.
same_forms=(
  'AddressRulesTest\.(AnAddressThatStaysIsNeverUnblocked|NothingIsRemovedUntilEveryWriteSucceeded|UntilTheListingIsDueAnUnchangedPassRunsNothing)'
  'Enforcement\.(ALateRefreshNeverRebuildsAfterAReset|MissingCatalogueIsAuditedEveryCycleWhileBlockedOnly|PassesWithUnchangedAddressesRunNoRulePowerShell|RecoveryStopsTheRefreshWithinOneCycle|UnusableEndpointNameFailsTheBlockAfterTheProgramRules)'
)
regex="^($(IFS='|'; echo "${tests[*]}"))"
skip=("${strict_only[@]}" "${same_forms[@]}")
exclude="^($(IFS='|'; echo "${skip[*]}"))"
# A test that fails is run once more: with two cores, PowerShell 7's start can take seconds, and a
# sweep has the product's budget of 10 s for its two runs. A script that PowerShell parses or
# binds differently fails both times.
VORN_TEST_POWERSHELL=engine ctest --preset ci -R "$regex" -E "$exclude" -j "$jobs" --no-tests=error \
  --repeat until-pass:2
