#pragma once
// Shared by the converter's tests and the mp4tops tool's tests: time zones, temporary
// directories, a log recorder, real H.264 and H.265 MP4 files made by ffmpeg, an outside view of
// their samples (ffprobe), and an independent reader of the packets of a PS media file.

#include <stdlib.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "rimvaultpi/mp4parser/Mp4Parser.h"
#include "rimvaultpi/psfile/PSLayout.h"
#include "rimvaultpi/synclayer/Message.h"
#include "rimvaultpi/synclayer/Poster.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace rimvault::test {

using Bytes = std::vector<uint8_t>;

// Sets TZ for the life of the object.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        had_old_ = old != nullptr;
        if (had_old_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_old_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_old_ = false;
    std::string old_;
};

using kivtest::TempDir;

using kivtest::ReadAll;
using kivtest::WriteAll;

inline bool file_exists(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::exists(path, ec);
}

// Runs a shell command; its exit status (or -1), with standard output in `out` if given.
inline int run(const std::string& command, std::string* out = nullptr) {
    int status = -1;
    std::string text = kivtest::Capture(command, &status);
    if (out != nullptr) *out = std::move(text);
    return status;
}

inline bool have_ffmpeg() {
    static const bool found =
        run("ffmpeg -version >/dev/null 2>&1") == 0 && run("ffprobe -version >/dev/null 2>&1") == 0;
    return found;
}

// The test recordings: 2 s of 320x240 H.264 at 25 fps without B-frames, a key frame every 10
// frames, made once per process.
//   plain      parameter sets in-band in every key frame, like IP camera recordings
//   faststart  the same with the movie box before the media data
//   noinband   parameter sets only in the sample description
//   audio      an AAC track first, then the video
//   text       the video and a timed-text subtitle track
// and 1 s of 128x96 H.265 at 25 fps, a key frame every 10 frames, with B-frames:
//   hevc       "hvc1": parameter sets only in the sample description
//   hev1       "hev1": parameter sets in-band in every key frame too
//   mixed      an H.264 track (as "plain", but 128x96 and 1 s), then an "hvc1" track
// They are kept under the build's test data directory (shared by the test processes; a file
// appears there only whole), else in a temporary directory of this process.
inline std::string media_file(const std::string& name) {
    static TempDir scratch;
    static const std::string dir = [] {
#ifdef KIV_TEST_DATA_DIR
        const char* data = KIV_TEST_DATA_DIR;
#else
        const char* data = nullptr;
#endif
        if (data == nullptr || *data == '\0') return scratch.path();
        const std::string path = std::string(data) + "/mp4";
        boost::system::error_code ec;
        boost::filesystem::create_directories(path, ec);
        return ec ? scratch.path() : path;
    }();
    // Bump the version when the recipes below change.
    const std::string out = dir + "/" + name + "-v1.mp4";
    if (file_exists(out)) return out;

    const std::string source = "-f lavfi -i testsrc=size=320x240:rate=25 ";
    const std::string encode = "-c:v libx264 -preset veryfast -bf 0 -g 10 -pix_fmt yuv420p ";
    const std::string video = source + encode;
    const std::string inband = "-x264-params repeat-headers=1 ";
    const std::string partial = dir + "/" + name + "-" + std::to_string(getpid()) + ".part.mp4";
    std::string command = "ffmpeg -nostdin -v error -y ";
    if (name == "plain") {
        command += video + inband + "-t 2 " + partial;
    } else if (name == "faststart") {
        command += video + inband + "-t 2 -movflags +faststart " + partial;
    } else if (name == "noinband") {
        command += video + "-t 2 " + partial;
    } else if (name == "audio") {
        command += "-f lavfi -i sine=frequency=440:sample_rate=44100 " + video + inband +
                   "-map 0:a -map 1:v -c:a aac -t 2 " + partial;
    } else if (name == "text") {
        const std::string subtitles = scratch / "subtitles.srt";
        std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,000\nfirst\n\n"
                                    "2\n00:00:01,000 --> 00:00:02,000\nsecond\n";
        // Every input before the output options.
        command += source + "-i " + subtitles + " " + encode + inband +
                   "-map 0:v -map 1:s -c:s mov_text -t 2 " + partial;
    } else if (name == "hevc" || name == "hev1" || name == "mixed") {
        const std::string small = "-f lavfi -i testsrc=size=128x96:rate=25 ";
        const std::string x265 = "-x265-params log-level=error:keyint=10:min-keyint=10" +
                                 std::string(name == "hev1" ? ":repeat-headers=1 " : " ");
        if (name == "mixed") {
            command += small + "-map 0:v -map 0:v -c:v:0 libx264 -preset veryfast -bf 0 -g 10 " +
                       inband + "-c:v:1 libx265 -tag:v:1 hvc1 " + x265;
        } else {
            command += small + "-c:v libx265 -tag:v " + (name == "hev1" ? "hev1 " : "hvc1 ") + x265;
        }
        command += "-pix_fmt yuv420p -t 1 " + partial;
    } else if (name == "frag" || name == "frag_empty" || name == "frag_moof") {
        const char* flags = name == "frag"         ? "frag_keyframe"
                            : name == "frag_empty" ? "frag_keyframe+empty_moov"
                                                   : "frag_keyframe+empty_moov+default_base_moof";
        command += video + inband + "-t 2 -movflags " + flags + " " + partial;
    } else if (name == "bframes" || name == "frag_bframes") {
        command += source + "-c:v libx264 -preset veryfast -bf 2 -g 10 -pix_fmt yuv420p " +
                   inband + "-t 2 " +
                   (name == "frag_bframes" ? "-movflags frag_keyframe+empty_moov " : "") + partial;
    } else if (name == "frag_tiny") {
        command += "-f lavfi -i testsrc=size=16x16:rate=30 -c:v libx264 -preset veryfast -bf 2 "
                   "-g 7 -pix_fmt yuv420p " + inband +
                   "-t 1 -movflags frag_keyframe+empty_moov " + partial;
    } else {
        return "";
    }
    if (run(command + " 2>&1") != 0 || std::rename(partial.c_str(), out.c_str()) != 0) {
        std::remove(partial.c_str());
        return "";
    }
    return out;
}

