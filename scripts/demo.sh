#!/usr/bin/env bash
# Builds velomar and runs the bundled demo guest programs headless, then says in one line per check what
# the demo did and whether it came out right; the runs' own logs go to files beside the build. The sum
# runs in translated code; the scene, drawn by the GS into frame images, runs in the EE interpreter.
#   scripts/demo.sh                    install what is missing, build into build/, run the demo
#   scripts/demo.sh --run DIR [opts]   run the demos of the build in DIR, with extra velomar options for both
# Exit code 0 when every check is right.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--run" ]; then
  build=${2:?"--run needs the build folder"}
  shift 2
else
  build=build
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target velomar guest_programs
fi

log="$build/demo.log"
status=0
PS2_PEEK=180000,4 "$build/velomar" "$build/guest/demo.elf" --frames 3 "$@" >"$log" 2>&1 || status=$?

scene_frames=180
scene_log="$build/demo-scene.log"
frames_dir="$build/demo-frames"
best=frame_00060.ppm
scene_status=0
sound_wav="$build/demo-sound.wav"
rm -rf "$frames_dir" "$sound_wav"
mkdir -p "$frames_dir"
PS2_DUMP_AUDIO="$sound_wav" PS2_INTERP=1 PS2_PEEK=190000,10 "$build/velomar" "$build/guest/demo_scene.elf" --frames "$scene_frames" \
  --frames-dir "$frames_dir" "$@" >"$scene_log" 2>&1 || scene_status=$?

