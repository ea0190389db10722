# Runs a long command as named steps, one line each on stdout: the result,
# its seconds and the step's name.  Each step's output goes whole into a log
# of its own under step_log_dir; a failed step shows that log's tail.  While
# a step runs, a progress line every step_progress_every seconds (in place
# on a terminal) names what it is at, so nothing goes silent for long.
# A step that leaves a part out says so in its log (report_left_out in
# common.sh): its line then reads "partial", never "ok", and names the part
# and the reason whole; step_closing_line says that something was left out.
# Source it after common.sh; set step_log_dir first.

step_count=0
step_left_out=() # "TITLE: PART: REASON", one for each part or step left out
step_progress_every=${step_progress_every:-8}
step_tail_lines=${step_tail_lines:-40}

# The log's last line, printable and short enough for one line.
step_latest_line() { # LOG
  { grep -v '^[[:space:]]*$' "$1" 2>/dev/null || true; } | tail -n 1 | tr -cd '[:print:]' | cut -c 1-90
}

step_report() { # RESULT SECONDS TEXT
  printf '%-7s %4d s  %s\n' "$1" "$2" "$3"
}

# A whole step not run, and why.
step_skip() { # TITLE REASON
  step_left_out+=("$1: $2")
  step_report skipped 0 "$1: left out: $2"
}

# The run's last line: the time, and whatever was left out.
step_closing_line() { # SECONDS
  if ((${#step_left_out[@]} == 0)); then
    echo "all tests passed in $1 s"
    return
  fi
  local joined
  joined=$(printf '%s; ' "${step_left_out[@]}")
  echo "every step that ran passed in $1 s, but not everything ran: left out: ${joined%; }"
}

# run_step [--summary REGEX] TITLE COMMAND...
# With --summary, the log's last line matching REGEX (an extended regular
# expression) follows the title on success ("312 tests", say).
run_step() {
  local summary=''
  if [[ $1 == --summary ]]; then
    summary=$2
    shift 2
  fi
  local title=$1
  shift
  step_count=$((step_count + 1))
  local slug log
  slug=$(tr -cs '[:alnum:]' '-' <<<"${title,,}" | sed 's/^-*//; s/-*$//' | cut -c 1-48)
  log=${step_log_dir:?}/$(printf '%02d' "$step_count")-$slug.log
  local start=$SECONDS status=0 terminal=0
  [[ -t 1 ]] && terminal=1
  # A process group of its own, so that an interrupt reaches all of it.
  set -m
  "$@" >"$log" 2>&1 &
  local pid=$!
  set +m
  (
    # read -t waits on a pipe nobody writes: a pause without a sleep
    # process left behind when the ticker is ended.
    exec {never}<> <(:)
    while ! read -r -t "$step_progress_every" -u "$never"; do
      line=$(printf '%-7s %4d s  %s: %s' ... $((SECONDS - start)) "$title" "$(step_latest_line "$log")")
      if ((terminal)); then printf '\r\033[K%s' "${line:0:${COLUMNS:-120}}"; else printf '%s\n' "$line"; fi
    done
  ) &
  local ticker=$! interrupted=0
  trap 'interrupted=1; kill -TERM -- "-$pid" 2>/dev/null || true' INT TERM
  while :; do
    wait "$pid" && status=0 || status=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  trap - INT TERM
  kill "$ticker" 2>/dev/null
  wait "$ticker" 2>/dev/null || true
  ((terminal)) && printf '\r\033[K'
  local seconds=$((SECONDS - start))
  if ((status == 0)); then
    local found='' parts=() part
    [[ -z $summary ]] || found=$(grep -E "$summary" "$log" | tail -n 1 | tr -cd '[:print:]' || true)
    # shellcheck disable=SC2154 # the markers are common.sh's
    mapfile -t parts < <(sed -n "s/^$report_left_out_marker//p" "$log" | tr -cd '[:print:]\n')
    if ((${#parts[@]} == 0)); then
      step_report ok "$seconds" "$title${found:+: $found}"
      return 0
    fi
    local text=$title${found:+: $found}
    for part in "${parts[@]}"; do
      step_left_out+=("$title: $part")
      text+="; left out: $part"
    done
    step_report partial "$seconds" "$text (its log: $log)"
    return 0
  fi
  if ((interrupted)); then
    step_report STOPPED "$seconds" "$title (interrupted; its log: $log)"
    exit 130
  fi
  local required
  # shellcheck disable=SC2154
  required=$(sed -n "s/^$report_required_marker//p" "$log" | tail -n 1 | tr -cd '[:print:]')
  step_report FAILED "$seconds" "$title (exit status $status)${required:+: required, but cannot run: $required}"
  echo "    --- the last $step_tail_lines lines of $log:"
  tail -n "$step_tail_lines" "$log" | sed 's/^/    /'
  echo "    --- the whole log: $log"
  return "$status"
}
