#!/usr/bin/env python3
"""MP4 files made by other muxers (ffmpeg, GStreamer), converted with mp4tops and checked frame
by frame against what ffprobe and ffmpeg read from the MP4 itself.

  corpus_test.py make CACHE CASE...            make the corpus (once; again when this file changes)
  corpus_test.py check BIN CACHE CASE [START]  convert the case's files with BIN/mp4tops and check

`make` must be given exactly the cases this file knows, so that a case added here is never left
out of the test list. For each file the recording must hold every video frame of the MP4 once,
in decode order: the same decoded pictures, the same key frames, and each packet's decode and
presentation time equal to the clip start plus the MP4's own times (edit list applied) within
1 ms. Frames that the edit list leaves out of the presentation are still stored, since the frames
after them are decoded from them; their pictures are decoded but not compared. A truncated file
must give every complete frame before the cut, and nothing else.

Exit status: 0 all checked, 1 the first mismatch (one line: file, frame, expected, got), 77 when
ffmpeg, ffprobe or gst-launch-1.0 is missing.
"""
import calendar
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
# No single command of the test takes a second on these tiny files; this only ends a hang.
COMMAND_SECONDS = 30
DEFAULT_START = 1600000000

# Tiny pictures and two seconds each keep the corpus small and fast to make and decode.
SOURCE = "-f lavfi -i testsrc2=size=160x120:rate=25 -t 2"
AUDIO_AAC = "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 2"
FF = "ffmpeg -v error -nostdin -y"
X264 = "-c:v libx264 -preset ultrafast -g 25"
X265 = "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25"
GST_SOURCE = ("gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
              "video/x-raw,width=160,height=120,framerate=25/1")
GST_X264 = "x264enc bitrate=200 key-int-max=25"


