#!/usr/bin/env bash
# Every measure of the engine beside its peer command, in one run on the same data:
# medians of RUNS runs (at least 5), the sides taking turns at going first, with
# `sync` and the same memory warm-up before every operation (the first touch of
# new memory is slow on some machines and would otherwise decide who wins).
#
#   bench/run-all.sh [BUILD_DIR=build] [BEFORE_BUILD_DIR]
#
# With BEFORE_BUILD_DIR (a build of older code with the same bench_one), every
# measure of Brontal is taken with both builds in the same run and the table
# shows both. Environment: RUNS (5), WARM_MIB (1024), BIG_MIB (1024),
# MILLION (1000000: entries of the big folder), WINDOW_ENTRIES (100000).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
before=${2:+$(cd "$2" && pwd)}
runs=${RUNS:-5}
warm_mib=${WARM_MIB:-1024}
big_mib=${BIG_MIB:-1024}
million=${MILLION:-1000000}
window_entries=${WINDOW_ENTRIES:-100000}
(( runs >= 5 )) || { echo "RUNS must be at least 5" >&2; exit 2; }
after_one=$build/bin/bench_one
[[ -x $after_one ]] || { echo "no $after_one: build first" >&2; exit 2; }
sides=(after)
if [[ -n $before ]]; then
    before_one=$before/bin/bench_one
    [[ -x $before_one ]] || { echo "no $before_one: build first" >&2; exit 2; }
    sides=(before after)