failed=0
# check <what the demo did> <what came out> <what is right>
check() {
  if [ "$2" = "$3" ]; then
    echo "demo: $1: $2 (right)"
  else
    echo "demo: $1: ${2:-nothing} (wrong: $3 expected)"
    failed=1
  fi
}
# The guest word at a hexadecimal address as the run's end printed it, in decimal; a third argument
# takes the word that many places further along the line.
peeked() {
  local word
  word=$(sed -n "s/^\[peek\] $1:\( [0-9A-F]\{8\}\)\{${3:-0}\} \([0-9A-F]\{8\}\).*/\2/p" "${2:-$log}")
  [ -n "$word" ] && echo $((16#$word))
  return 0
}
# The frames a run's end line counts.
frames_run() {
  sed -n 's/^\[ee\] stopped after \([0-9]*\) frames.*/\1/p' "$1"
}
# "WIDTHxHEIGHT COLOURS" of a binary PPM image: its size and how many distinct colours it holds.
picture() {
  local header width height colours
  header=$(head -n 3 "$1")
  read -r width height < <(sed -n 2p <<<"$header")
  colours=$(tail -c +$((${#header} + 2)) "$1" | od -An -v -tu1 -w3 | sort -u | wc -l)
  echo "${width}x${height} $colours"
}

echo "demo: ran the demo guest program headless for 3 frames"
# One line for each part of the console the demo shows.
check "the guest program summed 1..100 in translated code" "$(peeked 00180000)" 5050
if [ "$status" -ne 0 ]; then
  echo "demo: velomar ended with exit code $status (wrong: 0 expected)"
  failed=1
fi
echo "demo: the run's own log is in $log"

drawn=$(peeked 00190000 "$scene_log")
echo "demo: drew the scene for ${drawn:-0} frames; frame images are in $frames_dir ($best shows it best)"
ran=$(frames_run "$scene_log")
check "the scene drew a new picture every frame" "${drawn:-}" "${ran:-$scene_frames}"
# A blank picture holds one colour; the scene's gradient, shapes and texture hold hundreds.
if [ -f "$frames_dir/$best" ]; then
  read -r size colours < <(picture "$frames_dir/$best")
  if [ "$size" = 640x448 ] && [ "$colours" -ge 100 ]; then
    echo "demo: $best is a $size picture of $colours colours (right)"
  else
    echo "demo: $best is a $size picture of $colours colours (wrong: 640x448 of at least 100 expected)"
    failed=1
  fi
else
  echo "demo: no $best was written (wrong: a 640x448 picture expected)"
  failed=1
fi
if [ "$scene_status" -ne 0 ]; then
  echo "demo: velomar ended the scene with exit code $scene_status (wrong: 0 expected)"
  failed=1
fi
echo "demo: the scene's own log is in $scene_log"

# --- The VU1 object: in every frame of the scene VIF1 unpacks a square's matrix and vertices, MSCAL starts
# the VU1 program and its XGKICK sends one PATH1 packet; the GIF counts those packets.
kicks=$(sed -n 's/^\[gif\] path 1 tags: packed \([0-9]*\) .*/\1/p' "$scene_log")
check "VU1 drew the turning square fed through VIF1 in every frame" "${kicks:-}" "${drawn:-$scene_frames}"
# --- end of the VU1 object

# --- The pad: the scene again, with the d-pad's right held from frame 10 for 16 frames; the IOP module
# reads it through the SIO2 every frame and the sliding triangle moves 2 pixels per read.
pad_log="$build/demo-pad.log"
pad_status=0
PS2_INTERP=1 PS2_PEEK=190008,4 "$build/velomar" "$build/guest/demo_scene.elf" --frames 40 --press 10:right:16 \
  "$@" >"$pad_log" 2>&1 || pad_status=$?
check "the pad moved the scene's triangle to the right by" "$(peeked 00190008 "$pad_log")" 32
if [ "$pad_status" -ne 0 ]; then
  echo "demo: velomar ended the pad run with exit code $pad_status (wrong: 0 expected)"
  failed=1
fi
echo "demo: the pad run's own log is in $pad_log"
# --- end of the pad

# --- sound: the scene's sound module keys on a looping tone; the run's sound dump holds what it played.
# "CODEC RATE CHANNELS" of a WAV file as ffprobe reads it.
sound_format() {
  [ -f "$1" ] && ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$1" 2>/dev/null |
    tr ',' ' '
  return 0
}
# "yes" when the samples after the 44-byte header are not all zero.
heard() {
  [ -f "$1" ] && [ "$(tail -c +45 "$1" | tr -d '\0' | head -c 1 | wc -c)" -eq 1 ] && echo yes
  return 0
}
check "the scene's sound was dumped as 16-bit stereo at 48 kHz" "$(sound_format "$sound_wav")" "pcm_s16le 48000 2"
check "the scene's sound module made sound" "$(heard "$sound_wav")" yes
echo "demo: the scene's sound is in $sound_wav"
# --- end of the sound

# --- the video: every frame the scene decodes the next picture of its clip through the IPU and shows it
# in the top left corner.
# The pixels of a frame image's video corner (x 16-143, y 16-111), one "rr gg bb" line each.
video_corner() {
  [ -f "$1" ] || return 0
  local header
  header=$(head -n 3 "$1")
  tail -c +$((${#header} + 2)) "$1" | od -An -v -tx1 -w3 |
    awk '{ y = int((NR - 1) / 640); x = (NR - 1) % 640 } y >= 16 && y < 112 && x >= 16 && x < 144'
}
decoded=$(peeked 00190000 "$scene_log" 3)
check "the IPU decoded a picture of the video every frame" "${decoded:-}" "${ran:-$scene_frames}"
later=frame_00120.ppm
corner_later=$(video_corner "$frames_dir/$later")
corner=$(video_corner "$frames_dir/$best")
video_changed=
if [ -n "$corner" ] && [ -n "$corner_later" ]; then
  video_changed=no
  [ "$corner" != "$corner_later" ] && video_changed=yes
fi
# The test pattern's bars, gradients and coding noise give thousands; the background and the turning
# triangle that it covers, a few hundred at most.
video_colours=
if [ -n "$corner" ]; then
  video_colours=no
  [ "$(sort -u <<<"$corner" | wc -l)" -ge 1000 ] && video_colours=yes
fi
check "the video's corner changed from $best to $later" "$video_changed" yes
check "the video's corner in $best shows at least 1000 colours" "$video_colours" yes
# --- end of the video

# --- the GPU renderer: with the WebGPU library and lavapipe in .deps (scripts/install-deps.sh puts them
# there), the scene runs again on both renderers and each displayed GPU picture is compared with the
# software renderer's; a "gpu differs" line names a frame whose pictures differ by more than 2 levels.
icd="$PWD/.deps/lavapipe/lvp_icd.json"
if [ -f "$icd" ]; then
  gpu_log="$build/demo-gpu.log"
  gpu_frames="$build/demo-gpu-frames"
  gpu_status=0
  rm -rf "$gpu_frames"
  mkdir -p "$gpu_frames"
  VK_ICD_FILENAMES="$icd" LP_NUM_THREADS=${LP_NUM_THREADS:-4} PS2_GS=both PS2_GS_COMPARE=1 PS2_INTERP=1 \
    "$build/velomar" "$build/guest/demo_scene.elf" --frames 60 --frames-dir "$gpu_frames" "$@" >"$gpu_log" 2>&1 ||
    gpu_status=$?
  adapter=no
  grep -q '^\[gpu\] [0-9]* submits' "$gpu_log" && adapter=yes
  check "the scene also drew on the GPU renderer (WebGPU on lavapipe)" "$adapter" yes
  differing=
  [ "$adapter" = yes ] && differing=$(grep -c 'gpu differs' "$gpu_log" || true)
  check "frames whose GPU picture differs from the software renderer's" "$differing" 0
  if [ "$gpu_status" -ne 0 ]; then
    echo "demo: velomar ended the GPU run with exit code $gpu_status (wrong: 0 expected)"
    failed=1
  fi
  echo "demo: the GPU run's own log is in $gpu_log"
  # The same scene drawn on the GPU alone: its picture must be the software renderer's, byte for byte.
  only_log="$build/demo-gpu-only.log"
  only_frames="$build/demo-gpu-only-frames"
  only_status=0
  rm -rf "$only_frames"
  mkdir -p "$only_frames"
  VK_ICD_FILENAMES="$icd" LP_NUM_THREADS=${LP_NUM_THREADS:-4} PS2_GS=gpu PS2_INTERP=1 \
    "$build/velomar" "$build/guest/demo_scene.elf" --frames 61 --frames-dir "$only_frames" "$@" >"$only_log" 2>&1 ||
    only_status=$?
  same=
  if [ -f "$only_frames/$best" ] && [ -f "$frames_dir/$best" ]; then
    same=no
    cmp -s "$only_frames/$best" "$frames_dir/$best" && same=yes
  fi
  check "the GPU-only run's $best is the software renderer's, byte for byte" "$same" yes
  if [ "$only_status" -ne 0 ]; then
    echo "demo: velomar ended the GPU-only run with exit code $only_status (wrong: 0 expected)"
    failed=1
  fi
  echo "demo: the GPU-only run's own log is in $only_log"
else
  echo "demo: no WebGPU library in .deps, so the GPU renderer was not shown (scripts/install-deps.sh puts it there)"
fi
# --- end of the GPU renderer

exit "$failed"
