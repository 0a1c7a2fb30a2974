#!/bin/sh
# Clipped and bright material processed up to the ceiling through `lumetra-cli`: for every
# output, our 4x BS.1770 true peak, our fine (16x) reading and FFmpeg's ebur128 true peak (which
# oversamples to 192 kHz), with the compensation the processing applied. Every reading should be
# at or below the ceiling.
#
#   processor/bench/fine_ceiling_cases.sh [BUILD_DIR]
set -eu
build=${1:-build}
cli="$(cd "$build" && pwd)/bin/lumetra-cli"
[ -x "$cli" ] || { echo "missing $cli (build lumetra-cli)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-ceiling-cases-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export XDG_DATA_HOME="$work/data"
mkdir -p "$work/out"

# make NAME FILTERGRAPH: ten seconds of 44.1 kHz stereo 24-bit WAV.
make() {
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$2" -t 10 -ac 2 -ar 44100 \
    -c:a pcm_s24le "$work/$1.wav"
}
make clipped-white "anoisesrc=c=white:a=0.5:seed=1,aeval=0.9*clip(val(0)*3\,-1\,1):c=mono"
make clipped-pink "anoisesrc=c=pink:a=0.5:seed=2,aeval=0.9*clip(val(0)*4\,-1\,1):c=mono"
make clipped-drums "aevalsrc=0.9*clip(3*sin(2*PI*55*t)*exp(-8*mod(t\,0.5))+2*(random(0)-0.5)*exp(-30*mod(t+0.25\,0.5))\,-1\,1):s=44100"
make naive-square "aevalsrc=0.9*if(gt(sin(2*PI*997*t)\,0)\,1\,-1):s=44100"
make bright-noise "anoisesrc=c=white:a=0.5:seed=3,highpass=f=9000,highpass=f=9000"
make bright-tones "aevalsrc=0.3*sin(2*PI*15013*t)+0.3*sin(2*PI*17011*t)+0.3*sin(2*PI*19009*t+1):s=44100"

json_field() { sed -n "s/.*\"$1\":\(\"[^\"]*\"\|[^,}]*\).*/\1/p" | tr -d '"'; }
ebur128_true_peak() {
  ffmpeg -nostdin -hide_banner -i "$1" -af ebur128=peak=true -f null - 2>&1 |
    sed -n 's/^ *Peak: *\([-0-9.]*\) dBFS.*/\1/p' | tail -1
}

printf "%-14s %7s %-17s %8s %8s %8s  %s\n" case ceiling mode "4x" fine ffmpeg compensation
for ceiling in -1 -0.1; do
  for mode in PreserveDynamics MatchTarget; do
    for source in "$work"/*.wav; do
      name=$(basename "$source" .wav)
      dir="$work/out/$name$ceiling$mode"
      probed=$("$cli" call probe_file "{\"path\":\"$source\"}")
      analysis=$("$cli" call analyze_track "{\"path\":\"$source\"}")
      plan=$("$cli" call generate_processing_plan "{\"sourceFile\":$probed,\"analysis\":$analysis,\"targetLufs\":-5,\"ceilingDbtp\":$ceiling,\"mode\":\"$mode\",\"destinationDir\":\"$dir\"}")
      if ! verification=$("$cli" call start_processing_track "{\"plan\":$plan,\"sourcePath\":\"$source\"}" 2> "$work/err.txt"); then
        printf "%-14s %7s %-17s failed: %s\n" "$name" "$ceiling" "$mode" "$(tail -1 "$work/err.txt")"
        continue
      fi
      compensation=$(echo "$verification" | grep -o '[A-Z_]*_COMPENSATED:[0-9.]*dB' || true)
      printf "%-14s %7s %-17s %8.2f %8.2f %8s  %s\n" "$name" "$ceiling" "$mode" \
        "$(echo "$verification" | json_field outputTruePeakDbtp)" \
        "$(echo "$verification" | json_field outputFineTruePeakDbtp)" \
        "$(ebur128_true_peak "$dir/$name.wav")" "${compensation:--}"
    done
  done
done
