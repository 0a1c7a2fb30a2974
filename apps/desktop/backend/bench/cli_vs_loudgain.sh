#!/bin/sh
# Times `lumetra-cli analyze` on a folder of 36 music-like tracks of 75 s (nine each of WAV,
# FLAC, MP3 and M4A) beside `loudgain -s s` (measure only, no tags written) on the same files,
# then a second `analyze` that answers from the library cache, and prints the ratios. The
# first two run twice each (the best time counts; every `analyze` of the first kind starts
# with an empty library database).
#
#   apps/desktop/backend/bench/cli_vs_loudgain.sh [BUILD_DIR]
set -eu
build=${1:-build}
cli="$build/bin/lumetra-cli"
[ -x "$cli" ] || { echo "missing $cli (build lumetra-cli)" >&2; exit 2; }
command -v loudgain > /dev/null || { echo "missing loudgain (apt-get install loudgain)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-cli-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
folder="$work/music"
mkdir -p "$folder/wav" "$folder/flac" "$folder/mp3" "$folder/m4a"

# Detuned chords with a pulsing envelope and some noise, a different key per track.
n=0
for format in wav flac mp3 m4a; do
  case $format in
    wav) codec="-c:a pcm_s16le" ;;
    flac) codec="-c:a flac -sample_fmt s16" ;;
    mp3) codec="-c:a libmp3lame -b:a 256k" ;;
    m4a) codec="-c:a aac -b:a 256k" ;;
  esac
  for i in 1 2 3 4 5 6 7 8 9; do
    n=$((n + 1))
    f=$(awk -v n="$n" 'BEGIN { printf "%.1f", 98 * 2 ^ (n / 12) }')
    signal="aevalsrc=exprs='(0.3*sin(2*PI*$f*t)+0.2*sin(2*PI*$f*1.498*t)+0.15*sin(2*PI*$f*2.003*t))*(0.6+0.4*sin(2*PI*2*t))+0.1*(random(0)-0.5)|(0.3*sin(2*PI*$f*1.006*t)+0.2*sin(2*PI*$f*2.245*t)+0.15*sin(2*PI*$f*2.997*t))*(0.6+0.4*cos(2*PI*2*t))+0.1*(random(1)-0.5)':s=44100:d=75"
    # shellcheck disable=SC2086
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$signal" $codec \
      "$folder/$format/track$i.$format"
  done
done
cat "$folder"/*/* > /dev/null

# best_of RUNS COMMAND...: prints the shortest wall time of the runs, in seconds.
best_of() {
  runs=$1
  shift
  best=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || true
    end=$(date +%s.%N)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" \
      'BEGIN { t = b - a; if (best == "" || t < best) print t; else print best }')
  done
  echo "$best"
}

fresh_analyze() {
  rm -rf "$work/data"
  XDG_DATA_HOME="$work/data" "$cli" analyze "$folder"
}
cached_analyze() {
  XDG_DATA_HOME="$work/data" "$cli" analyze "$folder"
}

loudgain_time=$(best_of 2 sh -c "loudgain -s s \"$folder\"/*/*")
first=$(best_of 2 fresh_analyze)
second=$(best_of 1 cached_analyze)
tracks=$(XDG_DATA_HOME="$work/data" "$cli" analyze "$folder" --json 2>/dev/null | grep -o '"fileName"' | wc -l)

awk -v l="$loudgain_time" -v f="$first" -v s="$second" -v n="$tracks" -v cores="$(nproc)" 'BEGIN {
  printf "tracks measured:                          %d (75 s each), %d cores\n", n, cores
  printf "loudgain -s s:                            %.2f s\n", l
  printf "lumetra-cli analyze (empty cache):        %.2f s\n", f
  printf "lumetra-cli analyze (from the cache):     %.2f s\n", s
  printf "loudgain / analyze:                       %.2fx faster (goal: at least 2.5x)\n", l / f
  printf "cached / first analyze:                   %.1f %% (goal: under 10 %%)\n", 100 * s / f
}'