// Where ffmpeg's own demuxer finds each video sample.
struct ProbePacket {
    uint64_t pos = 0;
    uint32_t size = 0;
    bool key = false;
};

// For each packet of the file's `video`th video stream (0 the first), `visit(key, value)` for each
// of the `entries` ffprobe shows, then `done()`.
template <typename Visit, typename Done>
void probe_video_packet_fields(const std::string& file, const std::string& entries, int video,
                               Visit visit, Done done) {
    std::string text;
    run("ffprobe -v error -select_streams v:" + std::to_string(video) +
            " -show_entries packet=" + entries + " -of compact=p=0 " + file,
        &text);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) visit(field.substr(0, eq), field.substr(eq + 1));
        }
        done();
    }
}

inline std::vector<ProbePacket> probe_video_packets(const std::string& file, int video = 0) {
    std::vector<ProbePacket> packets;
    ProbePacket p;
    probe_video_packet_fields(
        file, "pos,size,flags", video,
        [&](const std::string& key, const std::string& value) {
            if (key == "pos") p.pos = std::stoull(value);
            if (key == "size") p.size = static_cast<uint32_t>(std::stoul(value));
            if (key == "flags") p.key = value.find('K') != std::string::npos;
        },
        [&] {
            packets.push_back(p);
            p = ProbePacket();
        });
    return packets;
}