fi
one_of() { if [[ $1 == before ]]; then echo "$before_one"; else echo "$after_one"; fi; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brontal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
phone=$work/phone
storage=$phone/Brontal
window_phone=$work/window-phone
mkdir -p "$storage" "$work/src" "$window_phone/Brontal"

echo "setting up in $work ..." >&2
head -c "$((big_mib << 20))" /dev/urandom > "$work/src/big.bin"
"$after_one" files "$work/src/tree" 10000 1024 100
mkdir -p "$work/src/none"
"$after_one" files "$storage/list" 100000 0 1
"$after_one" files "$storage/tree" 199000 0 199
"$after_one" files "$storage/million" "$million" 0 1
"$after_one" files "$window_phone/Brontal" "$window_entries" 0 1
sync

before_each() {
    sync
    "$after_one" warm "$warm_mib" > /dev/null
}

ms_now() { date +%s%N | cut -c1-13; }

# A command's wall time in ms.
timed() {
    local start end
    start=$(ms_now)
    "$@" > /dev/null
    end=$(ms_now)
    echo $((end - start))
}

field() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p"; }

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

clean_round_trip() { rm -rf "$storage/up" "$work/out"; mkdir -p "$storage/up" "$work/out"; sync; }

# Brontal's measures: each takes the side (before, after) and prints its figure(s).
brontal_round_trip() { clean_round_trip; before_each; "$(one_of "$1")" roundtrip "$phone" "$2" "$work/out" | field ms; }
brontal_upload() { clean_round_trip; before_each; "$(one_of "$1")" upload "$phone" "$2" | field ms; }
brontal_list() { before_each; "$(one_of "$1")" list "$phone" "$2" | field ms; }
brontal_list_model() { before_each; "$(one_of "$1")" listmodel "$phone" '\Brontal\list\'; }
brontal_search() { before_each; "$(one_of "$1")" search "$phone" "$2" 'f7_1' 'f7_12'; }
# Under Xvfb when it is there, as a user's desktop would show it; offscreen otherwise.
brontal_window() {
    before_each
    if command -v xvfb-run > /dev/null; then
        xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$(one_of "$1")" window "$window_phone" 2> /dev/null | field ms
    else
        "$(one_of "$1")" window "$window_phone" 2> /dev/null | field ms
    fi
}
# System calls of a 10,000-file round trip, less those of a round trip of an empty folder.
strace_calls() { strace -f -c -o "$work/strace.txt" "$@" > /dev/null; awk '$NF == "total" { print $4 }' "$work/strace.txt"; }
brontal_calls_per_file() {
    local side=$1 all none
    clean_round_trip; all=$(strace_calls "$(one_of "$side")" roundtrip "$phone" "$work/src/tree" "$work/out")
    clean_round_trip; none=$(strace_calls "$(one_of "$side")" roundtrip "$phone" "$work/src/none" "$work/out")
    awk -v a="$all" -v n="$none" 'BEGIN { printf "%.1f", (a - n) / 10000 }'
}

# The peers.
cp_round_trip() {
    clean_round_trip; before_each
    timed sh -c 'cp -r "$1" "$2/" && cp -r "$2/$(basename "$1")" "$3/" && sync' sh "$1" "$storage/up" "$work/out"
}
cp_upload() { clean_round_trip; before_each; timed sh -c 'cp "$1" "$2/" && sync' sh "$1" "$storage/up"; }
find_list() { before_each; timed find "$1" -mindepth 1 -maxdepth 1 -printf '%s %T@\n'; }
find_stat_search() { before_each; timed find "$storage/tree" -printf '%s %T@ %f\n'; }
find_search() {
    before_each
    local start end
    start=$(ms_now)
    find_kib=$( { /usr/bin/time -f '%M' find "$storage/tree" -iname '*f7_1*' > /dev/null; } 2>&1 | tail -1)
    end=$(ms_now)
    find_ms=$((end - start))
}
cp_calls_per_file() {
    local all none
    clean_round_trip
    all=$(strace_calls sh -c 'cp -r "$1" "$2/" && cp -r "$2/$(basename "$1")" "$3/"' sh "$work/src/tree" "$storage/up" "$work/out")
    clean_round_trip
    none=$(strace_calls sh -c 'cp -r "$1" "$2/" && cp -r "$2/$(basename "$1")" "$3/"' sh "$work/src/none" "$storage/up" "$work/out")
    awk -v a="$all" -v n="$none" 'BEGIN { printf "%.1f", (a - n) / 10000 }'
}

declare -A fig   # fig[side.measure] = space-separated figures of the runs
add() { fig[$1]="${fig[$1]:-} $2"; }
declare -a peer_big peer_small peer_up peer_list peer_million peer_stat peer_iname peer_iname_kib

# One side's measures of one run.
measure_side() {
    local s=$1 line
    add "$s.big" "$(brontal_round_trip "$s" "$work/src/big.bin")"
    add "$s.small" "$(brontal_round_trip "$s" "$work/src/tree")"
    add "$s.up" "$(brontal_upload "$s" "$work/src/big.bin")"
    add "$s.list" "$(brontal_list "$s" '\Brontal\list\')"
    add "$s.million_list" "$(brontal_list "$s" '\Brontal\million\')"
    line=$(brontal_search "$s" '\Brontal\tree\')
    add "$s.search" "$(field ms <<< "$line")"
    add "$s.per_entry" "$(field heap_per_entry <<< "$line")"
    add "$s.refine" "$(field refine_ms <<< "$line")"
    line=$("$(one_of "$s")" search "$phone" '\Brontal\million\' 'f0_1' 'f0_12' )
    add "$s.million_peak" "$(field peak_kib <<< "$line")"
    add "$s.million_refine" "$(field refine_ms <<< "$line")"
    add "$s.window" "$(brontal_window "$s")"
    add "$s.window_list" "$("$(one_of "$s")" list "$window_phone" '\Brontal\' | field ms)"
}

measure_peers() {
    peer_big+=("$(cp_round_trip "$work/src/big.bin")")
    peer_small+=("$(cp_round_trip "$work/src/tree")")
    peer_up+=("$(cp_upload "$work/src/big.bin")")
    peer_list+=("$(find_list "$storage/list")")
    peer_million+=("$(find_list "$storage/million")")
    peer_stat+=("$(find_stat_search)")
    find_search
    peer_iname+=("$find_ms"); peer_iname_kib+=("$find_kib")
}

for ((run = 1; run <= runs; ++run)); do
    echo "run $run of $runs ..." >&2
    order=("${sides[@]}" peers)
    ((run % 2)) || order=(peers $(printf '%s\n' "${sides[@]}" | tac))
    for side in "${order[@]}"; do
        if [[ $side == peers ]]; then measure_peers; else measure_side "$side"; fi
    done
done

# The first listing of a process, into the list model and by the engine alone,
# in five processes each, taking turns.
for side in "${sides[@]}"; do
    for ((p = 1; p <= 5; ++p)); do
        model=$(brontal_list_model "$side")
        add "$side.model" "$(field ms <<< "$model")"
        add "$side.row_bytes" "$(field heap_per_row <<< "$model")"
        add "$side.engine_cold" "$(brontal_list "$side" '\Brontal\list\')"
    done
    add "$side.calls" "$(brontal_calls_per_file "$side")"
done
cp_calls=$(cp_calls_per_file)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
med() { median ${fig[$1]}; }
# Ratios of the five cold listings, in process order.
cold_ratios() {
    local -a m e; read -ra m <<< "${fig[$1.model]}"; read -ra e <<< "${fig[$1.engine_cold]}"
    local out="" i
    for i in "${!m[@]}"; do out+="$(ratio "${m[$i]}" "${e[$i]}") "; done
    echo "${out% }" | sed 's/ / \/ /g'
}

P_big=$(median "${peer_big[@]}"); P_small=$(median "${peer_small[@]}"); P_up=$(median "${peer_up[@]}")
P_list=$(median "${peer_list[@]}"); P_million=$(median "${peer_million[@]}")
P_stat=$(median "${peer_stat[@]}"); P_iname=$(median "${peer_iname[@]}"); P_iname_kib=$(median "${peer_iname_kib[@]}")

# One cell per side: "figure (ratio)".
cells() { # measure-printer for a side
    local printer=$1 s out=""
    for s in "${sides[@]}"; do out+=" $($printer "$s") |"; done
    echo "${out% |}"
}
c_per_entry() { echo "$(med "$1.per_entry") B"; }
c_million_peak() { echo "$(mib "$(med "$1.million_peak")") MiB"; }
c_million_refine() { echo "$(med "$1.million_refine") ms"; }
c_search_stat() { echo "$(med "$1.search") ms ($(ratio "$(med "$1.search")" "$P_stat"))"; }
c_search_iname() { echo "$(med "$1.search") ms ($(ratio "$(med "$1.search")" "$P_iname"))"; }
c_row() { echo "$(med "$1.row_bytes") B"; }
c_cold() { cold_ratios "$1"; }
c_window() { echo "$(med "$1.window") ms ($(ratio "$(med "$1.window")" "$(med "$1.window_list")")× the listing)"; }
c_million_list() { echo "$(med "$1.million_list") ms ($(ratio "$(med "$1.million_list")" "$P_million"))"; }
c_calls() { echo "$(med "$1.calls")"; }
c_up() { echo "$(med "$1.up") ms ($(ratio "$(med "$1.up")" "$P_up"))"; }
c_big() { echo "$(med "$1.big") ms ($(ratio "$(med "$1.big")" "$P_big"))"; }
c_small() { echo "$(med "$1.small") ms ($(ratio "$(med "$1.small")" "$P_small"))"; }
c_list() { echo "$(med "$1.list") ms ($(ratio "$(med "$1.list")" "$P_list"))"; }
c_refine() { echo "$(med "$1.refine") ms"; }

row() { printf '| %s |%s | %s | %s |\n' "$1" "$(cells "$2")" "$3" "$4"; }

echo "medians of $runs runs, turns about, sync and $warm_mib MiB warm-up before every operation"
echo "after: $build${before:+; before: $before}"
header="| measure |"; rule="|---|"
for s in "${sides[@]}"; do header+=" $s |"; rule+="---|"; done
echo "$header peer | target |"; echo "$rule---|---|"
row "memory kept per searched entry" c_per_entry "" "≤ 100 B"
row "search peak memory, $million entries" c_million_peak "" "≤ 150 MiB"
row "refinement of $million stored results" c_million_refine "" "≤ 100 ms"
row "search of 199,200 entries (ratio to the peer)" c_search_stat "\`find -printf '%s %T@ %f\\n'\` $P_stat ms" "≤ 1.0"
row "same vs \`find -iname\` (names only)" c_search_iname "\`find -iname\` $P_iname ms, $(mib "$P_iname_kib") MiB" "report"
row "memory kept per list row" c_row "" "≤ 120 B"
row "listing 100,000 entries into the list model, first of a process, vs the engine alone (5 processes)" c_cold "" "≤ 1.3 in each"
row "window start to a filled window, storage folder of $window_entries entries" c_window "" "≤ 1.5 s and ≤ 2×"
row "listing $million entries (ratio to the peer)" c_million_list "\`find -printf '%s %T@'\` $P_million ms" "≤ 1.0"
row "system calls per file, 10,000 × 1 KiB round trip" c_calls "\`cp -r\` $cp_calls" "≤ 24"
row "$big_mib MiB upload alone, with sync" c_up "\`cp\` $P_up ms" "≤ 1.05"
row "$big_mib MiB round trip, with sync" c_big "\`cp\` $P_big ms" "keep ≤ 1.05"
row "10,000 × 1 KiB round trip, with sync" c_small "\`cp -r\` $P_small ms" "≤ 1.5"
row "listing 100,000 entries" c_list "\`find -printf '%s %T@'\` $P_list ms" "keep ≤ 1.0"
row "refinement of 199,200 stored entries" c_refine "" "keep ≤ 100 ms"
for s in "${sides[@]}"; do
    echo "runs ($s, ms): big${fig[$s.big]}; small${fig[$s.small]}; upload${fig[$s.up]}; list${fig[$s.list]}; search${fig[$s.search]}; window${fig[$s.window]}; cold model${fig[$s.model]} / engine${fig[$s.engine_cold]}"
done
echo "runs (peers, ms): big ${peer_big[*]}; small ${peer_small[*]}; upload ${peer_up[*]}; list ${peer_list[*]}; find -printf ${peer_stat[*]}; find -iname ${peer_iname[*]}"
