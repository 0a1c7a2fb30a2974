#!/bin/sh
# Times analyze_track on ten minutes of music-like 44.1 kHz stereo FLAC beside FFmpeg's plain
# decoding and FFmpeg's own loudness meter (ebur128 with true peak), in one run, and prints
# the ratios. Each command runs three times; the best time counts.
#
#   analyzer/bench/analyze_vs_ffmpeg.sh [BUILD_DIR]
set -eu
build=${1:-build}
cli="$build/bin/lumetra-cli"
[ -x "$cli" ] || { echo "missing $cli (build lumetra-cli)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-analyze-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
track="$work/ten-minutes.flac"

# Two detuned chords with a pulsing envelope and some noise: dense, music-like material with
# inter-sample peaks, different in each channel.
signal="aevalsrc=exprs='(0.3*sin(2*PI*110*t)+0.2*sin(2*PI*164.8*t)+0.15*sin(2*PI*220.5*t))*(0.6+0.4*sin(2*PI*2*t))+0.1*(random(0)-0.5)|(0.3*sin(2*PI*110.7*t)+0.2*sin(2*PI*247*t)+0.15*sin(2*PI*329.6*t))*(0.6+0.4*cos(2*PI*2*t))+0.1*(random(1)-0.5)':s=44100:d=600"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$signal" -c:a flac -sample_fmt s16 "$track"
cat "$track" > /dev/null

# best_of COMMAND...: prints the shortest wall time of three runs, in seconds.
best_of() {
  best=""
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" \
      'BEGIN { t = b - a; if (best == "" || t < best) print t; else print best }')
  done
  echo "$best"
}

analyze() {
  rm -rf "$work/data"  # no cache: every run measures afresh
  XDG_DATA_HOME="$work/data" "$cli" call analyze_track "{\"path\":\"$track\"}"
}

decode=$(best_of ffmpeg -nostdin -hide_banner -i "$track" -f null -)
ebur128=$(best_of ffmpeg -nostdin -hide_banner -i "$track" -af ebur128=peak=true -f null -)
ours=$(best_of analyze)

awk -v d="$decode" -v e="$ebur128" -v o="$ours" 'BEGIN {
  printf "plain decoding (ffmpeg -f null):        %.3f s\n", d
  printf "ffmpeg ebur128=peak=true:               %.3f s\n", e
  printf "lumetra-cli call analyze_track:         %.3f s\n", o
  printf "analyze_track / plain decoding:         %.2fx (goal: at most 1.15x)\n", o / d
  printf "ffmpeg ebur128 / analyze_track:         %.2fx faster (goal: at least 3.5x)\n", e / o
}'