// The MD5 of every picture ffmpeg decodes from `input` (its options and file), in output order.
inline std::vector<std::string> picture_hashes(const std::string& input) {
    std::string text;
    run("ffmpeg -nostdin -v error " + input + " -f framemd5 - 2>/dev/null", &text);
    std::vector<std::string> hashes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string hash = line.substr(line.rfind(',') + 1);  // the whole line without a comma
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

// A sample with its 4-byte NAL lengths replaced by start codes; empty when they do not add up.
inline Bytes annexb_of_sample(const Bytes& sample) {
    Bytes out;
    size_t pos = 0;
    while (pos + 4 <= sample.size()) {
        const size_t length = (size_t{sample[pos]} << 24) | (size_t{sample[pos + 1]} << 16) |
                              (size_t{sample[pos + 2]} << 8) | sample[pos + 3];
        if (length > sample.size() - pos - 4) return {};
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), sample.begin() + static_cast<long>(pos + 4),
                   sample.begin() + static_cast<long>(pos + 4 + length));
        pos += 4 + length;
    }
    return pos == sample.size() ? out : Bytes{};
}

// Reference samples of a file: its bytes at ffprobe's positions, in start-code form.
struct ReferenceSample {
    bool key;
    Bytes annexb;
};
inline std::vector<ReferenceSample> reference_samples(const std::string& file) {
    const Bytes bytes = ReadAll(file);
    std::vector<ReferenceSample> samples;
    for (const ProbePacket& p : probe_video_packets(file)) {
        if (p.pos + p.size > bytes.size()) return {};
        const Bytes sample(bytes.begin() + static_cast<long>(p.pos),
                           bytes.begin() + static_cast<long>(p.pos + p.size));
        samples.push_back({p.key, annexb_of_sample(sample)});
    }
    return samples;
}

// One packet of a PS media file, read without the project's PS reader.
struct PsPacket {
    uint8_t stream_id = 0;
    bool key = false;
    uint8_t flags = 0;
    uint16_t packed_date = 0;
    uint32_t ms_of_day = 0;      // of the decode time stamp
    uint64_t pts_ms_of_day = 0;  // of the presentation time stamp
    Bytes payload;
};

// False when the file is not a sequence of well-formed packets after its head (pack header and
// stream map).
inline bool read_ps_media(const std::string& path, std::vector<PsPacket>& packets) {
    using namespace pslayout;
    const Bytes b = ReadAll(path);
    packets.clear();
    size_t pos = kDataStart;
    if (b.size() < pos || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xBA) return false;
    while (pos < b.size()) {
        if (b.size() - pos < kPacketHeaderSize) return false;
        const uint8_t* p = b.data() + pos;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
        const uint8_t* l = p + kPktLength;
        const uint32_t length = (uint32_t(l[0] & 0x7F) << 15) | (uint32_t(l[1] >> 4) << 11) |
                                (uint32_t(l[1] & 0x07) << 8) | l[2];
        const uint32_t tags = p[kPktHeaderLength] - 23u;
        const uint32_t padding = p[kPktPadding] & 0x1F;
        if (length < kPacketHeaderSize || length % kPacketAlign != 0 || length > b.size() - pos ||
            kPacketHeaderSize + tags + padding > length) {
            return false;
        }
        PsPacket packet;
        packet.stream_id = p[kPktStreamId];
        packet.key = (p[kPktType] & 0x02) == 0;
        packet.flags = p[kPktType] & 0xE0;
        packet.packed_date = static_cast<uint16_t>(p[kPktDate] | (p[kPktDate + 1] << 8));
        auto stamp = [](const uint8_t* d) {
            return (uint64_t((d[0] >> 1) & 0x07) << 30) | (uint64_t(d[1]) << 22) |
                   (uint64_t(d[2] >> 1) << 15) | (uint64_t(d[3]) << 7) | (d[4] >> 1);
        };
        packet.ms_of_day = static_cast<uint32_t>(stamp(p + kPktDts) / 90);
        packet.pts_ms_of_day = stamp(p + kPktPts) / 90;
        packet.payload.assign(p + kPktTags + tags, p + length - padding);
        packets.push_back(std::move(packet));
        pos += length;
    }
    return true;
}

