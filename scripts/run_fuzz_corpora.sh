#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its stored corpus once
# (a regression check, not a fuzzing campaign). A long run: FUZZ_SECONDS=600 scripts/run_fuzz_corpora.sh NAME
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TAVRIX_FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIX_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCHMARKS=OFF -DTAVRIX_BUILD_VISION=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)"
status=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  target="$BUILD_DIR/fuzz/$name"
  [ -n "${1:-}" ] && [ "$1" != "$name" ] && continue
  if [ ! -x "$target" ]; then echo "fuzz: no target for corpus $name" >&2; status=1; continue; fi
  if [ -n "${FUZZ_SECONDS:-}" ]; then
    mkdir -p "fuzz/corpus-work/$name"
    "$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "fuzz/corpus-work/$name" "$corpus"
  else
    echo "fuzz: $name over $(ls "$corpus" | wc -l) corpus inputs"
    "$target" -runs=0 "$corpus" 2>&1 | tail -n 2 || status=1
  fi
done
exit $status
