#!/bin/sh
# How close MatchTarget lands on the target, under the ceiling, in every format: a corpus of
# music-like tracks (a dense club mix, bright hats over a pad, a dynamic track with breaks, a
# clipped loud master) in WAV, AIFF, FLAC, ALAC, MP3 (CBR 320 and 128 kbps, VBR V2) and AAC
# (256 and 128 kbps), processed with `lumetra-cli process --mode match` at -9/-1 and -6/-1. Prints
# per track the output's DJ loudness deviation from the target, its 4x and fine (16x) true peak,
# the result, the limiter's passes and, for an output short of the target, why (from the audit
# report: the limiter held it, with what a further dB of gain into it brought, or it reached the
# most gain or passes it is given; and what an encoder that went over the ceiling cost), then the
# totals and the CPU and wall time of each batch.
#
#   processor/bench/match_accuracy.sh [BUILDS] [SECONDS]
#
# BUILDS is one build folder (default build) or several, separated by commas, each optionally
# named as NAME=FOLDER (before=/tmp/old-build,after=build): each build then processes the same
# files in the same run. SECONDS is the length of every track (default 60).
set -eu
builds=${1:-build}
seconds=${2:-60}
. "$(dirname "$0")/../../scripts/lib/bench-builds.sh"
clis=$(bench_clis "$builds")
command -v python3 > /dev/null || { echo "missing python3" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-match-accuracy-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/src" "$work/pcm"

# material NAME FILTERGRAPH: one material as 44.1 kHz stereo float WAV.
material() {
  ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex "$2" -t "$seconds" -ac 2 \
    -ar 44100 -c:a pcm_f32le "$work/pcm/$1.wav"
}
# 120 BPM: a kick every 0.5 s, an off-beat hat, a bass line and a detuned pad. The club and the
# bright track are mastered loud (compressed, then limited under -1 dBFS) as released club music
# is; the dynamic one, with its breaks, is not; the last is a master clipped hard.
kick="sin(2*PI*52*t+8*exp(-30*mod(t\,0.5)))*exp(-9*mod(t\,0.5))"
bass="0.35*sin(2*PI*55*(1+0.5*gt(mod(t\,2)\,1))*t+1.5*sin(2*PI*110*t))*gt(mod(t\,0.25)\,0.05)"
pad="0.12*(sin(2*PI*220*t)+sin(2*PI*277.2*t)+sin(2*PI*329.6*t+1))"
# (FFmpeg's amix takes the noise as 44.1 kHz stereo: a mono one at another rate can crash it.)
hats="anoisesrc=c=white:a=0.6:seed=7:r=44100,highpass=f=6000,aeval=val(0)*exp(-35*mod(t+0.25\,0.5)):c=mono,aformat=channel_layouts=stereo"
material club "aevalsrc=exprs='$kick+$bass+$pad|$kick+$bass+0.9*$pad':s=44100[a];${hats}[b];[a][b]amix=inputs=2:weights=1 0.6:normalize=0,acompressor=threshold=0.125:ratio=6:attack=2:release=80:makeup=3,volume=4dB,alimiter=limit=0.89:attack=3:release=60:level=0"
material bright "aevalsrc=exprs='0.5*$pad+0.3*$kick|0.5*$pad+0.3*$kick':s=44100[a];anoisesrc=c=pink:a=0.5:seed=3:r=44100,highpass=f=3000,aeval=val(0)*(0.5+0.5*exp(-12*mod(t\,0.125))):c=mono,aformat=channel_layouts=stereo[b];[a][b]amix=inputs=2:weights=1 1:normalize=0,acompressor=threshold=0.2:ratio=4:attack=1:release=50:makeup=2,volume=2dB,alimiter=limit=0.89:attack=3:release=60:level=0"
material dynamic "aevalsrc=exprs='($kick*gt(mod(t\,16)\,8)+$bass*0.8+$pad*2)*(0.35+0.65*gt(mod(t\,16)\,8))|($kick*gt(mod(t\,16)\,8)+$bass*0.8+$pad*1.8)*(0.35+0.65*gt(mod(t\,16)\,8))':s=44100[a];${hats}[b];[a][b]amix=inputs=2:weights=1 0.3:normalize=0,volume=-6dB"
material clipped "aevalsrc=exprs='$kick+$bass+$pad|$kick+$bass+$pad':s=44100[a];${hats}[b];[a][b]amix=inputs=2:weights=1 0.7:normalize=0,volume=6dB,aeval=0.98*clip(val(0)\,-1\,1):c=same"

# Every material in every format.
for pcm in "$work"/pcm/*.wav; do
  name=$(basename "$pcm" .wav)
  file() { echo "$work/src/$name-$1"; }
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$pcm" -c:a pcm_s24le "$(file wav.wav)" \
    -c:a pcm_s16be "$(file aiff.aiff)" -c:a flac -sample_fmt s32 "$(file flac.flac)" \
    -c:a alac -sample_fmt s32p "$(file alac.m4a)" -c:a libmp3lame -b:a 320k "$(file cbr320.mp3)" \
    -c:a libmp3lame -b:a 128k "$(file cbr128.mp3)" -c:a libmp3lame -q:a 2 "$(file vbr2.mp3)" \
    -c:a aac -b:a 256k "$(file aac256.m4a)" -c:a aac -b:a 128k "$(file aac128.m4a)"
done
tracks=$(find "$work/src" -type f | wc -l)
echo "corpus: $tracks tracks of $seconds s in $work/src"

# summary REPORT TARGET CEILING: per-track figures and totals of one batch's audit report.
summary() {
  python3 - "$1" "$2" "$3" << 'EOF'
import json, sys
report, target, ceiling = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
within = over = failed = 0
deviations = []
held = {}
print(f"  {'track':<20} {'deviation':>9} {'4x':>7} {'fine':>7} {'passes':>6}  result / why short")
for entry in sorted(json.load(open(report)), key=lambda e: e["fileName"]):
    v = entry.get("verification")
    label = entry["verdict"]["label"]
    if not v:
        failed += 1
        print(f"  {entry['fileName']:<20} {'-':>9} {'-':>7} {'-':>7} {'-':>6}  {label}: {entry.get('error')}")
        continue
    dj = v.get("outputRepresentativeDjLufs")
    deviation = None if dj is None else dj - target
    peak, fine, passes = v.get("outputTruePeakDbtp"), v.get("outputFineTruePeakDbtp"), v.get("limiterPasses")
    if deviation is not None:
        deviations.append(deviation)
        within += abs(deviation) <= 0.2
    over += (peak is not None and peak > ceiling) or (fine is not None and fine > ceiling)
    failed += label in ("Failed", "Check Failed", "Missed target")
    show = lambda x, f: format("-", ">" + f.strip("+").split(".")[0].rstrip("df")) if x is None else format(x, f)
    why = []
    for line in v.get("warnings", []):
        if line.startswith("Loudness held by the limiter: "):
            reason = line.removeprefix("Loudness held by the limiter: ")
            if "added only" in reason:
                cause, shown = "limiter: a further dB adds little", f"limiter: +1 dB adds {reason.split()[-2]} LU"
            elif "most it is given" in reason:
                cause = shown = "limiter: the most gain"
            else:
                cause = shown = "limiter: the most passes"
            why.append(shown)
            held[cause] = held.get(cause, 0) + 1
        elif line.startswith("CODEC_OVERSHOOT_COMPENSATED:"):
            why.append("encoder over the ceiling: all lowered " + line.split(":")[1].removesuffix("dB") + " dB")
        elif line.startswith("CODEC_OVERSHOOT_LOWERED_IN_PLACES:"):
            why.append("encoder over the ceiling: lowered in places, up to " + line.split(":")[1].removesuffix("dB") + " dB")
    print(f"  {entry['fileName']:<20} {show(deviation, '+9.2f')} {show(peak, '7.2f')} "
          f"{show(fine, '7.3f')} {show(passes, '6d')}  {label}"
          + (f" ({'; '.join(why)})" if why else ""))
count = len(deviations)
worst = max((abs(d) for d in deviations), default=0.0)
mean = sum(deviations) / count if count else 0.0
print(f"  within 0.2 LU: {within}/{count}  worst |deviation| {worst:.2f} LU  mean {mean:+.2f} LU  "
      f"over the ceiling: {over}  failed: {failed}")
if held:
    print("  held short by the limiter: " + ", ".join(f"{k}: {n}" for k, n in sorted(held.items())))
EOF
}

for setting in "-9 -1" "-6 -1"; do
  set -- $setting
  target=$1 ceiling=$2
  for named in $clis; do
    name=${named%%=*}
    cli=${named#*=}
    out="$work/out-$name$target"
    export XDG_DATA_HOME="$work/data-$name"
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$cli" process "$work/src" --target "$target" \
      --ceiling "$ceiling" --mode match --out "$out" --report "$out.json" > "$work/stdout.txt" \
      2> "$work/stderr.txt" || true
    [ -s "$out.json" ] || { cat "$work/stderr.txt" >&2; exit 1; }
    read -r wall user sys << TIMES
$(tail -1 "$work/time.txt")
TIMES
    awk -v n="$name" -v t="$target" -v c="$ceiling" -v w="$wall" -v u="$user" -v s="$sys" -v l="$load" \
      'BEGIN { printf "== %s, match %s LUFS / %s dBTP: wall %.2f s, cpu %.2f s (load %s)\n", n, t, c, w, u + s, l }'
    summary "$out.json" "$target" "$ceiling"
  done
done
