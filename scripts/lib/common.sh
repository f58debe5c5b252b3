# shellcheck shell=bash
# Helpers shared by the scripts in this folder. Source it; it defines
# FR_ROOT (the repository) and a few small functions.

FR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

fr_log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

fr_die() { fr_log "error: $*"; exit 1; }

# Seconds as "1h02m03s" / "4m05s" / "6s".
fr_duration() {
  local s=$1
  if ((s >= 3600)); then printf '%dh%02dm%02ds' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
  elif ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60))
  else printf '%ds' "$s"
  fi
}

fr_jobs() {
  if [[ -n "${FR_JOBS:-}" ]]; then echo "$FR_JOBS"; else nproc 2>/dev/null || echo 2; fi
}
