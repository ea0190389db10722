#!/bin/bash
# Checks MIPS objects and libraries for floating point: no instruction of the
# floating-point unit in their code (by mnemonic, and by any operand that is
# an FPU register), and with --soft-float also the soft-float ABI that
# readelf -A reports.  Code without FPU instructions runs the same on hard-
# and soft-float systems, so the emulated tests of a hard-float build cover it.
# Usage: check-no-float.sh [--soft-float] TOOL_PREFIX FILE...
#   TOOL_PREFIX  binutils prefix, e.g. mipsel-linux-gnu- (for objdump, readelf)
set -euo pipefail

soft_float=false
if [[ ${1:-} == --soft-float ]]; then
  soft_float=true
  shift
fi
if (($# < 2)); then
  echo "usage: check-no-float.sh [--soft-float] TOOL_PREFIX FILE..." >&2
  exit 2
fi
prefix=$1
shift

# MIPS32/64 FPU instructions (COP1 and COP1X), releases 1 to 6:
#   loads and stores      lwc1 swc1 ldc1 sdc1, indexed lwxc1 ... suxc1
#   moves                 mfc1 mtc1 mfhc1 mthc1 dmfc1 dmtc1, control cfc1 ctc1
#   branches              bc1f bc1t bc1fl bc1tl bc1any2f ... bc1eqz bc1nez
#   conditional moves     movf movt (on an FPU condition code)
#   conversions           cvt.d.w cvt.s.l ... (and trunc/round/ceil/floor.w.s ...)
#   compares              c.eq.d c.ult.s ..., cmp.lt.s ... (release 6)
#   arithmetic and moves  add.s sub.d mul.ps div.d sqrt.s abs.d neg.s mov.d
#                         madd.s movz.d sel.s ... : every mnemonic ending in a
#                         floating-point format (.s .d .ps)
#   raw coprocessor 1     cop1 cop1x (encodings objdump cannot name)
fpu_mnemonic='^([ls][wd]x?c1|[ls]uxc1|d?m[ft]h?c1|c[ft]c1|bc1[a-z0-9]*|mov[ft]|cop1x?|cvt\.[a-z.]+|[a-z0-9._]+\.(s|d|ps))$'
# objdump names the FPU registers $f0 ... $f31 and the integer ones plainly.
fpu_register="[\$]f[0-9]+"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for file in "$@"; do
  disassembly=$("${prefix}objdump" -d --no-show-raw-insn "$file") ||
    { fail "$file: objdump failed"; continue; }
  # Instruction lines are "ADDRESS:<tab>MNEMONIC<tab>OPERANDS".
  found=$(awk -F'\t' -v mnemonic="$fpu_mnemonic" -v register="$fpu_register" '
    /^ *[0-9a-f]+:\t/ && NF >= 2 {
      operands = $3
      sub(/<.*/, "", operands)
      if ($2 ~ mnemonic || operands ~ register) print "  " $0
    }' <<<"$disassembly")
  if [[ -n $found ]]; then
    fail "$file: floating-point instructions:"
    head -n 20 <<<"$found" >&2
  fi
  if $soft_float; then
    abi=$("${prefix}readelf" -A "$file")
    # Objects carry the GNU attribute; linked files also the ABI flags.
    grep -q 'Tag_GNU_MIPS_ABI_FP: Soft float' <<<"$abi" ||
      fail "$file: not soft float ($(grep -m1 -E 'FP' <<<"$abi" || echo 'no FP ABI tag'))"
    if grep -q '^ *FP ABI:' <<<"$abi"; then
      grep -q '^ *FP ABI: *Soft float' <<<"$abi" || fail "$file: $(grep '^ *FP ABI:' <<<"$abi")"
    fi
  fi
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: no floating point in $# file(s)$($soft_float && echo ', all soft float')"
