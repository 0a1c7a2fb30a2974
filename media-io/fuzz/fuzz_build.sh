# shellcheck shell=bash disable=SC2154
# Sourced by the run_*_fuzz.sh scripts: fuzz_build TARGET configures $build with clang,
# libFuzzer, AddressSanitizer and UBSan and builds TARGET there. The compiler is
# $LUMETRA_FUZZ_CXX, else clang++-19, else clang++; it must offer std::expected with the
# system's libstdc++ (clang 14 does not). Needs $repo and $build.
fuzz_build() {
  local cxx
  cxx=${LUMETRA_FUZZ_CXX:-$(command -v clang++-19 || command -v clang++ || true)}
  if [[ -z $cxx ]]; then
    echo "$(basename "$0"): clang++ not found" >&2
    exit 1
  fi
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_BUILD_FUZZERS=ON -DLUMETRA_SANITIZE=ON \
    -DLUMETRA_BUILD_TESTS=OFF -DLUMETRA_BUILD_BENCHMARKS=OFF >/dev/null
  ninja -C "$build" -j2 "$1"
}
