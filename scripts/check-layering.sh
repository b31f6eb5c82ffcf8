#!/usr/bin/env bash
# Checks the floors of src/ by their #include lines: the fronts (api/,
# devices/), then link/, then transport/, then codec/ and platform/. A file
# includes nothing from a floor above its own, and nothing below the fronts
# includes a front's header or names its result codes.
set -euo pipefail
cd "$(dirname "$0")/.."

floor() {
    case "$1" in
    api | devices) echo 3 ;;
    link) echo 2 ;;
    transport) echo 1 ;;
    codec | platform) echo 0 ;;
    *) echo -1 ;;
    esac
}

bad=0
while IFS= read -r -d '' file; do
    own=$(floor "$(echo "$file" | cut -d/ -f2)")
    [ "$own" -ge 0 ] || continue
    while IFS= read -r included; do
        theirs=$(floor "${included%%/*}")
        if [ "$theirs" -gt "$own" ]; then
            echo "$file includes $included, a floor above its own" >&2
            bad=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -print0 -o -name '*.cpp' -print0)

# Below the fronts nothing knows their result numbers: causes travel up as
# platform::Fault and each front maps them to its own codes.
while IFS= read -r line; do
    echo "$line: a front's header or result code below the fronts" >&2
    bad=1
done < <(grep -rnE '#[[:space:]]*include[[:space:]]*<tavim/(devices|TAVIM)\.h>|TAVIM_E_[A-Z_]+' src/platform src/transport src/link || true)

[ "$bad" -eq 0 ] && echo "layering: every include stays on its floor or below"
exit "$bad"
