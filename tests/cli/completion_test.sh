#!/bin/bash
# The bash completion of tavrin: commands, options, and nothing where a free
# argument (a clip, a time-out) goes.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1"
status=0

completes() { # EXPECTED WORD...   (the last word is the one being completed)
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tavrin
  if [[ ${COMPREPLY[*]} != "$expected" ]]; then
    echo "FAIL: '${COMP_WORDS[*]}' completes to '${COMPREPLY[*]}', not '$expected'"
    status=1
  fi
}

completes "metadata play stop help" tavrin ""
completes "play" tavrin p
completes "--help --version --timeout" tavrin --
completes "--timeout" tavrin play intro --t
completes "" tavrin --timeout ""
completes "metadata play stop help" tavrin --timeout 2 ""
completes "stop" tavrin help s
completes "" tavrin play ""
completes "" tavrin stop -- ""
((status == 0)) && echo "ok: completion"
exit $status
