#!/usr/bin/env bash
# Runs the commands of the README's "Run a line" section as they are written, against the built
# programs, with the board cycle stopped by SIGINT after a round of boards instead of by a
# user's Ctrl-C. Arguments: the folder of the built programs, the source tree.
# The machine's own ports stay out of it (the station lists an empty sysfs tree), and the
# simulator, the database and the locks live in a scratch folder.
set -euo pipefail
bin=$1
cd "$2"

fail() {
    echo "run_a_line: $*" >&2
    exit 1
}

scratch=$(mktemp -d)
sim=
cycle=
cleanup() {
    local pid
    for pid in $cycle $sim; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/sys/class/tty" "$scratch/dev" "$scratch/run" "$scratch/data" "$scratch/lock"
export KVAT_SYSFS_ROOT=$scratch/sys KVAT_DEV_ROOT=$scratch/dev XDG_RUNTIME_DIR=$scratch/run \
    XDG_DATA_HOME=$scratch/data KVAT_LOCK_DIR=$scratch/lock

# Bounded waits, so that a station that never gets there fails instead of hanging.
wait_until() {
    local what=$1
    shift
    for _ in $(seq 200); do
        "$@" && return 0
        sleep 0.05
    done
    fail "$what"
}
four_published() { [ "$("$bin/kvat" --sim-ports ports | grep -c '(simulated)')" -eq 4 ]; }
four_boards() { [ "$(grep -c ': pass, chip .*, serial KV-' "$scratch/out")" -ge 4 ]; }

mapfile -t lines < <(awk '/^## Run a line$/ { section = 1 }
    section && /^```sh$/ { block = 1; next }
    block && /^```$/ { exit }
    block { print }' README.md)
[ "${#lines[@]}" -ge 6 ] || fail "the README's Run a line section has no command block"

ran=0
for line in "${lines[@]}"; do
    command=$(sed -e 's/[[:space:]]*#.*$//' -e "s|build/bin/|$bin/|g" <<<"$line")
    echo "run_a_line: $line"
    case $command in
    scripts/*)
        # The build: the tests run on the programs that are built already.
        continue ;;
    *'&')
        eval "exec ${command%&}" >"$scratch/sim.out" 2>&1 &
        sim=$!
        wait_until "the simulator's writers were not published" four_published ;;
    'kill %1')
        kill "$sim"
        wait "$sim" || [ $? -eq 143 ] || fail "the simulator did not end cleanly"
        sim= ;;
    *--cycle*)
        eval "exec $command" >"$scratch/out" 2>"$scratch/err" &
        cycle=$!
        wait_until "four boards did not pass: $(cat "$scratch/out" "$scratch/err")" four_boards
        kill -INT "$cycle"
        status=0
        wait "$cycle" || status=$?
        cycle=
        [ "$status" -eq 130 ] || fail "the cycle ended with status $status: $(cat "$scratch/err")"
        grep -q '^boards passed [0-9]*, failed [0-9]*, yield ' "$scratch/err" ||
            fail "the cycle gave no counts: $(cat "$scratch/err")" ;;
    *)
        eval "$command" >"$scratch/out" 2>"$scratch/err" ||
            fail "'$line' failed: $(cat "$scratch/err")" ;;
    esac
    ran=$((ran + 1))
done
[ "$ran" -eq $((${#lines[@]} - 1)) ] || fail "ran $ran of the ${#lines[@]} commands"
# The last query was the yield: the cycle's boards on the rehearsal's row (day, station, the
# two words of the recipe's name, boards, ...).
awk '/KV-200 rehearsal/ && $5 >= 4 { found = 1 } END { exit !found }' "$scratch/out" ||
    fail "log yield does not count the cycle's boards: $(cat "$scratch/out")"
echo "run_a_line: the README's station ran, $(grep -c . "$scratch/out") lines of yield"
