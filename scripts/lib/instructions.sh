# Instruction counts under callgrind, shared by scripts/bench and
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

# process_instructions OUT_FILE COMMAND...
# Every instruction of a whole process, from the dynamic loader's first to
# exit.  Run it on a bus where the command's call is answered.
process_instructions() {
  local out=$1 total
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 ||
    { echo "under callgrind, $* failed" >&2; return 1; }
  total=$(sed -n 's/^totals: \([0-9]*\).*/\1/p' "$out")
  [[ -n $total ]] || { echo "no instruction count in $out" >&2; return 1; }
  echo "$total"
}

# installed_tavrin BUILD_DIR OUT_FILE
# A copy of the build's tavrin as an install has it: the build tree's
# RUNPATH makes the loader probe a dozen folders for every library, which an
# installed copy never does.  Needs patchelf.
installed_tavrin() {
  local build=$1 out=$2
  cp "$build/tools/tavrin/tavrin" "$out"
  patchelf --remove-rpath --replace-needed libtavrin.so.0 \
    "$(readlink -f "$build/src/libtavrin.so.0")" "$out"
}
