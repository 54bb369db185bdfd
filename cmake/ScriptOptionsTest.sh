#!/usr/bin/env bash
# A test of the tree's commands as a newcomer first meets them: each script
# under scripts/ and .ci/run answers --help with its usage (exit 0) and an
# unknown option with exit 2, and neither builds nor installs anything on
# the way. The build and install programs are stand-ins here that note
# each call, so that a script that starts a build before it reads its
# command line is caught.
#
#   ScriptOptionsTest.sh <source-tree>
set -euo pipefail
root=${1:?usage: ScriptOptionsTest.sh <source-tree>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in cmake ctest ninja make apt-get dpkg-query sudo clang clang++ g++ c++ gcc cc; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 97\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"

scripts=()
for f in "$root"/scripts/* "$root/.ci/run"; do
  [ -f "$f" ] && { [ -x "$f" ] || [[ "$f" == *.py ]]; } && scripts+=("$f")
done
((${#scripts[@]} >= 8)) || { echo "found only ${#scripts[@]} scripts under $root/scripts" >&2; exit 1; }

wrong=0
for script in "${scripts[@]}"; do
  name=${script#"$root"/}
  for option in --help --no-such-option; do
    rm -f "$work/called"
    code=0
    run=("$script")
    [ -x "$script" ] || run=(python3 "$script")
    out=$(cd "$work" && timeout 60 "${run[@]}" "$option" 2>&1 </dev/null) || code=$?
    want=0
    [ "$option" = --help ] || want=2
    problem=
    if [ "$code" != "$want" ]; then
      problem="exit $code, must be $want"
    elif ! grep -qi '^usage:' <<<"$out"; then
      problem="no usage line in its output"
    elif [ -e "$work/called" ]; then
      problem="it ran $(head -n 1 "$work/called")"
    fi
    if [ -n "$problem" ]; then
      printf 'WRONG  %-28s %-18s %s\n%s\n' "$name" "$option" "$problem" "$(head -n 5 <<<"$out" | sed 's/^/         /')"
      wrong=1
    else
      printf 'ok     %-28s %-18s exit %s\n' "$name" "$option" "$code"
    fi
  done
done
exit "$wrong"
