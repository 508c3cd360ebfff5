#!/usr/bin/env bash
# Checks that every source under src/ includes only from its own layer and the layers it
# may use (docs/architecture.md). Prints each include that breaks the map; exit 1 if any.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A uses=(
  [common]=""
  [logging]="common"
  [shell]="common logging"
  [consumer_config]="common logging shell"
  [queue]="common logging consumer_config"
  [processing]="common logging consumer_config queue"
  [metrics]="common logging shell consumer_config queue processing"
  [http]="common logging shell"
  [exposition]="common logging shell http metrics"
  [app]="common logging shell consumer_config queue processing metrics http exposition"
)

status=0
while IFS= read -r file; do
  layer=${file%%/*}
  if [[ -z ${uses[$layer]+set} ]]; then
    echo "$file: folder '$layer' is not a known layer"
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    dep=${target%%/*}
    [[ $dep == "$layer" ]] && continue
    [[ " ${uses[$layer]} " == *" $dep "* ]] && continue
    echo "src/$file:$line: $layer may not include $target"
    status=1
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]*/' "$file" \
             | sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find . -name '*.cpp' -o -name '*.h' -o -name '*.inc' | sed 's#^\./##' | sort)
exit $status
