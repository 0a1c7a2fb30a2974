#!/bin/sh
# Processes one long mix (two hours of music-like 44.1 kHz stereo by default, 1.27 GB as 16-bit
# WAV) through `lumetra-cli call start_processing_track` in every branch of the pipeline:
#   wav       WAV source → WAV, MatchTarget +8 dB over a peak near −1 dBTP: the limiter works;
#   flac      the same as FLAC → FLAC through FFmpeg, limited;
#   mp3       the same as 192 kbit/s MP3 → MP3 re-encoded through FFmpeg, limited;
#   framegain the MP3 → MP3 by its frames' global gain (−3 dB), no decoding into the output;
#   m4a       the same as 256 kbit/s AAC in M4A → M4A re-encoded through FFmpeg (−3 dB);
#   aacgain   the M4A → M4A by its channel streams' global gain (−3 dB), no decoding into it.
# The mp3 branch also times FFmpeg's MP3 encoder alone on the mix, the floor of a re-encode.
# Prints, per branch, the figures of `/usr/bin/time -v`: wall time, user and system CPU time
# and the peak resident set, with the machine's 1-minute load before the run, and the start of
# the output's SHA-256.
#
#   processor/bench/long_mix.sh [BUILDS] [MINUTES] [BRANCHES]
#
# BUILDS is one build folder (default build) or several, separated by commas, each optionally
# named as NAME=FOLDER (before=/tmp/old-build,after=build): every branch then runs each build in
# turn on the same files, side by side in one run. MINUTES defaults to 120; BRANCHES to
# "wav flac mp3 framegain" ("m4a aacgain" compares the AAC paths). The files live in a temporary folder under $TMPDIR (or /tmp), removed
# at the end: about 2.2 GB for two hours, plus the output and, while limiting, 4 bytes per frame.
set -eu
builds=${1:-build}
minutes=${2:-120}
branches=${3:-wav flac mp3 framegain}
. "$(dirname "$0")/../../scripts/lib/bench-builds.sh"
clis=$(bench_clis "$builds")

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-long-mix-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export XDG_DATA_HOME="$work/data"
mkdir -p "$work/out"

# One minute of two detuned chords with a pulsing envelope and some noise, looped to the length
# of the mix: dense material with inter-sample peaks near −1 dBTP.
signal="aevalsrc=exprs='(0.4*sin(2*PI*110*t)+0.3*sin(2*PI*164.8*t)+0.2*sin(2*PI*220.5*t))*(0.6+0.4*sin(2*PI*2*t))+0.1*(random(0)-0.5)|(0.4*sin(2*PI*110.7*t)+0.3*sin(2*PI*247*t)+0.2*sin(2*PI*329.6*t))*(0.6+0.4*cos(2*PI*2*t))+0.1*(random(1)-0.5)':s=44100:d=60"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$signal" -c:a pcm_s16le "$work/minute.wav"
ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop -1 -i "$work/minute.wav" \
  -t "$((minutes * 60))" -c copy "$work/mix.wav"
case " $branches " in *" flac "*)
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/mix.wav" -c:a flac "$work/mix.flac" ;;
esac
case " $branches " in *" m4a "* | *" aacgain "*)
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/mix.wav" -c:a aac -b:a 256k \
    "$work/mix.m4a" ;;
esac
case " $branches " in *" mp3 "* | *" framegain "*)
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/mix.wav" -c:a libmp3lame -b:a 192k \
    "$work/mix.mp3" ;;
esac

# plan SOURCE DESTINATION MODE PATH GAIN ACHIEVABLE: the processing plan as JSON.
plan() {
  printf '{"sourceFileId":"file_longmix00000","targetLufs":-8.0,"truePeakCeilingDbtp":-1.0,'
  printf '"mode":"%s","requestedGainDb":%s,"gainAchievableWithoutLimitingDb":%s,' "$3" "$5" "$6"
  printf '"appliedGainDb":%s,"shortfallDb":0.0,"selectedPath":"%s",' "$5" "$4"
  printf '"reEncodingRequired":false,"destinationPath":"%s","predictedOutputTruePeakDbtp":-1.0,' "$2"
  printf '"warnings":[]}'
}

# timed LABEL COMMAND...: runs the command under /usr/bin/time -v, its standard input from
# $work/args.json and its output to $work/out.txt, and prints its figures under LABEL.
timed() {
  label=$1
  shift
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$work/time.txt" "$@" < "$work/args.json" > "$work/out.txt" \
    2> "$work/err.txt" || {
    tail -5 "$work/err.txt" >&2
    cat "$work/time.txt" >&2
    return 1
  }
  awk -v l="$label" -v load="$load" -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2] }
    /User time/ { user = $2 }
    /System time/ { sys = $2 }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%-22s wall %7.2f s  user %7.1f s  sys %6.1f s  peak RSS %6.0f MB  (load %s)\n", l, wall, user, sys, rss / 1024, load }
  ' "$work/time.txt"
}

# run LABEL CLI SOURCE DESTINATION MODE PATH GAIN ACHIEVABLE
run() {
  label=$1
  cli=$2
  shift 2
  printf '{"plan":%s,"sourcePath":"%s"}' "$(plan "$@")" "$1" > "$work/args.json"
  timed "$label" "$cli" call start_processing_track - || return 1
  method=$(sed -n 's/.*"actualProcessingMethod":"\([^"]*\)".*/\1/p' "$work/out.txt")
  peak=$(sed -n 's/.*"outputTruePeakDbtp":\([^,}]*\).*/\1/p' "$work/out.txt")
  sha=$(sed -n 's/.*"outputFingerprint":"\([0-9a-f]\{12\}\).*/\1/p' "$work/out.txt")
  echo "                       method $method, output true peak $peak dBTP, output sha256 $sha"
  rm -f "$2"
}

echo "== $minutes minutes of 44.1 kHz stereo ($(du -m "$work/mix.wav" | cut -f1) MB as WAV)"
for branch in $branches; do
  for named in $clis; do
    label="$branch ${named%%=*}"
    cli=${named#*=}
    case $branch in
      wav) run "$label" "$cli" "$work/mix.wav" "$work/out/mix.wav" MatchTarget PcmRewrite 8.0 0.0 ;;
      flac) run "$label" "$cli" "$work/mix.flac" "$work/out/mix.flac" MatchTarget LosslessReencode 8.0 0.0 ;;
      mp3) run "$label" "$cli" "$work/mix.mp3" "$work/out/mix.mp3" MatchTarget LossyReencode 8.0 0.0 ;;
      framegain) run "$label" "$cli" "$work/mix.mp3" "$work/out/mix.mp3" PreserveDynamics LossyFrameGain -3.0 -3.0 ;;
      m4a) run "$label" "$cli" "$work/mix.m4a" "$work/out/mix.m4a" PreserveDynamics LossyReencode -3.0 -3.0 ;;
      aacgain) run "$label" "$cli" "$work/mix.m4a" "$work/out/mix.m4a" PreserveDynamics LossyFrameGain -3.0 -3.0 ;;
      *) echo "unknown branch $branch" >&2; exit 2 ;;
    esac
  done
  if [ "$branch" = mp3 ]; then
    # What no build can go under: FFmpeg's MP3 encoder alone, encoding the mix at the bit rate
    # of the re-encode (one thread, as in the pipeline).
    timed "mp3 encoder alone" ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/mix.wav" \
      -c:a libmp3lame -b:a 192k "$work/out/encoder-alone.mp3"
    rm -f "$work/out/encoder-alone.mp3"
  fi
done