// Records every log document a converter posts, as its text and as read back.
struct LogLine {
    int level = 0;
    std::string text;
    unsigned long routing = 0;
    std::string xml;
};
class LogRecorder {
  public:
    kivsvr::rimvault::Poster poster() {
        return [this](const std::string& xml, unsigned long routing) {
            LogLine line;
            line.routing = routing;
            line.xml = xml;
            tinyxml2::XMLDocument document;
            document.Parse(xml.c_str(), xml.size());
            const tinyxml2::XMLElement* root = document.RootElement();
            if (root != nullptr) {
                line.level = root->IntAttribute("level");
                if (root->GetText() != nullptr) line.text = root->GetText();
            }
            lines.push_back(line);
        };
    }
    bool has(int level, const std::string& text) const {
        for (const LogLine& l : lines) {
            if (l.level == level && l.text == text) return true;
        }
        return false;
    }
    std::string all() const {
        std::string out;
        for (const LogLine& l : lines) out += std::to_string(l.level) + " " + l.text + "|";
        return out;
    }
    std::vector<LogLine> lines;
};

inline kivsvr::rimvault::Message conversion_message(const std::string& source,
                                                    const std::string& output_root,
                                                    uint32_t start_time) {
    kivsvr::rimvault::Message m;
    m.source = 0x00120000;
    m.device = 3;
    m.start_time = start_time;
    m.end_time = start_time + 2;
    m.source_path = source;
    m.input_name = "input 1";
    m.output_root = output_root;
    m.record_flags = 0x80;
    return m;
}

// A converter whose frames are also recorded here; it can fake the PS file, fail a write or the
// finishing of the PS file, keep its source, and skip the pause before a second delete attempt.
class CapturingParser : public Mp4Parser {
  public:
    struct Captured {
        uint16_t channel;
        bool key;
        int64_t time_ms;
        Bytes bytes;
        uint16_t pts_offset_ms;
    };

    CapturingParser(const kivsvr::rimvault::Message& message, kivsvr::rimvault::Poster poster)
        : Mp4Parser(message, std::move(poster)) {
        set_retry_sleep([this](unsigned seconds) { slept.push_back(seconds); });
    }

    bool write_frame_to_ps(const Frame& frame) const override {
        frames.push_back(
            {frame.channel, frame.key, frame.time_ms, Bytes(frame.data, frame.data + frame.size),
             frame.pts_offset_ms});
        if (fail_write_at >= 0 && frames.size() == static_cast<size_t>(fail_write_at) + 1) {
            return false;
        }
        if (throw_at >= 0 && frames.size() == static_cast<size_t>(throw_at) + 1) {
            throw std::bad_alloc();
        }
        return fake_ps_file || Mp4Parser::write_frame_to_ps(frame);
    }
    int open_ps_file(const std::string& path) override {
        if (open_result != 0) return open_result;
        return fake_ps_file ? 0 : Mp4Parser::open_ps_file(path);
    }
    int close_ps_file() override {
        const int result = Mp4Parser::close_ps_file();
        return finish_result != 0 ? finish_result : result;
    }
    std::string create_ps_file_path() override {
        return fake_ps_file ? (ps_file_path = "/nonexistent/fake.ps")
                            : Mp4Parser::create_ps_file_path();
    }

    std::vector<sample_tables>& tables_for_test() { return track_tables; }

    bool fake_ps_file = false;  // no directory, no PS file: frames are only recorded
    int fail_write_at = -1;     // index of the frame whose write fails
    int throw_at = -1;          // index of the frame whose write runs out of memory
    int open_result = 0;        // nonzero: the PS file "cannot be opened"
    int finish_result = 0;      // nonzero: finishing the PS file "fails" (after it really ran)
    mutable std::vector<Captured> frames;
    std::vector<unsigned> slept;
};

}  // namespace rimvault::test
