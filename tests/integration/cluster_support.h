// What the cluster test and the cluster benchmark share: a worker cheap enough to run
// thousands of times that records each run.
#pragma once

namespace skelvar::e2e {

// Appends "run BODY REDELIVERED" to $RUN_RECORD for every run (REDELIVERED is 1 when the
// metadata says the broker had delivered the message before; BODY is empty when the
// exporter wrote none), takes $RUN_WORK seconds when that is set, and fails a message whose
// body starts with "poison". Pipe mode; dash and builtins but `sleep`.
inline constexpr const char* kRunRecordingWorker = R"SH(#!/bin/sh
IFS= read -r body || true
IFS= read -r meta <&3 || true
case "$meta" in *'"redelivered":true'*) again=1 ;; *) again=0 ;; esac
[ -z "$RUN_WORK" ] || sleep "$RUN_WORK"
echo "run $body $again" >>"$RUN_RECORD"
case "$body" in poison*) exit 1 ;; esac
exit 0
)SH";

}  // namespace skelvar::e2e