def truncate_last_fragment(path):
    """Keeps `path` whole as PATH.full and cuts `path` in the middle of its last media box."""
    shutil.copyfile(path, path + ".full")
    data = open(path, "rb").read()
    pos, last_mdat = 0, None
    while pos + 8 <= len(data):
        size = int.from_bytes(data[pos:pos + 4], "big")
        if data[pos + 4:pos + 8] == b"mdat":
            last_mdat = (pos, size)
        if size < 8:
            break
        pos += size
    if last_mdat is None:
        raise RuntimeError(path + ": no mdat box to cut")
    start, size = last_mdat
    with open(path, "r+b") as f:
        f.truncate(start + 8 + (size - 8) // 2)


def run_splitmuxsink(directory):
    """splitmuxsink (GStreamer 1.22) often does not end after it has finished its last file: the
    pipeline is stopped once it had ample time, and the files are checked like any other."""
    command = (f"{GST_SOURCE} ! {GST_X264} ! splitmuxsink location=split%02d.mp4 "
               "max-size-time=1000000000")
    process = subprocess.Popen(command, cwd=directory, shell=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, start_new_session=True)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        process.wait()


# Each case: the commands that make its files in an empty directory (strings run by the shell,
# or functions given the directory). Every *.mp4 file there is checked; a PATH.full beside one
# is the file before it was cut, whose frames are the expected ones.
CASES = {
    "h264_baseline": [f"{FF} {SOURCE} {X264} -profile:v baseline baseline.mp4"],
    "h264_high": [f"{FF} {SOURCE} -c:v libx264 -preset veryfast -profile:v high -bf 0 -g 25 "
                  "high.mp4"],
    "h264_bframes": [f"{FF} {SOURCE} -c:v libx264 -preset veryfast -bf 2 -g 10 bframes.mp4"],
    "h264_faststart": [f"{FF} {SOURCE} {X264} -movflags +faststart faststart.mp4"],
    # Stream copy from 0.5 s: the copy starts at the key frame before, and the edit list leaves
    # the frames before 0.5 s out of the presentation.
    "h264_edit_cut": [f"{FF} {SOURCE} -c:v libx264 -preset veryfast -bf 2 -g 10 -f mp4 source",
                      f"{FF} -ss 0.5 -i source -c copy edit_cut.mp4", "rm source"],
    # 40 ms per frame, then 53.33 ms: no whole number of milliseconds.
    "h264_vfr": [f"{FF} {SOURCE} {X264} -fps_mode passthrough -enc_time_base 1/90000 -vf "
                 "settb=1/90000,setpts='N/(25*TB)+gte(N\\,25)*(N-25)/(75*TB)' vfr.mp4"],
    "h264_dropped_frames": [f"{FF} {SOURCE} {X264} -fps_mode passthrough "
                            "-vf select='not(between(n\\,10\\,14))' dropped.mp4"],
    "h264_aac": [f"{FF} {SOURCE} {AUDIO_AAC} {X264} -c:a aac -b:a 32k aac.mp4"],
    "frag_empty_moov": [f"{FF} {SOURCE} {X264} -movflags frag_keyframe+empty_moov "
                        "empty_moov.mp4"],
    "frag_moov_samples": [f"{FF} {SOURCE} {X264} -movflags frag_keyframe moov_samples.mp4"],
    "frag_default_base_moof": [f"{FF} {SOURCE} {X264} "
                               "-movflags frag_keyframe+empty_moov+default_base_moof dbm.mp4"],
    "frag_truncated": [f"{FF} {SOURCE} {X264} -movflags frag_keyframe+empty_moov truncated.mp4",
                       lambda d: truncate_last_fragment(os.path.join(d, "truncated.mp4"))],
    "gst_mp4mux": [f"{GST_SOURCE} ! {GST_X264} ! mp4mux ! filesink location=mp4mux.mp4"],
    "gst_mp4mux_fragmented": [f"{GST_SOURCE} ! {GST_X264} bframes=0 ! "
                              "mp4mux fragment-duration=500 ! filesink location=mp4mux_frag.mp4"],
    # Camera-like: G.711 mu-law beside the video (qtmux takes it, mp4mux does not).
    "gst_qtmux_g711": [f"{GST_SOURCE} ! {GST_X264} bframes=0 ! qtmux name=m ! "
                       "filesink location=qtmux.mp4 audiotestsrc num-buffers=16 "
                       "samplesperbuffer=1000 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! m."],
    "gst_splitmuxsink": [run_splitmuxsink],
    "h265_hvc1": [f"{FF} {SOURCE} {X265}:bframes=0 -tag:v hvc1 hvc1.mp4"],
    # Parameter sets in every key frame as well as in the sample description; B-frames.
    "h265_hev1": [f"{FF} {SOURCE} {X265}:repeat-headers=1 -tag:v hev1 hev1.mp4"],
}


class Mismatch(Exception):
    pass


def run(command, cwd=None, check=True):
    """Runs a command (a list, or a string for the shell); gives its standard output."""
    result = subprocess.run(command, cwd=cwd, shell=isinstance(command, str),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=COMMAND_SECONDS)
    if check and result.returncode != 0:
        shown = command if isinstance(command, str) else " ".join(command)
        raise Mismatch(f"'{shown}' failed ({result.returncode}): {result.stderr.strip()}")
    return result


def recipe_digest():
    with open(__file__, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_corpus(cache, names):
    if sorted(names) != sorted(CASES):
        missing = sorted(set(CASES) - set(names))
        unknown = sorted(set(names) - set(CASES))
        print(f"corpus: the test list and the script disagree: not listed {missing}, "
              f"unknown {unknown}")
        return 1
    stamp = os.path.join(cache, "recipe.sha256")
    if os.path.exists(stamp) and open(stamp).read() == recipe_digest():
        print(f"corpus: {len(CASES)} cases already made in {cache}")
        return 0
    started = time.monotonic()
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(os.path.dirname(os.path.abspath(cache)), exist_ok=True)
    staging = tempfile.mkdtemp(prefix="corpus.", dir=os.path.dirname(os.path.abspath(cache)))
    try:
        for name, steps in CASES.items():
            directory = os.path.join(staging, name)
            os.mkdir(directory)
            for step in steps:
                if callable(step):
                    step(directory)
                else:
                    run(step, cwd=directory)
            if not any(f.endswith(".mp4") for f in os.listdir(directory)):
                raise Mismatch(f"case {name} made no .mp4 file")
        with open(os.path.join(staging, "recipe.sha256"), "w") as f:
            f.write(recipe_digest())
        os.rename(staging, cache)
    except (Mismatch, RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        shutil.rmtree(staging, ignore_errors=True)
        print(f"corpus: cannot make the corpus: {e}")
        return 1
    print(f"corpus: made {len(CASES)} cases in {time.monotonic() - started:.1f} s")
    return 0


def probe_packets(path):
    """The first video stream's codec and packets in decode order, as ffprobe reads them."""
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name:packet=pts_time,dts_time,flags,pos,size", "-of", "json",
               path]).stdout
    info = json.loads(out)
    packets = []
    for p in info.get("packets", []):
        packets.append({
            "key": "K" in p["flags"],
            "discarded": "D" in p["flags"],
            "dts": float(p["dts_time"]),
            "pts": float(p["pts_time"]),
            "end": int(p["pos"]) + int(p["size"]),
        })
    return info["streams"][0]["codec_name"], packets


def picture_hashes(args):
    """The hash of each decoded picture, in output order (framemd5's last column)."""
    out = run(["ffmpeg", "-v", "error", "-nostdin"] + args +
              ["-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"]).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines()
            if line and not line.startswith("#")]


def packet_ms(p):
    """A psfile packet's decode time in milliseconds since 1970 (the packet dates are UTC)."""
    date, clock = p["time"].split("T")
    seconds = calendar.timegm(time.strptime(date + "T" + clock[:8], "%Y-%m-%dT%H:%M:%S"))
    return seconds * 1000 + int(clock[9:12])


