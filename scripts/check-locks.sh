#!/usr/bin/env bash
# Fails when code under src/ takes a standard library lock directly. Every lock in the tree
# is a skelvar::Mutex (src/common/mutex.h), whose capability attribute lets clang's
# -Wthread-safety check the GUARDED_BY, REQUIRES and EXCLUDES that name it; a std::mutex
# carries none, so data behind one would go unchecked.
#
#   scripts/check-locks.sh [SOURCE_DIR]    lists each offending line as FILE:LINE:TEXT
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
pattern='std::(mutex|timed_mutex|recursive_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable|condition_variable_any)\b'
if found=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.inc' "$pattern" src \
             | grep -v '^src/common/mutex\.h:' | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'); then
  echo "$found"
  echo "check-locks: $(cut -d: -f1 <<<"$found" | sort -u | wc -l) files use std:: locks;" \
       "use skelvar::Mutex, MutexLock and CondVar from src/common/mutex.h" >&2
  exit 1
fi
echo "check-locks: src/ takes every lock through src/common/mutex.h"
