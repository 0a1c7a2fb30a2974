#!/bin/sh
# Compares probe_file over a folder of audio files with sha256sum over the same files, in one
# run on the same (warm) page cache. Both read every byte once; the probe also opens each file
# as audio and inspects it.
#
#   bench/probe_vs_sha256sum.sh [BUILD_DIR] [FILES]
#
# When BUILD_DIR also holds bin/lumetra-cli, the whole import (walk, probe, tags, cache lookup)
# is timed too, through the discover_files command.
#
# BUILD_DIR defaults to ./build (it must contain bench/media-io-probe-folder); FILES (default
# 200) are made with ffmpeg from 8 distinct 30-second tracks: WAV 16 and 24 bit, AIFF, FLAC,
# MP3 CBR and VBR, M4A AAC and Ogg Vorbis.
set -eu
build=${1:-build}
count=${2:-200}
probe="$build/bench/media-io-probe-folder"
[ -x "$probe" ] || { echo "missing $probe (build the media-io-probe-folder target)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-probe-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/sources" "$work/library"

signal="aevalsrc=exprs=0.4*sin(2*PI*220*t)+0.2*(random(0)-0.5)|0.4*sin(2*PI*330*t)+0.2*(random(1)-0.5):s=44100:d=30"
s="$work/sources"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$signal" \
  -c:a pcm_s16le "$s/a.wav" -c:a pcm_s24le "$s/b.wav" -c:a pcm_s16be "$s/c.aiff" \
  -c:a flac -sample_fmt s16 "$s/d.flac" -c:a libmp3lame -b:a 320k "$s/e.mp3" \
  -c:a libmp3lame -q:a 0 "$s/f.mp3" -c:a aac -b:a 256k "$s/g.m4a" -c:a libvorbis "$s/h.ogg"

# Copies of the 8 tracks under distinct names.
i=0
set -- "$s"/*
while [ "$i" -lt "$count" ]; do
  for source in "$@"; do
    [ "$i" -lt "$count" ] || break
    name=$(printf 'track%04d.%s' "$i" "${source##*.}")
    cp "$source" "$work/library/$name"
    i=$((i + 1))
  done
done
bytes=$(du -cb "$work/library" | tail -1 | cut -f1)

# Warm the page cache so that both sides read from memory.
cat "$work/library"/* > /dev/null

start=$(date +%s.%N)
sha256sum "$work/library"/* > /dev/null
end=$(date +%s.%N)
sha_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')

probe_line=$("$probe" "$work/library")
probe_seconds=$(echo "$probe_line" | sed -n 's/.* in \([0-9.]*\) s:.*/\1/p')

echo "$probe_line"
awk -v n="$count" -v b="$bytes" -v s="$sha_seconds" -v p="$probe_seconds" 'BEGIN {
  printf "sha256sum:  %d files, %.1f MB in %.3f s: %.1f files/s, %.1f MB/s\n", n, b / 1e6, s, n / s, b / 1e6 / s
  printf "probe_file / sha256sum throughput: %.2fx\n", s / p
}'

cli="$build/bin/lumetra-cli"
if [ -x "$cli" ]; then
  start=$(date +%s.%N)
  XDG_DATA_HOME="$work/data" "$cli" call discover_files \
    "{\"paths\":[\"$work/library\"],\"recursive\":true}" > /dev/null
  end=$(date +%s.%N)
  import_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  awk -v n="$count" -v b="$bytes" -v s="$sha_seconds" -v p="$import_seconds" 'BEGIN {
    printf "discover_files (walk, probe, tags, cache): %d files in %.3f s: %.1f files/s, %.1f MB/s\n", n, p, n / p, b / 1e6 / p
    printf "import / sha256sum throughput: %.2fx\n", s / p
  }'
fi
