#!/usr/bin/env bash
# Runs one end-to-end test of the browser extension in a headless Chromium:
#   run_e2e.sh <harness program> <test script in e2e/> <work folder> <time limit in seconds>
# Installs playwright-core from the lock file when missing, keeps HOME and TMPDIR in the work
# folder, runs the browser and the harness in a network namespace of their own where the machine
# allows it, and kills everything when the time limit passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$1
script=$2
work=$3
limit=$4

cd "$here/e2e"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --silent --no-audit --no-fund
fi

# The browser puts a Unix socket below TMPDIR, whose path must stay short: the test's folder is
# made under /tmp and linked from the work folder (kept after a failure, for a look).
if [ -L "$work" ]; then rm -rf "$(readlink "$work")"; fi
rm -rf "$work"
mkdir -p "$(dirname "$work")"
root=$(mktemp -d /tmp/tavlin-e2e.XXXXXX)
ln -s "$root" "$work"
work=$root
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" TMPDIR="$work/tmp"
export TAVLIN_EXTENSION_HARNESS="$harness"
export TAVLIN_EXTENSION_DIR="$here/../../extension"
export TAVLIN_E2E_WORK="$work"
export PATH="$PATH:/usr/sbin:/sbin"

command=(node --test-reporter=tap "$here/e2e/$script")
# Inside a new network namespace only the loopback interface exists: nothing can leave.
inner='ip link set lo up && exec "$@"'
if unshare -n true 2>/dev/null; then
  ns=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  ns=(unshare -rn)
else
  echo "note: no network namespace on this machine; the browser stays offline by its flags alone" >&2
  ns=()
fi
status=0
if [ ${#ns[@]} -gt 0 ]; then
  timeout -k 10 "$limit" "${ns[@]}" sh -c "$inner" sh "${command[@]}" || status=$?
else
  timeout -k 10 "$limit" "${command[@]}" || status=$?
fi
[ "$status" -eq 0 ] && rm -rf "$root"
exit "$status"
