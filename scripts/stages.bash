# Sourced by scripts/test, scripts/sanitized and fuzz/run: times the stages of a test run, so that
# each change shows what it costs.
#
#   stage NAME COMMAND [ARG...]   runs COMMAND, says how long it took, and returns its status
#   stage_summary                 prints every stage of the run so far, with the total
#
# The figures go to TESSIVO_STAGE_LOG when it is set (scripts/test sets it for the scripts it
# calls), so that one summary covers the whole run.

stage() {
  local name="$1"
  shift
  local start=$SECONDS rc=0
  "$@" || rc=$?
  local took=$((SECONDS - start)) note=""
  ((rc == 0)) || note="failed, exit $rc"
  printf 'stage: %s took %d s%s\n' "$name" "$took" "${note:+ ($note)}" >&2
  if [[ -n ${TESSIVO_STAGE_LOG:-} ]]; then
    printf '%s\t%d\t%s\n' "$name" "$took" "$note" >>"$TESSIVO_STAGE_LOG"
  fi
  return "$rc"
}

stage_summary() {
  [[ -s ${TESSIVO_STAGE_LOG:-} ]] || return 0
  awk -F '\t' '
    BEGIN { print "stages (wall time):" }
    { printf "  %-22s %5d s  %s\n", $1, $2, $3; total += $2 }
    END { printf "  %-22s %5d s (%d min %02d s)\n", "total", total, total / 60, total % 60 }
  ' "$TESSIVO_STAGE_LOG" >&2
}
