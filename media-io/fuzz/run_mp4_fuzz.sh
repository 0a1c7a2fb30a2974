#!/usr/bin/env bash
# Builds the MP4 metadata fuzz target (clang, libFuzzer, AddressSanitizer, UBSan) in a build
# folder of its own and runs it for a bounded time.
#
# Usage: media-io/fuzz/run_mp4_fuzz.sh [seconds, default 300] [build folder, default
#        <repo>/build-fuzz]
# The compiler is $LUMETRA_FUZZ_CXX, else clang++-19, else clang++; it must offer std::expected
# with the system's libstdc++ (clang 14 does not). Seeds are made with ffmpeg when it is on PATH;
# the corpus grows in <build folder>/fuzz/mp4-corpus and crash inputs land in
# <build folder>/fuzz/. Exits non-zero when the fuzzer finds a failure.
set -euo pipefail

seconds=${1:-300}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${2:-$repo/build-fuzz}
. "$here/fuzz_build.sh"
fuzz_build media-io-mp4-fuzz

corpus=$build/fuzz/mp4-corpus
mkdir -p "$corpus"

# The first top-level box of type $2 in file $1, on standard output.
top_box() {
  local file=$1 type=$2 at=0 length size
  length=$(stat -c %s "$file")
  while ((at + 8 <= length)); do
    size=$(od -An -tu4 --endian=big -j "$at" -N4 "$file" | tr -d ' ')
    if [[ $(dd if="$file" bs=1 skip=$((at + 4)) count=4 status=none) == "$type" ]]; then
      dd if="$file" bs=1 skip="$at" count="$size" status=none
      return
    fi
    ((size >= 8)) || return 1
    at=$((at + size))
  done
  return 1
}

# One seed: mode byte, then the two parts with the split point between them.
seed() {
  local name=$1 mode=$2 first=$3 second=$4 cut
  cut=$(stat -c %s "$first")
  {
    printf "\\$(printf %03o "$mode")\\$(printf %03o $((cut >> 8)))\\$(printf %03o $((cut & 255)))"
    cat "$first" "$second"
  } >"$corpus/$name"
}

if command -v ffmpeg >/dev/null; then
  media=$(mktemp -d)
  trap 'rm -rf "$media"' EXIT
  encode=(ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=0.2 -c:a aac)
  "${encode[@]}" -metadata title=Last -metadata artist=A "$media/last.m4a"
  "${encode[@]}" -metadata title=First -movflags +faststart "$media/first.m4a"
  "${encode[@]}" -metadata custom_key=hello -movflags use_metadata_tags "$media/mdta.m4a"
  for file in last first mdta; do
    top_box "$media/$file.m4a" moov >"$media/$file.moov"
  done
  seed moovs-itunes 0 "$media/last.moov" "$media/first.moov"
  seed moovs-mdta 1 "$media/mdta.moov" "$media/first.moov"
  seed files-first 2 "$media/last.m4a" "$media/first.m4a"
  seed files-mdta 3 "$media/mdta.m4a" "$media/last.m4a"
fi

# The target writes its files under $TMPDIR; libFuzzer exits without cleaning up, so we do.
work=$build/fuzz/tmp
rm -rf "$work"
mkdir -p "$work"
status=0
TMPDIR=$work "$build/fuzz/media-io-mp4-fuzz" -max_total_time="$seconds" -dict="$here/mp4.dict" \
  -print_final_stats=1 -artifact_prefix="$build/fuzz/" "$corpus" || status=$?
rm -rf "$work"
exit "$status"
