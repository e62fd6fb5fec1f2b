#!/usr/bin/env bash
# Every measure of the engine beside its peer command, in one run on the same data:
# medians of RUNS runs (at least 5), the two sides taking turns at going first,
# with `sync` and the same memory warm-up before every operation (the first touch
# of new memory is slow on some machines and would otherwise decide who wins).
#
#   bench/run-all.sh [BUILD_DIR=build]      environment: RUNS (5), WARM_MIB (1024), BIG_MIB (1024)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
one=$build/bin/bench_one
runs=${RUNS:-5}
warm_mib=${WARM_MIB:-1024}
big_mib=${BIG_MIB:-1024}
(( runs >= 5 )) || { echo "RUNS must be at least 5" >&2; exit 2; }
[[ -x $one ]] || { echo "no $one: build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brontal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
phone=$work/phone
storage=$phone/Brontal
mkdir -p "$storage" "$work/src"

echo "setting up in $work ..." >&2
head -c "$((big_mib << 20))" /dev/urandom > "$work/src/big.bin"
"$one" files "$work/src/tree" 10000 1024 100
"$one" files "$storage/list" 100000 0 1
"$one" files "$storage/tree" 199000 0 199
sync

before_each() {
    sync
    "$one" warm "$warm_mib" > /dev/null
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

brontal_round_trip() { clean_round_trip; before_each; "$one" roundtrip "$phone" "$1" "$work/out" | field ms; }
cp_round_trip() {
    clean_round_trip; before_each
    timed sh -c 'cp -r "$1" "$2/" && cp -r "$2/$(basename "$1")" "$3/" && sync' sh "$1" "$storage/up" "$work/out"
}

brontal_list() { before_each; "$one" list "$phone" '\Brontal\list\' | field ms; }
find_list() { before_each; timed find "$storage/list" -mindepth 1 -maxdepth 1 -printf '%s %T@\n'; }

search_line=""
brontal_search() { before_each; search_line=$("$one" search "$phone" '\Brontal\tree\' 'f7_1' 'f7_12'); }
find_search() {
    before_each
    local start end
    start=$(ms_now)
    find_kib=$( { /usr/bin/time -f '%M' find "$storage/tree" -iname '*f7_1*' > /dev/null; } 2>&1 | tail -1)
    end=$(ms_now)
    find_ms=$((end - start))
}

declare -a big_b big_p small_b small_p list_b list_p search_b search_p mem_b mem_p refine_b
for ((run = 1; run <= runs; ++run)); do
    echo "run $run of $runs ..." >&2
    if ((run % 2)); then
        big_b+=("$(brontal_round_trip "$work/src/big.bin")"); big_p+=("$(cp_round_trip "$work/src/big.bin")")
        small_b+=("$(brontal_round_trip "$work/src/tree")"); small_p+=("$(cp_round_trip "$work/src/tree")")
        list_b+=("$(brontal_list)"); list_p+=("$(find_list)")
        brontal_search; find_search
    else
        big_p+=("$(cp_round_trip "$work/src/big.bin")"); big_b+=("$(brontal_round_trip "$work/src/big.bin")")
        small_p+=("$(cp_round_trip "$work/src/tree")"); small_b+=("$(brontal_round_trip "$work/src/tree")")
        list_p+=("$(find_list)"); list_b+=("$(brontal_list)")
        find_search; brontal_search
    fi
    search_b+=("$(field ms <<< "$search_line")"); search_p+=("$find_ms")
    mem_b+=("$(field peak_kib <<< "$search_line")"); mem_p+=("$find_kib")
    refine_b+=("$(field refine_ms <<< "$search_line")")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
row() { # operation, brontal, peer text, peer value, target
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5"
}

B=$(median "${big_b[@]}"); P=$(median "${big_p[@]}")
S=$(median "${small_b[@]}"); SP=$(median "${small_p[@]}")
L=$(median "${list_b[@]}"); LP=$(median "${list_p[@]}")
Q=$(median "${search_b[@]}"); QP=$(median "${search_p[@]}")
M=$(median "${mem_b[@]}"); MP=$(median "${mem_p[@]}")
R=$(median "${refine_b[@]}")

echo "medians of $runs runs, turns about, sync and $warm_mib MiB warm-up before every operation ($build)"
echo "| operation | Brontal | peer | ratio now | target |"
echo "|---|---|---|---|---|"
row "$big_mib MiB round trip, with sync" "$B ms" "\`cp\` $P ms" "$(ratio "$B" "$P")" "keep ≤ 1.05"
row "10,000 × 1 KiB round trip, with sync" "$S ms" "\`cp -r\` $SP ms" "$(ratio "$S" "$SP")" "≤ 1.5"
row "listing 100,000 entries" "$L ms" "\`find -printf '%s %T@'\` $LP ms" "$(ratio "$L" "$LP")" "keep ≤ 1.0"
row "search of 199,200 entries" "$Q ms" "\`find -iname\` $QP ms" "$(ratio "$Q" "$QP")" "≤ 2.0"
row "peak memory of that search" "$(mib "$M") MiB" "\`find\` $(mib "$MP") MiB" "" "≤ 100 MiB"
row "refinement of 199,200 stored entries" "$R ms" "" "" "keep ≤ 100 ms"
echo "runs (ms): big ${big_b[*]} / ${big_p[*]}; small ${small_b[*]} / ${small_p[*]}; list ${list_b[*]} / ${list_p[*]}; search ${search_b[*]} / ${search_p[*]}"
