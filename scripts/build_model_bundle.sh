#!/usr/bin/env bash
# Builds darrowin/assets/hand_landmarker.task, the hand-landmark model bundle, from the
# npm package @mediapipe/hands (Apache-2.0): a zip holding
#   hand_detector.tflite           = palm_detection_full.tflite (packed inside
#                                    hands_solution_packed_assets.data)
#   hand_landmarks_detector.tflite = hand_landmark_full.tflite (package root)
# Both models are pinned by sha256. An intact bundle is left alone, so this is quick
# when everything is present; a missing or damaged one is rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGE="@mediapipe/hands"
VERSION="0.4.1675469240"
PALM_NAME="palm_detection_full.tflite"
PALM_SHA256="2f25e740121983f68ffc05f99991d524dc0ea812134f6316a26125816941ee85"
LANDMARK_NAME="hand_landmark_full.tflite"
LANDMARK_SHA256="8c026882c9ec059ce0f8e75266bee5a9a23c341a40e0000df755374d3d1b9b68"
BUNDLE="darrowin/assets/hand_landmarker.task"
CACHE=".cache/models"

die() { echo "build_model_bundle: $*" >&2; exit 1; }

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

member_sha256() {  # bundle member -> its sha256, empty when the member cannot be read
  unzip -p "$1" "$2" 2>/dev/null | sha256sum | cut -d' ' -f1
}

bundle_is_intact() {
  [ -f "$BUNDLE" ] || return 1
  [ "$(member_sha256 "$BUNDLE" hand_detector.tflite)" = "$PALM_SHA256" ] || return 1
  [ "$(member_sha256 "$BUNDLE" hand_landmarks_detector.tflite)" = "$LANDMARK_SHA256" ] || return 1
}

if bundle_is_intact; then
  exit 0
fi
[ -f "$BUNDLE" ] && echo "build_model_bundle: $BUNDLE does not hold the pinned models; rebuilding"

for tool in npm node unzip ziptool sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || die "'$tool' is not installed (scripts/setup.sh installs it)"
done

mkdir -p "$CACHE" "$(dirname "$BUNDLE")"
tarball="$CACHE/mediapipe-hands-$VERSION.tgz"
if [ ! -f "$tarball" ]; then
  echo "build_model_bundle: fetching $PACKAGE@$VERSION from the npm registry"
  packed=$(cd "$CACHE" && npm pack --silent "$PACKAGE@$VERSION" 2>"npm-pack.log" | tail -n 1) ||
    die "could not fetch $PACKAGE@$VERSION with 'npm pack' (see $CACHE/npm-pack.log)"
  [ -f "$CACHE/$packed" ] || die "'npm pack' reported '$packed' but wrote no such file in $CACHE"
  [ "$CACHE/$packed" = "$tarball" ] || mv "$CACHE/$packed" "$tarball"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work" ||
  { rm -f "$tarball"; die "$tarball is not a readable npm package; removed it, run again to fetch it anew"; }
pkg="$work/package"
loader="$pkg/hands_solution_packed_assets_loader.js"
data="$pkg/hands_solution_packed_assets.data"
[ -f "$loader" ] && [ -f "$data" ] || die "$PACKAGE@$VERSION lacks the packed assets (loader script or .data file)"

# The loader script lists every packed file as {"filename": ..., "start": ..., "end": ...};
# take the palm model's byte range from there rather than trusting a fixed offset.
range=$(node -e '
  const fs = require("fs");
  const text = fs.readFileSync(process.argv[1], "utf8");
  const re = /\{\s*"filename"\s*:\s*"([^"]*)"\s*,\s*"start"\s*:\s*(\d+)\s*,\s*"end"\s*:\s*(\d+)\s*\}/g;
  let m, hits = [];
  while ((m = re.exec(text)) !== null) {
    if (m[1].split("/").pop() === process.argv[2]) hits.push(m[2] + " " + m[3]);
  }
  if (hits.length !== 1) process.exit(1);
  console.log(hits[0]);
' "$loader" "$PALM_NAME") || die "the loader script does not list $PALM_NAME exactly once"
read -r start end <<<"$range"
size=$(stat -c %s "$data")
if [ "$end" -le "$start" ] || [ "$end" -gt "$size" ]; then
  die "the loader script gives $PALM_NAME the byte range [$start, $end), outside the $size-byte .data file"
fi

dd if="$data" of="$work/$PALM_NAME" bs=1M iflag=skip_bytes,count_bytes skip="$start" count="$((end - start))" \
  status=none || die "could not read $PALM_NAME out of $data"
cp "$pkg/$LANDMARK_NAME" "$work/$LANDMARK_NAME" 2>/dev/null || die "$PACKAGE@$VERSION has no $LANDMARK_NAME"

for pair in "$PALM_NAME:$PALM_SHA256" "$LANDMARK_NAME:$LANDMARK_SHA256"; do
  name=${pair%%:*}
  want=${pair#*:}
  got=$(sha256_of "$work/$name")
  [ "$got" = "$want" ] || die "checksum mismatch for $name: expected $want, got $got"
done

# Members are stored uncompressed, as MediaPipe's own bundles are; write to a temporary
# name first so an interrupted run never leaves a half-written bundle behind.
tmp_bundle="$work/hand_landmarker.task"
ziptool -n "$tmp_bundle" \
  add_file hand_detector.tflite "$work/$PALM_NAME" 0 0 \
  set_file_compression 0 store 0 \
  add_file hand_landmarks_detector.tflite "$work/$LANDMARK_NAME" 0 0 \
  set_file_compression 1 store 0 >/dev/null || die "could not write the bundle with ziptool"
mv -f "$tmp_bundle" "$BUNDLE"
bundle_is_intact || die "the written bundle $BUNDLE does not read back intact"
echo "build_model_bundle: wrote $BUNDLE"
