#!/usr/bin/env bash
# Builds the AAC walker fuzz target (clang, libFuzzer, AddressSanitizer, UBSan) in a build
# folder of its own and runs it for a bounded time.
#
# Usage: media-io/fuzz/run_aac_fuzz.sh [seconds, default 300] [build folder, default
#        <repo>/build-fuzz]
# The compiler is chosen by fuzz_build.sh. Seeds are made with ffmpeg when it is on PATH:
# whole M4A files (file mode) and single access units cut from ADTS streams (unit mode); the
# corpus grows in <build folder>/fuzz/aac-corpus and crash inputs land in <build folder>/fuzz/.
# Exits non-zero when the fuzzer finds a failure.
set -euo pipefail

seconds=${1:-300}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${2:-$repo/build-fuzz}
. "$here/fuzz_build.sh"
fuzz_build media-io-aac-fuzz

corpus=$build/fuzz/aac-corpus
mkdir -p "$corpus"

# Unit-mode seeds: the first raw data blocks of ADTS file $1 (7-byte headers without CRC),
# each after the mode byte $2.
units() {
  local file=$1 mode=$2 name=$3 at=0 length count=0 header
  length=$(stat -c %s "$file")
  while ((at + 7 <= length && count < 6)); do
    read -r -a header <<<"$(od -An -tu1 -j "$at" -N7 "$file")"
    local frame=$((((header[3] & 3) << 11) | (header[4] << 3) | (header[5] >> 5)))
    ((frame > 7)) || return 0
    {
      printf "\\$(printf %03o "$mode")"
      dd if="$file" bs=1 skip=$((at + 7)) count=$((frame - 7)) status=none
    } >"$corpus/$name-$count"
    at=$((at + frame))
    count=$((count + 1))
  done
}

if command -v ffmpeg >/dev/null; then
  media=$(mktemp -d)
  trap 'rm -rf "$media"' EXIT
  source=(-f lavfi -i "sine=f=220:d=0.5" -f lavfi -i "anoisesrc=d=0.5:a=0.3"
    -filter_complex "[0][1]amerge,pan=stereo|c0=c0+c1|c1=c0-0.5*c1[out]" -map "[out]")
  encode=(ffmpeg -nostdin -hide_banner -loglevel error -y "${source[@]}" -c:a aac)
  "${encode[@]}" -b:a 128k "$media/stereo.m4a"
  "${encode[@]}" -b:a 48k -aac_is 1 -aac_pns 1 "$media/low.m4a"
  "${encode[@]}" -b:a 128k -f adts "$media/stereo.aac"
  "${encode[@]}" -b:a 48k -aac_is 1 -aac_pns 1 -f adts "$media/low.aac"
  "${encode[@]}" -b:a 96k -ac 1 -ar 48000 -f adts "$media/mono.aac"
  for file in stereo low; do
    { printf '\001'; cat "$media/$file.m4a"; } >"$corpus/file-$file"
  done
  # Mode byte: sampling index << 4 | channel configuration << 1.
  units "$media/stereo.aac" $(((4 << 4) | (2 << 1))) stereo
  units "$media/low.aac" $(((4 << 4) | (2 << 1))) low
  units "$media/mono.aac" $(((3 << 4) | (1 << 1))) mono
fi

"$build/fuzz/media-io-aac-fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/fuzz/" "$corpus"
