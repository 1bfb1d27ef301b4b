#!/usr/bin/env bash
# Rebuilds the committed seed corpora: small MP4 clips made with ffmpeg, the PS recordings that
# mp4tops makes of them (packed as the PS reader entry expects), and the documents and state
# files of the translator and state file tests. Usage: fuzz/make_seeds.sh MP4TOPS
set -euo pipefail
mp4tops=$1
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$corpus/mp4_conversion" "$corpus/ps_reader" "$corpus/translator" "$corpus/state_file"

# Camera-like H.264 clips, a few frames of a tiny picture each.
clip() {  # name, extra ffmpeg arguments...
  local name=$1; shift
  ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=5 -t 0.6 -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p -g 2 "$@" "$work/$name.mp4"
  cp "$work/$name.mp4" "$corpus/mp4_conversion/$name.mp4"
}
clip moov_last
clip moov_first -movflags +faststart
clip fragmented -movflags frag_keyframe+empty_moov
clip fragmented_moov_samples -movflags frag_keyframe
clip fragmented_default_base_moof -movflags frag_keyframe+empty_moov+default_base_moof
# The empty-moov file cut in the middle of its last media box.
python3 - "$work/fragmented.mp4" "$corpus/mp4_conversion/fragmented_truncated.mp4" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pos, last = 0, None
while pos + 8 <= len(data):
    size = int.from_bytes(data[pos:pos + 4], "big")
    if data[pos + 4:pos + 8] == b"mdat":
        last = (pos, size)
    if size < 8:
        break
    pos += size
