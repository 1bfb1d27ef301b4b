#!/bin/sh
# Makes the clips of the interruption tests with ffmpeg (existing clips are kept):
#  noisy1.mp4 ... noisy6.mp4: 3 s of 960x540 video at 25 frames per second with
#    noise, which hardly compresses (about 5 MB), so that converting one takes
#    some milliseconds; with an AAC audio track, as cameras store them;
#  still1.mp4, still2.mp4: 40 s of a still picture at 50 frames per second, no
#    audio: 2000 tiny frames, so that the recording (a packet header and an
#    index entry per frame) is several times larger than the MP4.
# Usage: make_interruption_clips.sh OUTDIR
set -eu
out=$1
mkdir -p "$out"

make_clip() {
    clip="$out/$1"
    shift
    if [ ! -s "$clip" ]; then
        ffmpeg -nostdin -loglevel error -y "$@" "$clip.tmp.mp4"
        mv "$clip.tmp.mp4" "$clip"
    fi
}

i=1
while [ "$i" -le 6 ]; do
    make_clip "noisy$i.mp4" \
        -f lavfi -i "testsrc=size=960x540:rate=25:duration=3,noise=alls=30:allf=t:all_seed=$i" \
        -f lavfi -i "sine=frequency=$((300 + 100 * i)):sample_rate=8000:duration=3" \
        -c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p -g 25 -bf 0 \
        -c:a aac -b:a 32k -shortest
    i=$((i + 1))
done
make_clip still1.mp4 -f lavfi -i "color=c=gray:size=320x240:rate=50:duration=40" \
    -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 50 -bf 0
make_clip still2.mp4 -f lavfi -i "color=c=navy:size=320x240:rate=50:duration=40" \
    -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 50 -bf 0
