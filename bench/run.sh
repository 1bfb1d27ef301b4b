#!/usr/bin/env bash
# Runs every benchmark of a Release build and prints one table. Usage: bench/run.sh [BUILD_DIR]
#
#   BENCH_RUNS         runs per figure (default 5); every figure is the median of its runs, and
#                      every comparison is measured side by side, run for run, in this one
#                      invocation
#   BENCH_SCALE_RUNS   runs of the scale figure (default 3, at most BENCH_RUNS): a run retrieves
#                      for 1 000, 4 000 and 8 000 cameras and takes about a minute or more
#   BENCH_SCALE_TIMEOUT  seconds one scale size may take before it counts as incomplete (600)
#   BENCH_CLIP_SECONDS length of the conversion clips (default 600); shorter ones are for trying
#                      out the script, their figures are not the benchmark's
#
# The 10-minute clips (H.264; H.265 of the same size, rate and bit rate; a fragmented copy of
# the H.264 one) and the scale benchmark's 1-second clip are made once with ffmpeg and kept in
# BUILD_DIR/bench/. Raw per-run figures go to BUILD_DIR/bench/results.txt, the table to
# standard output and BUILD_DIR/bench/table.txt.
set -euo pipefail

build=$(cd "${1:-build-release}" && pwd)
runs=${BENCH_RUNS:-5}
seconds=${BENCH_CLIP_SECONDS:-600}
scale_runs=${BENCH_SCALE_RUNS:-$((runs < 3 ? runs : 3))}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
out=$build/bench
work=$out/work
results=$out/results.txt
mkdir -p "$out"
rm -rf "$work"
mkdir -p "$work"
: >"$results"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

for tool in "$bin/core" "$bin/mp4tops" "$bin/psfile" "$bin/plugins/RimvaultPI.so" "$bin/bench_intake" \
            "$bin/bench_psread" "$out/plugins/bench_routing_producer.so" \
            "$out/plugins/bench_routing_consumer.so" "$bin/bench_scale" \
            "$bin/peers/DevicePeer.so" "$bin/peers/StoragePeer.so" "$bin/peers/MonitorPeer.so" \
            /usr/bin/time; do
  [ -e "$tool" ] || { echo "bench: $tool is missing (build the kiv_bench_all target)" >&2; exit 1; }
done
for tool in ffmpeg ffprobe; do
  command -v $tool >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

ns() { date +%s%N; }

# ---- Conversion ----------------------------------------------------------------------------
# Makes a clip once: its file, then the size of its largest video sample and its frame count
# beside it. Arguments: path, then ffmpeg's arguments from the input on.
make_clip() {
  local path=$1; shift
  if [ ! -f "$path" ]; then
    echo "bench: making $(basename "$path") once (minutes for 10-minute clips) ..." >&2
    ffmpeg -v error -nostdin -y "$@" "$path.part.mp4"
    mv "$path.part.mp4" "$path"
  fi
  if [ ! -f "$path.frames" ]; then
    ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$path" |
      sort -n >"$path.sizes"
    tail -1 "$path.sizes" >"$path.largest"
    wc -l <"$path.sizes" >"$path.frames"
    rm "$path.sizes"
  fi
}
encode=(-f lavfi -i testsrc2=size=1920x1080:rate=25 -t "$seconds" -b:v 6M -maxrate 6M
        -bufsize 12M -g 50 -pix_fmt yuv420p)
clip=$out/clip_1080p25_${seconds}s.mp4
make_clip "$clip" "${encode[@]}" -c:v libx264 -preset ultrafast
# The same picture, rate, bit rate and length in H.265, and the H.264 clip in fragments.
clip_h265=$out/clip_1080p25_${seconds}s_h265.mp4
make_clip "$clip_h265" "${encode[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=error \
  -tag:v hvc1
clip_frag=$out/clip_1080p25_${seconds}s_fragmented.mp4
make_clip "$clip_frag" -i "$clip" -c copy -movflags frag_keyframe+empty_moov
clip_bytes=$(stat -c %s "$clip")
largest=$(cat "$clip.largest")
echo "clip $clip_bytes $largest $seconds" >>"$results"
for variant in h265 fragmented; do
  path=$out/clip_1080p25_${seconds}s_$variant.mp4
  echo "variant $variant $(stat -c %s "$path") $(cat "$path.frames")" >>"$results"
done

