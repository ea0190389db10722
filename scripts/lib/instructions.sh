# Client instructions per call under callgrind, shared by scripts/bench and
# scripts/check-performance.  Source it; do not run it.

# client_instructions_per_call BENCH KIND MEMBER SIZE CALLS OUT_FILE
# The bench toggles collection around the measured calls only, so set-up,
# the private bus and the fake service are not counted.
client_instructions_per_call() {
  local bench=$1 kind=$2 member=$3 size=$4 calls=$5 out=$6 total
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
    "$bench" --instructions "$kind" --member "$member" --size "$size" \
    --calls "$calls" >/dev/null 2>&1
  total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$out")
  [[ -n $total ]] || { echo "no instruction count in $out" >&2; return 1; }
  echo $((total / calls))
}
