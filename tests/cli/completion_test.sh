#!/bin/bash
# The bash completion of tavrin, loaded as bash loads it: commands, options,
# and nothing where a free argument (a clip, a time-out) goes.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
bash_completion=/usr/share/bash-completion/bash_completion
if [[ ! -r $bash_completion ]]; then
  echo "FAIL: $bash_completion is missing (Debian package bash-completion)"
  exit 1
fi
# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=/dev/null
source "$1"
status=0

completes() { # EXPECTED LINE   (LINE as typed, the cursor at its end)
  local expected=$1 line=$2 word
  # Bash's own split: at blanks, and around each '=' (in COMP_WORDBREAKS).
  COMP_WORDS=()
  for word in $line; do
    while [[ $word == *=* ]]; do
      [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
      COMP_WORDS+=("=")
      word=${word#*=}
    done
    [[ -n $word ]] && COMP_WORDS+=("$word")
  done
  [[ $line == *" " || $line == *= ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _tavrin tavrin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if [[ ${COMPREPLY[*]} != "$expected" ]]; then
    echo "FAIL: '$line' completes to '${COMPREPLY[*]}', not '$expected'"
    status=1
  fi
}

completes "metadata play stop help" "tavrin "
completes "play" "tavrin p"
completes "--help --version --timeout" "tavrin --"
completes "--help --version --timeout" "tavrin -"
completes "--timeout" "tavrin play intro --t"
completes "" "tavrin --timeout "
completes "" "tavrin --timeout="
completes "metadata play stop help" "tavrin --timeout 2 "
completes "metadata play stop help" "tavrin --timeout=2 "
# A time-out given in one word takes no word after it with it.
completes "" "tavrin --timeout=2 play "
completes "" "tavrin --timeout 2 play "
completes "" "tavrin --timeout=2 stop -- "
completes "" "tavrin --timeout=2 metadata "
completes "metadata play stop help" "tavrin -- "
completes "metadata" "tavrin -- m"
completes "" "tavrin -- --"
completes "" "tavrin -- metadata "
completes "stop" "tavrin help s"
completes "metadata play stop help" "tavrin help "
completes "" "tavrin help play "
completes "" "tavrin play "
completes "" "tavrin stop -- "
((status == 0)) && echo "ok: completion"
exit $status
