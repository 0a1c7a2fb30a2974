#!/bin/sh
# Processes ten minutes of music-like 44.1 kHz stereo (WAV and FLAC) to -9 LUFS / -1 dBTP in
# MatchTarget mode (the limiter engages) through `lumetra-cli call start_processing_track`, and
# normalises the same files with FFmpeg's two-pass loudnorm (a measuring pass, then an applying
# pass with the measured values and linear=true, resampled back to 44.1 kHz). Prints wall time,
# CPU time and peak memory of both, and the true peak of every output by our meter and by
# FFmpeg's ebur128 filter, with the machine's 1-minute load before each timed command.
#
#   processor/bench/process_vs_loudnorm.sh [BUILDS]
#
# BUILDS is one build folder (default build) or several, separated by commas, each optionally
# named as NAME=FOLDER (before=/tmp/old-build,after=build): each build then processes the same
# files in the same run; the first one measures and plans.
set -eu
builds=${1:-build}
. "$(dirname "$0")/../../scripts/lib/bench-builds.sh"
clis=$(bench_clis "$builds")
first=${clis# }
cli=${first%% *}
cli=${cli#*=}

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-process-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export XDG_DATA_HOME="$work/data"
mkdir -p "$work/loudnorm"

signal="aevalsrc=exprs='(0.3*sin(2*PI*110*t)+0.2*sin(2*PI*164.8*t)+0.15*sin(2*PI*220.5*t))*(0.6+0.4*sin(2*PI*2*t))+0.1*(random(0)-0.5)|(0.3*sin(2*PI*110.7*t)+0.2*sin(2*PI*247*t)+0.15*sin(2*PI*329.6*t))*(0.6+0.4*cos(2*PI*2*t))+0.1*(random(1)-0.5)':s=44100:d=600"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$signal" -c:a pcm_s16le "$work/ten-minutes.wav" \
  -c:a flac -sample_fmt s16 "$work/ten-minutes.flac"

# json_field KEY: the value of "KEY" in the compact JSON on standard input.
json_field() { sed -n "s/.*\"$1\":\(\"[^\"]*\"\|[^,}]*\).*/\1/p" | tr -d '"'; }

# timed LABEL COMMAND...: runs the command, printing wall, CPU and peak memory under LABEL.
timed() {
  label=$1
  shift
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || {
    cat "$work/err.txt" >&2
    exit 1
  }
  read -r wall user sys rss_kb < "$work/time.txt"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss_kb" -v load="$load" \
    'BEGIN { printf "%-34s wall %6.2f s  cpu %6.2f s (user %.2f, sys %.2f)  peak %6.0f MB  (load %s)\n", l, w, u + s, u, s, m / 1024, load }'
}

ebur128_true_peak() {
  ffmpeg -nostdin -hide_banner -i "$1" -af ebur128=peak=true -f null - 2>&1 |
    sed -n 's/^ *Peak: *\([-0-9.]*\) dBFS.*/\1/p' | tail -1
}

for source in "$work/ten-minutes.wav" "$work/ten-minutes.flac"; do
  name=$(basename "$source")
  echo "== $name"

  # Ours: probe, measure and plan (as the page does before a batch), then process, per build.
  probed=$("$cli" call probe_file "{\"path\":\"$source\"}")
  analysis=$("$cli" call analyze_track "{\"path\":\"$source\"}")
  ours=""
  for named in $clis; do
    mkdir -p "$work/ours-${named%%=*}"
    plan=$("$cli" call generate_processing_plan "{\"sourceFile\":$probed,\"analysis\":$analysis,\"targetLufs\":-9,\"ceilingDbtp\":-1,\"mode\":\"MatchTarget\",\"destinationDir\":\"$work/ours-${named%%=*}\"}")
    timed "ours ${named%%=*} (process + verify)" "${named#*=}" call start_processing_track "{\"plan\":$plan,\"sourcePath\":\"$source\"}"
    verification=$(cat "$work/out.txt")
    ours="$ours ${named%%=*}=$wall=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
    echo "  method $(echo "$verification" | json_field actualProcessingMethod), output $(echo "$verification" | json_field outputIntegratedLufs) LUFS, true peak $(echo "$verification" | json_field outputTruePeakDbtp) dBTP (our meter), $(ebur128_true_peak "$work/ours-${named%%=*}/$name") dBTP (ffmpeg ebur128), sha256 $(echo "$verification" | json_field outputFingerprint | cut -c1-12)"
  done

  # FFmpeg's two passes.
  output="$work/loudnorm/$name"
  timed "ffmpeg loudnorm pass 1 (measure)" ffmpeg -nostdin -hide_banner -i "$source" \
    -af loudnorm=I=-9:TP=-1:LRA=11:print_format=json -f null -
  first_wall=$wall
  first_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  measured=$(tr -d ' \n\t' < "$work/err.txt" | sed 's/.*\({"input_i".*}\).*/\1/')
  mi=$(echo "$measured" | json_field input_i)
  mtp=$(echo "$measured" | json_field input_tp)
  mlra=$(echo "$measured" | json_field input_lra)
  mth=$(echo "$measured" | json_field input_thresh)
  off=$(echo "$measured" | json_field target_offset)
  timed "ffmpeg loudnorm pass 2 (apply)" ffmpeg -nostdin -hide_banner -y -i "$source" \
    -af "loudnorm=I=-9:TP=-1:LRA=11:measured_I=$mi:measured_TP=$mtp:measured_LRA=$mlra:measured_thresh=$mth:offset=$off:linear=true" \
    -ar 44100 "$output"
  second_wall=$wall
  second_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  echo "  loudnorm output true peak $(ebur128_true_peak "$output") dBTP (ffmpeg ebur128)"
  for entry in $ours; do
    set -- $(echo "$entry" | tr '=' ' ')
    awk -v n="$1" -v o="$2" -v oc="$3" -v a="$first_wall" -v b="$second_wall" -v ac="$first_cpu" -v bc="$second_cpu" 'BEGIN {
      printf "  loudnorm (both passes) / ours %s: %.2fx wall, %.2fx cpu (goal: at least 10x)\n", n, (a + b) / o, (ac + bc) / oc
    }'
  done
done