open(sys.argv[2], "wb").write(data[:last[0] + 8 + (last[1] - 8) // 2])
PY
# H.265 with its parameter sets in the sample description only (hvc1) or also in the samples
# (hev1).
for tag in hvc1:0 hev1:1; do
  ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=5 -t 0.6 -c:v libx265 -preset ultrafast \
    -x265-params "log-level=error:info=0:keyint=2:repeat-headers=${tag#*:}" -pix_fmt yuv420p \
    -tag:v "${tag%:*}" "$work/h265.mp4"
  cp "$work/h265.mp4" "$corpus/mp4_conversion/h265_${tag%:*}.mp4"
done
ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=5 -f lavfi -i sine=duration=0.6 -t 0.6 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 8k "$work/with_audio.mp4"
cp "$work/with_audio.mp4" "$corpus/mp4_conversion/with_audio.mp4"
ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=5 -t 0.6 -c:v libx265 -tag:v hvc1 \
  -x265-params log-level=error:keyint=2 -pix_fmt yuv420p "$work/hevc.mp4"
cp "$work/hevc.mp4" "$corpus/mp4_conversion/hevc.mp4"

# PS recordings made by the converter, in the three input modes of the PS reader entry.
pack() {  # mode, A, B, output, files...
  local mode=$1 a=$2 b=$3 out=$4; shift 4
  python3 - "$mode" "$a" "$b" "$out" "$@" <<'PY'
import struct, sys
mode, a, b, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
data = b"".join(open(f, "rb").read() for f in sys.argv[5:])
open(out, "wb").write(bytes([mode]) + struct.pack("<II", a, b) + data)
PY
}
for name in moov_first with_audio; do
  mkdir -p "$work/out_$name"
  ps=$("$mp4tops" --keep --start 1600000000 "$work/$name.mp4" "$work/out_$name/")
  media_size=$(stat -c %s "$ps")
  pack 0 "$media_size" 0 "$corpus/ps_reader/${name}_indexed" "$ps" "${ps}i"
  pack 1 0 0 "$corpus/ps_reader/${name}_scanned" "$ps"
  pack 2 0 "$media_size" "$corpus/ps_reader/${name}_export" "$ps" "${ps}i"
done

# Documents of the translator.
doc() { printf '%s' "$2" >"$corpus/translator/$1.xml"; }
G=0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b
doc capable '<?xml version="1.0"?><Kivrec><Devices ID="7"><Device Number="3" RimvaultSupported="1"/></Devices></Kivrec>'
doc connected '<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder Number="0"><Channel Connected="1" Number="1" Time="1000"/></Encoder></Codec></Device></Devices></Kivrec>'
doc deleted '<Kivrec><Devices ID="7"><Device Number="1" ipAddress=""/><Device Number="2" RimvaultSupported="1"/></Devices></Kivrec>'
doc status "<Kivrec><Devices ID=\"7\"><Device Number=\"3\"><Storage GUID=\"$G\"><Input><Context Number=\"0\" Recordings=\"3\" TotalSize=\"1024\" OldestStart=\"100\" NewestEnd=\"200\"/></Input></Storage></Device></Devices></Kivrec>"
doc failed "<Kivrec><Devices ID=\"7\"><Device Number=\"3\"><Storage GUID=\"$G\" RetrievalStatus=\"4\" ErrorCode=\"-12\" FailedClipStartTime=\"1200\"/></Device></Devices></Kivrec>"
doc download "<Kivrec><Devices ID=\"7\"><Device Number=\"3\"><Input Number=\"1\"><Context Number=\"0\"><Storage GUID=\"{$G}\" RetrievalStatus=\"3\" FileName=\"&quot;/tmp/a &amp;&quot;b.mp4&quot;\" Start=\"100\" Stop=\"-1\" InputNumber=\"2\" InputName=\"gate\" Type=\"3\"/></Context></Input></Device></Devices></Kivrec>"
doc reservation "<Kivrec><Storage ID=\"327680\"><Reservation GUID=\"$G\" TmpDir=\"/tmp/t\" OutDir=\"/out\"/></Storage></Kivrec>"

# State files.
state() { printf '%s' "$2" >"$corpus/state_file/$1.xml"; }
state empty '<?xml version="1.0" encoding="UTF-8"?>
<Kivrec/>
'
state full "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<Kivrec>
    <Devices ID=\"2097152\">
        <Device Number=\"3\" DisconnectTime=\"1600000000\"/>
        <Device Number=\"4\" DisconnectTime=\"1600000100\"/>
    </Devices>
    <Operations>
        <Operation Devices=\"2097152\" Device=\"3\" GUID=\"$G\" StartTime=\"1599999990\" EndTime=\"1600000500\" Attempts=\"2\"/>
    </Operations>
</Kivrec>
"
state rejected '<?xml version="1.0"?><Kivrec><Devices ID="3"><Device Number="1" DisconnectTime="0"/></Devices></Kivrec>'
clips="<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<Kivrec>
    <Devices ID=\"2097152\">
        <Device Number=\"3\" DisconnectTime=\"1600000000\" Channel=\"2\"/>
    </Devices>
    <Operations>
        <Operation Devices=\"2097152\" Device=\"3\" GUID=\"$G\" StartTime=\"1599999990\" EndTime=\"1600000500\" Attempts=\"2\">
            <Directories Temporary=\"/tmp/rv &amp; &lt;1&gt;&#10;\" Output=\"/out/&quot;a&apos;&#9;\"/>
            <Clip Start=\"1599999990\" Stop=\"1600000050\" Input=\"1\" InputName=\"gate\"/>
            <Clip Start=\"1600000050\" Stop=\"1600000110\" Input=\"2\"/>
        </Operation>
        <Operation Devices=\"7\" Device=\"1\" GUID=\"11111111-2222-4333-8444-555555555555\" StartTime=\"1600000000\" EndTime=\"1600000001\" Attempts=\"0\"/>
    </Operations>
    <Recordings>
        <Recording GUID=\"$G\" Staged=\"/out/.staging/$G/1.ps\" Path=\"/out/1.ps\"/>
    </Recordings>
</Kivrec>
"
state clips "$clips"
# The same file cut off inside its clip list: read line by line.
state clips_cut "${clips%%<Clip Start=\"1600000050\"*}<Clip Start=\"16000"
