#!/usr/bin/env bash
# The reliability campaign: for SECONDS (default 600) in all, the coverage-guided fuzzer
# runs whole programs on machines its inputs describe (about four fifths of the time), then
# the fault matrix, SIGKILL durability runs, bad-input tables and random host scenarios
# (closed descriptors, planted files and links, odd paths, trace names, Ctrl-C, concurrent
# runs; vm7400img commands on sound and crafted drives with OUT of every kind, standard
# output and error on the drive's files, a drive held by a run) and the unit's properties
# (every drive vm7400init makes passes check; no write through a unit's view leaves a
# fault check finds: random geometries, bad tracks, plans and client writes) run with extra
# cases, and random batch runs on random prior states of a drive (prepared, description
# lost, reached through links, held by another program, blank, missing): no prepared drive
# formatted without --force, no drive left that check faults, nothing changed it must not;
# and random client writes through the real servers (nbdkit with the plugin and the NBD
# library's client; vm7400img mount with dd and mtools), each session ended cleanly: no
# drive left that check faults, no write the client was told is kept missing afterwards.
# Prints the figures; exits non-zero if anything was found or lost.
#
#   scripts/campaign.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-600}"
scripts/install-deps.sh cmake g++ make pkg-config libgtest-dev libvterm-dev nlohmann-json3-dev fdisk strace file mtools \
    dosfstools faketime tmux clang libclang-rt-14-dev nbdkit nbdkit-plugin-dev libnbd-bin python3-libnbd \
    fuse3 libfuse3-dev >&2

jobs="$(nproc)"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" >/dev/null
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" >/dev/null

work="$root/build/campaign"
rm -rf "$work/artifacts"
mkdir -p "$work/corpus" "$work/artifacts"
fuzz_seconds=$(( seconds * 4 / 5 ))
[ "$fuzz_seconds" -lt 10 ] && fuzz_seconds=10
workers=$(( jobs > 1 ? jobs - 1 : 1 ))

start=$(date +%s)
build/fuzz/vm7400fuzz -fork="$workers" -max_total_time="$fuzz_seconds" -timeout=120 \
    -rss_limit_mb=4096 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" fuzz/corpus \
    >"$work/fuzz.log" 2>&1 || true
fuzz_elapsed=$(( $(date +%s) - start ))
last="$(grep -E '^#[0-9]+: ' "$work/fuzz.log" | tail -n 1 || true)"
fuzz_runs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")"
failures="$(sed -E 's/.*oom\/timeout\/crash: ([0-9]+)\/([0-9]+)\/([0-9]+).*/\1 \2 \3/' <<<"$last")"
read -r ooms hangs crashes <<<"${failures:-0 0 0}"
crash_files=$(find "$work/artifacts" -name 'crash-*' | wc -l)
hang_files=$(find "$work/artifacts" -name 'timeout-*' | wc -l)
corpus_size=$(find "$work/corpus" -type f | wc -l)

# The remaining time goes to the deterministic campaigns, with extra random kill points.
left=$(( seconds - fuzz_elapsed ))
kill_cases=$(( left > 20 ? left * 2 : 20 ))
host_cases=$(( left > 20 ? left * 10 : 200 ))
tool_cases=$(( left > 20 ? left * 10 : 1000 ))
unit_cases=$(( left > 20 ? left / 2 : 10 ))
batch_cases=$(( left > 20 ? left : 20 ))
client_cases=$(( left > 20 ? left / 4 : 8 ))
report="$work/report.txt"
rm -f "$report"
set +e
VM7400_CAMPAIGN_REPORT="$report" VM7400_CAMPAIGN_CASES="$kill_cases" \
    VM7400_CAMPAIGN_HOST_CASES="$host_cases" VM7400_CAMPAIGN_TOOL_CASES="$tool_cases" \
    VM7400_CAMPAIGN_UNIT_CASES="$unit_cases" VM7400_CAMPAIGN_BATCH_CASES="$batch_cases" \
    VM7400_CAMPAIGN_CLIENT_CASES="$client_cases" build/release/tests/vm7400tests \
    --gtest_filter='Cells/FaultMatrix.*:Durability.*:BadInput.*:Options/BadCommandLine.*:HostScenarios.*:UnitProperties.*:BatchScenarios.*:ClientWrites.*' \
    >"$work/tests.log" 2>&1