def check_file(bin_dir, mp4, start, work):
    label = os.path.basename(mp4)
    reference = mp4 + ".full" if os.path.exists(mp4 + ".full") else mp4

    def fail(frame, what, expected, got):
        where = f", frame {frame}" if frame is not None else ""
        raise Mismatch(f"{label}{where}: {what}: expected {expected}, got {got}")

    codec, expected = probe_packets(reference)
    if not expected:
        fail(None, "video frames in the MP4", "some", "none")
    if reference != mp4:
        whole = len(expected)
        cut = os.path.getsize(mp4)
        expected = [p for p in expected if p["end"] <= cut]
        if len(expected) == whole:
            fail(None, "frames cut off by the truncation", "some", "none")
    out_root = os.path.join(work, "out")
    os.makedirs(out_root)
    conversion = run([os.path.join(bin_dir, "mp4tops"), "--keep", "--start", str(start), mp4,
                      out_root + "/"], check=False)
    media = conversion.stdout.strip().splitlines()[-1:] or [""]
    media = media[0]
    # A cut file is damaged: the converter may report that, but must store what is whole.
    if (conversion.returncode != 0 and reference == mp4) or not media.endswith(".ps"):
        fail(None, "conversion", "status 0 and a recording",
             f"status {conversion.returncode}, output {media!r}, log "
             f"{conversion.stderr.strip().splitlines()[-1:]}")

    listing = run([os.path.join(bin_dir, "psfile"), "packets", "--json", "--channel", "0",
                   media]).stdout
    got = [json.loads(line) for line in listing.splitlines() if line.strip()]
    for i, (want, have) in enumerate(zip(expected, got)):
        if want["key"] != have["key"]:
            fail(i, "key frame", want["key"], have["key"])
        want_dts = start * 1000 + want["dts"] * 1000
        want_pts = start * 1000 + want["pts"] * 1000
        have_dts = packet_ms(have)
        have_pts = have_dts + have["pts_offset_ms"]
        if abs(have_dts - want_dts) > 1:
            fail(i, "decode time (ms from the clip start)", f"{want['dts'] * 1000:.3f}",
                 have_dts - start * 1000)
        if abs(have_pts - want_pts) > 1:
            fail(i, "presentation time (ms from the clip start)", f"{want['pts'] * 1000:.3f}",
                 have_pts - start * 1000)
    if len(got) != len(expected):
        fail(None, "video frames", len(expected), len(got))

    stream = os.path.join(work, "video.es")
    run([os.path.join(bin_dir, "psfile"), "extract", "--channel", "0", media, stream])
    elementary = "hevc" if codec == "hevc" else "h264"
    have_pictures = picture_hashes(["-f", elementary, "-i", stream])
    want_pictures = picture_hashes(["-i", reference])
    # Frames the edit list leaves out are presented first and are not in the MP4's pictures.
    hidden = sum(1 for p in expected if p["discarded"])
    if reference != mp4:
        # The cut file's source has no reordered frames: its first pictures are the stored ones.
        want_pictures = want_pictures[:len(expected)]
    else:
        have_pictures = have_pictures[hidden:]
    for i, (want, have) in enumerate(zip(want_pictures, have_pictures)):
        if want != have:
            fail(i, "decoded picture (presentation order)", want, have)
    if len(want_pictures) != len(have_pictures):
        fail(None, "decoded pictures", len(want_pictures), len(have_pictures))
    return len(got), codec


def check_case(bin_dir, cache, name, start):
    directory = os.path.join(cache, name)
    if name not in CASES or not os.path.isdir(directory):
        print(f"corpus: no case {name} in {cache} (run 'make' first)")
        return 1
    files = sorted(f for f in os.listdir(directory) if f.endswith(".mp4"))
    for f in files:
        with tempfile.TemporaryDirectory(prefix="corpus-check.") as work:
            try:
                frames, codec = check_file(bin_dir, os.path.join(directory, f), start, work)
            except (Mismatch, subprocess.TimeoutExpired) as e:
                print(f"corpus: {name}: MISMATCH {e}")
                return 1
        print(f"corpus: {name}/{f}: {frames} {codec} frames stored as in the MP4")
    return 0


def main(argv):
    for tool in ("ffmpeg", "ffprobe", "gst-launch-1.0"):
        if shutil.which(tool) is None:
            print(f"corpus: SKIPPED: {tool} is not installed (make deps installs it)")
            return SKIP
    if len(argv) >= 3 and argv[1] == "make":
        return make_corpus(argv[2], argv[3:])
    if len(argv) in (5, 6) and argv[1] == "check":
        start = int(argv[5]) if len(argv) == 6 else DEFAULT_START
        return check_case(argv[2], argv[3], argv[4], start)
    print("\n".join(__doc__.strip().splitlines()[3:5]))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
