# Shared by the smoke scripts: a tally of named checks and a fresh home for the program.
# Sourced; after it, `check <name> <condition result>` counts, and $home is an empty folder that
# HOME and the XDG folders point into, removed on exit together with the program in $pid.
failures=0
passes=0
check() {  # check <name> <condition result>
  if [ "$2" -eq 0 ]; then passes=$((passes + 1)); echo "ok: $1"; else failures=$((failures + 1)); echo "FAIL: $1"; fi
}

home=$(mktemp -d)
trap 'rm -rf "$home"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
