#!/usr/bin/env bash
# What CI costs on a machine of two cores: clones this repository's current
# commit fresh into a temporary folder (uncommitted changes and earlier builds
# stay out), runs .ci/run there with CI=true pinned to two processors, and
# reports the run's wall time and processor time. CI allows a run 90 minutes.
#
#   bash scripts/ci-budget.sh [commit]      (default: HEAD)
#
# KESTRUNE_BUDGET_CPUS names the processors to pin to (taskset's list form,
# default 0,1). The clone is removed at the end; the run's output is shown
# as it goes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
commit="$(git -C "$here" rev-parse --verify "${1:-HEAD}^{commit}")"
cpus="${KESTRUNE_BUDGET_CPUS:-0,1}"

work="$(mktemp -d)"
# The run command's own test starts the program as another user, who must
# reach the clone: mktemp's folder is the caller's alone.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-checkout "$here" "$work/repo"
git -C "$work/repo" checkout --quiet --detach "$commit"

echo "ci-budget: commit $commit on processors $cpus, in $work/repo"
TIMEFORMAT="ci-budget: wall time %0lR, user %0U s, sys %0S s (processors $cpus)"
set +e
time (cd "$work/repo" && CI=true taskset -c "$cpus" bash .ci/run)
status=$?
set -e
echo "ci-budget: .ci/run ended with status $status"
exit "$status"
