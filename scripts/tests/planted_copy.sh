# What the tests of the tree checks share; source it with the check and the paths it reads:
#   . "$(dirname "$0")/planted_copy.sh" scripts/check-threads docs/architecture.md libs apps plugins
# It copies those paths (the check among them) into a folder of its own, so that nothing is planted
# in the repository, and gives `expect pass|fail <description> [text the failure names]`, which runs
# the check on the copy and counts what went otherwise in `failures`.
source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
(cd "$source" && tar cf - --exclude=node_modules "$@") | (cd "$copy" && tar xf -)

failures=0
expect() {
  local want=$1 what=$2 text=${3:-} output status=0
  output=$("$copy/$check" --root "$copy" 2>&1) || status=$?
  if [ "$want" = pass ] && [ $status != 0 ]; then
    echo "FAIL: $what: expected a pass, got: $output"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ $status = 0 ] || [[ "$output" != *"$text"* ]]; }; then
    echo "FAIL: $what: expected a failure naming '$text', got status $status: $output"
    failures=$((failures + 1))
  fi
}
