#!/bin/sh
# Times analyze_track on ten minutes of music-like 44.1 kHz stereo FLAC beside FFmpeg's plain
# decoding and FFmpeg's own loudness meter (ebur128 with true peak), in one run, and prints
# the ratios. Each command runs three times; the best wall time counts, printed with the user +
# system CPU time of that run and the machine's 1-minute load before it.
#
#   analyzer/bench/analyze_vs_ffmpeg.sh [BUILDS]
#
# BUILDS is one build folder (default build) or several, separated by commas, each optionally
# named as NAME=FOLDER (before=/tmp/old-build,after=build), all timed in the same run.
set -eu
builds=${1:-build}
. "$(dirname "$0")/../../scripts/lib/bench-builds.sh"
clis=$(bench_clis "$builds")

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-analyze-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
track="$work/ten-minutes.flac"

# Two detuned chords with a pulsing envelope and some noise: dense, music-like material with
# inter-sample peaks, different in each channel.
signal="aevalsrc=exprs='(0.3*sin(2*PI*110*t)+0.2*sin(2*PI*164.8*t)+0.15*sin(2*PI*220.5*t))*(0.6+0.4*sin(2*PI*2*t))+0.1*(random(0)-0.5)|(0.3*sin(2*PI*110.7*t)+0.2*sin(2*PI*247*t)+0.15*sin(2*PI*329.6*t))*(0.6+0.4*cos(2*PI*2*t))+0.1*(random(1)-0.5)':s=44100:d=600"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$signal" -c:a flac -sample_fmt s16 "$track"
cat "$track" > /dev/null

# best_of COMMAND...: prints the shortest wall time of three runs, the CPU time (user + system)
# of that run and the load before it, in seconds.
best_of() {
  best=""
  for _ in 1 2 3; do
    rm -rf "$work/data"  # no cache: every analyze_track measures afresh
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" > /dev/null 2>&1
    best=$(awk -v best="$best" -v load="$load" '{ t = $1; c = $2 + $3 }
      END { split(best, b, " "); if (best == "" || t < b[1]) print t, c, load; else print best }' "$work/time.txt")
  done
  echo "$best"
}


decode=$(best_of ffmpeg -nostdin -hide_banner -i "$track" -f null -)
ebur128=$(best_of ffmpeg -nostdin -hide_banner -i "$track" -af ebur128=peak=true -f null -)
report() {
  echo "$2" | awk -v l="$1" '{ printf "%-40s %.3f s wall, %.3f s cpu (load %s)\n", l ":", $1, $2, $3 }'
}
report "plain decoding (ffmpeg -f null)" "$decode"
report "ffmpeg ebur128=peak=true" "$ebur128"
for named in $clis; do
  name=${named%%=*}
  ours=$(best_of env XDG_DATA_HOME="$work/data" "${named#*=}" call analyze_track "{\"path\":\"$track\"}")
  report "lumetra-cli call analyze_track ($name)" "$ours"
  awk -v d="${decode%% *}" -v e="${ebur128%% *}" -v o="${ours%% *}" -v n="$name" 'BEGIN {
    printf "  %s: analyze_track / plain decoding: %.2fx (goal: at most 1.15x); ffmpeg ebur128 / analyze_track: %.2fx faster (goal: at least 3.5x)\n", n, o / d, e / o
  }'
done
