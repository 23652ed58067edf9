#!/usr/bin/env bash
# One entry point for set-up, building, running and testing Tavrix on Debian 12.
#   ./tavrix.sh run [ARGS...]   install what is missing, build, start the application
#                               (ARGS go to tavrix: --video FILE, --debug-logging, --help)
#   ./tavrix.sh test            install what is missing, build, run every test
#   ./tavrix.sh demo            build, replay a scripted session through the gesture pipeline
#   ./tavrix.sh build           install what is missing and build
#   ./tavrix.sh setup           only install what is missing
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD_DIR=${TAVRIX_BUILD_DIR:-$ROOT/build}
JOBS=${TAVRIX_JOBS:-$(nproc)}

setup() {
  bash scripts/setup.sh
}

build() {
  setup
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

run_app() {
  build
  exec "$BUILD_DIR/app/tavrix" "$@"
}

run_demo() {
  build
  "$BUILD_DIR/tools/tavrix-dev" replay "$@" tools/samples/demo_session.jsonl
}

run_tests() {
  build
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
  chmod 700 "$XDG_RUNTIME_DIR"
  # Tests that synthesize input or open windows talk to a private X server.
  # The fuzz targets replay their stored corpora first: crash regressions fail the run.
  if compgen -G "fuzz/corpus/*/" >/dev/null; then
    scripts/run_fuzz_corpora.sh
  fi
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
}

case "${1:-}" in
  setup) setup ;;
  build) build ;;
  run) shift; run_app "$@" ;;
  demo) shift; run_demo "$@" ;;
  test) run_tests ;;
  *) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