tests_status=$?
set -e

sum() { awk -v n="$1" -v f="$2" '$1 == n { s += $f } END { print s + 0 }' "$report"; }
printf 'fuzz runs        %s in %s s\n' "${fuzz_runs:-0}" "$fuzz_elapsed"
printf 'corpus inputs    %s\n' "$corpus_size"
printf 'crashes          %s\n' "$(( crashes > crash_files ? crashes : crash_files ))"
printf 'hangs            %s\n' "$(( hangs > hang_files ? hangs : hang_files ))"
printf 'out of memory    %s\n' "${ooms:-0}"
printf 'matrix cases     %s, lost data in %s\n' "$(sum matrix-cases 2)" "$(sum matrix-cases 3)"
printf 'kill points      %s, lost data in %s\n' "$(sum kill-points 2)" "$(sum kill-points 3)"
printf 'bad inputs       %s, lost data in %s\n' "$(sum bad-inputs 2)" "$(sum bad-inputs 3)"
printf 'host scenarios   %s (%s of vm7400img on crafted drives), changed a file they must not in %s, hung in %s\n' \
    "$(( $(sum host-scenarios 2) + $(sum tool-scenarios 2) ))" "$(sum tool-scenarios 2)" \
    "$(( $(sum host-scenarios 3) + $(sum tool-scenarios 3) ))" \
    "$(( $(sum host-hangs 3) + $(sum tool-hangs 3) ))"
printf 'faulty drives    written through in %s of %s vm7400img scenarios\n' \
    "$(sum tool-faulty-writes 3)" "$(sum tool-faulty-writes 2)"
printf 'fresh drives     %s made by vm7400init, failing check in %s\n' \
    "$(sum fresh-drives 2)" "$(sum fresh-drives 3)"
printf 'view writes      %s through the unit'"'"'s view, leaving a fault check finds in %s\n' \
    "$(sum view-writes 2)" "$(sum view-writes 3)"
printf 'client writes    %s through real clients leaving a fault in %s, acknowledged and lost in %s of %s kept\n' \
    "$(sum client-writes 2)" "$(sum client-writes 3)" "$(sum client-lost 3)" "$(sum client-lost 2)"
printf 'batch scenarios  %s, prepared drives formatted without --force in %s, drives check faults in %s, changed a file they must not in %s, hung in %s\n' \
    "$(sum batch-scenarios 2)" "$(sum batch-scenarios 3)" "$(sum batch-faulty 3)" \
    "$(sum batch-changed 3)" "$(sum batch-hangs 3)"
if [ "$tests_status" -ne 0 ]; then
    echo "reliability tests failed: see $work/tests.log" >&2
fi
lost=$(( $(sum matrix-cases 3) + $(sum kill-points 3) + $(sum bad-inputs 3) + $(sum host-scenarios 3) + $(sum host-hangs 3) \
    + $(sum tool-scenarios 3) + $(sum tool-hangs 3) + $(sum fresh-drives 3) + $(sum view-writes 3) + $(sum client-writes 3) + $(sum client-lost 3) \
    + $(sum batch-scenarios 3) + $(sum batch-faulty 3) + $(sum batch-changed 3) + $(sum batch-hangs 3) ))
found=$(( crashes + hangs + ooms + crash_files + hang_files + lost + tests_status ))
if [ "$found" -ne 0 ]; then
    echo "campaign found faults; artifacts in $work/artifacts" >&2
    exit 1
fi
