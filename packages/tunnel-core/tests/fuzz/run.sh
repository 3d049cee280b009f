#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into BUILD_DIR (first argument) and runs each for
# SECONDS (second argument, default 5) from a small seed corpus. Exits non-zero on any crash or
# sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
seconds=${2:-5}
cmake -S "$here" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
for target in request_fuzz redact_fuzz pairing_code_fuzz registry_fuzz; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp "$here/seeds/$target"/* "$corpus/"
  "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 "$corpus" \
    > "$build/$target.log" 2>&1 || { tail -50 "$build/$target.log"; exit 1; }
  tail -1 "$build/$target.log"
done
