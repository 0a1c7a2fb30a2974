# Sourced by the benchmark scripts that time several builds side by side.
#
# bench_clis BUILDS: BUILDS is one build folder or several separated by commas, each optionally
# named as NAME=FOLDER (before=/tmp/old-build,after=build). Prints the builds as
# "NAME=ABSOLUTE_PATH_OF_LUMETRA_CLI" words; fails naming a build without lumetra-cli.
bench_clis() {
  [ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; return 2; }
  bench_words=""
  for bench_entry in $(echo "$1" | tr ',' ' '); do
    case $bench_entry in
      *=*) bench_name=${bench_entry%%=*} bench_folder=${bench_entry#*=} ;;
      *) bench_name=$bench_entry bench_folder=$bench_entry ;;
    esac
    bench_cli="$(cd "$bench_folder" && pwd)/bin/lumetra-cli"
    [ -x "$bench_cli" ] || { echo "missing $bench_cli (build lumetra-cli)" >&2; return 2; }
    bench_words="$bench_words $bench_name=$bench_cli"
  done
  echo "$bench_words"
}