conv=$work/conversion
# Every program reads the clip from the page cache, the first one too.
cat "$clip" "$clip_h265" "$clip_frag" >/dev/null
# One measured command: wall time by the clock, peak resident memory by /usr/bin/time -v.
measure() {  # name run command...
  local name=$1 run=$2; shift 2
  rm -rf "$conv"
  mkdir -p "$conv/out"
  sync
  local t0 t1
  t0=$(ns)
  /usr/bin/time -v -o "$conv.time" "$@" >"$conv.stdout" 2>"$conv.stderr" || {
    echo "bench: $name failed:" >&2; tail -3 "$conv.stderr" >&2; return 1; }
  t1=$(ns)
  local rss
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$conv.time")
  echo "conversion $name $run $((t1 - t0)) $rss" >>"$results"
}
for run in $(seq 1 "$runs"); do
  # The programs take turns at going first. cp copies inside the kernel (copy_file_range);
  # dd with 32 KiB blocks is the same copy through a user buffer, as any converter that reads
  # the samples into memory must do it.
  # cp+sync is a copy that is on disk when it ends, as a recording is when the converter ends.
  order=("cp" "mp4tops" "ffmpeg" "dd" "cpsync")
  for k in 0 1 2 3 4; do
    case ${order[$(( (run + k) % 5 ))]} in
      cp) measure cp "$run" cp "$clip" "$conv/out/copy.mp4" || exit 1 ;;
      cpsync)
        measure cpsync "$run" sh -c 'cp "$1" "$2" && exec sync "$2"' cpsync "$clip" \
          "$conv/out/copy.mp4" || exit 1 ;;
      dd) measure dd "$run" dd if="$clip" of="$conv/out/copy.mp4" bs=32768 status=none || exit 1 ;;
      mp4tops)
        measure mp4tops "$run" "$bin/mp4tops" --keep --start 1600000000 "$clip" "$conv/out/" ||
          exit 1
        ps=$(cat "$conv.stdout")
        [ "$run" = 1 ] && echo "psmd5 $(md5sum <"$ps" | cut -d' ' -f1) $(md5sum <"${ps}i" | cut -d' ' -f1)" >>"$results"
        ;;
      ffmpeg)
        measure ffmpeg "$run" ffmpeg -nostdin -v error -y -i "$clip" -map 0:v -c copy \
          -bsf:v h264_mp4toannexb -f mpeg "$conv/out/remux.mpg" || exit 1 ;;
    esac
  done
  # The other clips: each converted and copied side by side, taking turns at going first. A
  # conversion that fails is counted as such (the table shows it), and the run goes on.
  for variant in h265 fragmented; do
    path=$out/clip_1080p25_${seconds}s_$variant.mp4
    for k in 0 1; do
      if [ $(( (run + k) % 2 )) = 0 ]; then
        measure "cp_$variant" "$run" cp "$path" "$conv/out/copy.mp4" || exit 1
      elif measure "mp4tops_$variant" "$run" "$bin/mp4tops" --keep --start 1600000000 "$path" \
          "$conv/out/"; then
        [ "$run" = 1 ] && echo "stored $variant $("$bin/psfile" info --json "$(cat "$conv.stdout")" |
          sed -n 's/^{"packets": \([0-9]*\),.*/\1/p')" >>"$results"
      else
        echo "failed mp4tops_$variant $run" >>"$results"
      fi
    done
  done
done
rm -rf "$conv"
# The copies just deleted leave the file system and the page cache busy for a moment; the
# routing phases below share the machine's two cores with that work unless it settles first.
sync
sleep 3

# ---- Routing -------------------------------------------------------------------------------
# The real core program in a directory of its own whose plugins/ holds only the producer and
# the consumer; the producer writes the figures, then the core is stopped with a key press.
rt=$work/routing
mkdir -p "$rt/plugins"
cp "$bin/core" "$rt/"
cp "$out/plugins/bench_routing_producer.so" "$out/plugins/bench_routing_consumer.so" "$rt/plugins/"
mkfifo "$rt/stdin"
(cd "$rt" && HOME=$rt BENCH_ROUTING_RESULT=$rt/result.txt BENCH_ROUTING_REPS=$runs \
  exec ./core -d <"$rt/stdin" >"$rt/core.log" 2>&1) &
core_pid=$!
exec 3>"$rt/stdin"
for _ in $(seq 1 1200); do
  [ -f "$rt/result.txt" ] && break
  kill -0 "$core_pid" 2>/dev/null || break
  sleep 0.5
done
echo >&3
exec 3>&-
wait "$core_pid" || true
[ -f "$rt/result.txt" ] || { echo "bench: the routing benchmark gave no result:" >&2; cat "$rt/core.log" >&2; exit 1; }
cat "$rt/result.txt" >>"$results"

# ---- Plug-in intake and PS reading ---------------------------------------------------------
"$bin/bench_intake" "$bin/plugins/RimvaultPI.so" "$runs" >>"$results"
"$bin/bench_psread" "$work" "$runs" >>"$results"

# ---- Scale ---------------------------------------------------------------------------------
# The real core, the plug-in and the substitute peers retrieve one gap per camera; every camera
# converts its own copy of one 1-second clip (see ScaleBench.cpp). The sizes take turns at going
# first, and each run's ratios compare sizes measured in that run.
scale_clip=$out/scale_clip/clip1.mp4
sh "$here/../tools/demo/make_clips.sh" "$out/scale_clip" 1 1
sync
sleep 3
for run in $(seq 1 "$scale_runs"); do
  sizes=(1000 4000 8000)
  for k in 0 1 2; do
    "$bin/bench_scale" "$bin" "$scale_clip" "$work" "${sizes[$(( (run - 1 + k) % 3 ))]}" "$run" \
      "${BENCH_SCALE_TIMEOUT:-600}" >>"$results"
  done
done

# ---- The table -----------------------------------------------------------------------------
{
  echo "Benchmarks of $(basename "$build") ($(uname -m), $(nproc) cores), $runs runs per figure, medians;"
  echo "load average at start: $load_start, at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  awk -v bin="$bin" -v out="$out" -v clip="$clip" -f "$here/table.awk" "$results"
} | tee "$out/table.txt"
rm -rf "$work"
