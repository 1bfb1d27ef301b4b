// psfile: command-line access to PS recordings for the people who handle them.
//
//   psfile info [--json] FILE
//   psfile packets [--json] [--channel N] FILE
//   psfile extract --channel N FILE OUT
//   psfile export --program IMG --stream-a FILE --stream-b FILE [--extra FILE] OUT
//
// info, packets and extract also take --media-offset A --index-offset B to read a recording
// embedded in an export. Exit status: 0 success, 1 the files could not be read or written,
// 2 the command line is wrong. Errors are one line on standard error.
#include "rimvaultpi/psfile/PSFile.h"

#include <errno.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rimvaultpi/psfile/PSLayout.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: psfile COMMAND [OPTIONS] ...\n"
    "\n"
    "  psfile info [--json] FILE\n"
    "      file description, channels with packets (with the video codec), packet count, first\n"
    "      and last time, clips\n"
    "  psfile packets [--json] [--channel N] FILE\n"
    "      one line per packet, all channels in file order or channel N (0-31): key frame,\n"
    "      date and time (decode time), presentation time less decode time in ms, sizes\n"
    "  psfile extract --channel N FILE OUT\n"
    "      the channel's payloads, concatenated in order, written to OUT\n"
    "  psfile export --program IMG --stream-a FILE --stream-b FILE [--extra FILE] OUT\n"
    "      a self-contained export: IMG, an 80-byte trailer, stream A, the extra file, "
    "stream B\n"
    "\n"
    "  --media-offset A --index-offset B   (info, packets, extract) read a recording stored\n"
    "      inside an export: media at byte A, index at byte B of FILE\n"
    "  --help   this text\n"
    "\n"
    "FILE is the media file; its index is FILE followed by \"i\" (without it the media is\n"
    "scanned). Exit status: 0 success, 1 the files could not be read or written, 2 wrong "
    "usage.\n";

// Reports one error line and gives the exit status to return.
int Error(int status, const std::string& message) {
    // Writes exactly one line with the "psfile: " prefix; callers pass messages without a newline
    // of their own, and the tests count on there being only one.
    std::fprintf(stderr, "psfile: %s\n", message.c_str());
    return status;
}

// Parsed command line. channel stays -1 when --channel is not given, which packets reads as every
// channel; offsets is set only when both offsets were given; files holds the positional arguments
// in order, FILE first and OUT second.
struct Options {
    std::string command;
    bool json = false;
    bool help = false;
    int channel = -1;
    int64_t mediaOffset = 0;
    int64_t indexOffset = 0;
    bool offsets = false;
    std::string program, streamA, streamB, extra;
    std::vector<std::string> files;
};

// Accepts only plain decimal digits up to max. The first-character test rejects what strtoll would
// otherwise allow, such as leading spaces, '+' or '-', so "-1" and " 7" fail; the *end test
// rejects trailing text such as "5x"; errno catches values beyond long long. Example: "32" with
// max 31 fails, which becomes the bad channel error.
bool ParseNumber(const char* text, int64_t max, int64_t& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    // strtoll sets errno only on failure, so a stale value must be cleared first or a good number
    // would be rejected.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > max) return false;
    out = v;
    return true;
}

// Fills `o` from the command line; on a mistake returns false with `error` set.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 2) {
        error = "missing command (try psfile --help)";
        return false;
    }
    o.command = argv[1];
    // Help as the first argument returns before the command is checked, so no file is needed.
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        o.help = true;
        return true;
    }
    if (o.command != "info" && o.command != "packets" && o.command != "extract" &&
        o.command != "export") {
        error = "unknown command '" + o.command + "' (try psfile --help)";
        return false;
    }
    // Each offset is tracked on its own so that one given without the other can be reported once
    // the loop ends.
    bool haveMedia = false, haveIndex = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument as this option's value by advancing the loop index, so the
        // value is never taken as a file. At the end of the list it sets error and returns null,
        // and every caller then returns false.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                error = std::string("option ") + name + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        // --help is noted but parsing goes on, so a bad option later on the line is still a usage
        // error; after the loop, help skips all the count checks.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--json" && (o.command == "info" || o.command == "packets")) {
            o.json = true;
        } else if (arg == "--channel" && (o.command == "packets" || o.command == "extract")) {
            const char* v = value("--channel");
            int64_t n;
            if (v == nullptr) return false;
            // The highest slot is PSFILE_SLOTS - 1; a repeated --channel keeps its last value.
            if (!ParseNumber(v, PSFILE_SLOTS - 1, n)) {
                error = std::string("bad channel '") + v + "' (a slot number from 0 to 31)";
                return false;
            }
            o.channel = static_cast<int>(n);
        } else if ((arg == "--media-offset" || arg == "--index-offset") && o.command != "export") {
            const char* v = value(arg.c_str());
            int64_t n;
            if (v == nullptr) return false;
            if (!ParseNumber(v, INT64_MAX, n)) {
                error = "bad " + arg + " '" + v + "' (a byte offset)";
                return false;
            }
            if (arg == "--media-offset") {
                o.mediaOffset = n;
                haveMedia = true;
            } else {
                o.indexOffset = n;
                haveIndex = true;
            }
        } else if (o.command == "export" && (arg == "--program" || arg == "--stream-a" ||
                                             arg == "--stream-b" || arg == "--extra")) {
            const char* v = value(arg.c_str());
            if (v == nullptr) return false;
            std::string& target = arg == "--program"    ? o.program
                                  : arg == "--stream-a" ? o.streamA
                                  : arg == "--stream-b" ? o.streamB
                                                        : o.extra;
            target = v;
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option '" + arg + "' for " + o.command + " (try psfile --help)";
            return false;
        } else {
            o.files.push_back(arg);
        }
    }
    if (o.help) return true;
    if (haveMedia != haveIndex) {
        error = "--media-offset and --index-offset go together";
        return false;
    }
    o.offsets = haveMedia;
    // A nonzero but wrong pair of offsets passes here and only fails when the recording is opened,
    // with status 1.
    if (o.offsets && o.indexOffset == 0) {
        error = "--index-offset must be above 0 for an embedded recording";
        return false;
    }
    // info and packets take FILE; extract takes FILE and OUT. export returns before wanted is used
    // and checks its own single output.
    const size_t wanted = o.command == "info" || o.command == "packets" ? 1 : 2;
    if (o.command == "export") {
        if (o.program.empty() || o.streamA.empty() || o.streamB.empty()) {
            error = "export needs --program, --stream-a and --stream-b";
            return false;
        }
        if (o.files.size() != 1) {
            error = "export needs one output file";
            return false;
        }
        return true;
    }
    // Checked before the file count, so extract without --channel reports the missing channel even
    // when the files are also wrong.
    if (o.command == "extract" && o.channel < 0) {
        error = "extract needs --channel N";
        return false;
    }
    if (o.files.size() != wanted) {
        error = o.command + (wanted == 1 ? " needs one recording file" : " needs FILE and OUT");
        return false;
    }
    return true;
}

// Opens the recording named on the command line; on failure returns the exit status.
int OpenRecording(const Options& o, CPSFile& file) {
    // ParseOptions guarantees files[0] for info, packets and extract, the only callers.
    const std::string& path = o.files[0];
    struct stat st;
    // stat runs first so that a missing path and a directory each get their own message rather
    // than a numeric code from Open.
    if (::stat(path.c_str(), &st) != 0) {
        return Error(kExitFailed, "cannot open '" + path + "': " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return Error(kExitFailed, "'" + path + "' is a directory");
    const int32_t rc =
        o.offsets ? file.Open(path.c_str(), o.mediaOffset, o.indexOffset) : file.Open(path.c_str());
    if (rc == PSFILE_EOPEN) {
        return Error(kExitFailed, "cannot open '" + path + "': " + std::strerror(errno));
    }
    _PSFILE_HEADER header;
    // A file opened without an index is accepted only if it yields a description or at least one
    // packet; a text file holding "hello" yields neither and is reported as not a recording. The
    // Open error code is appended only when Open itself failed.
    if (rc != PSFILE_OK || (!file.HasIndex() && file.FileInfo(header) != PSFILE_OK &&
                            file.Count(PSFILE_ALL_SLOTS) == 0)) {
        return Error(kExitFailed,
                     "'" + path + "' is not a PS recording" +
                         (rc != PSFILE_OK ? " (error " + std::to_string(rc) + ")" : std::string()));
    }
    return kExitOk;
}

std::string FormatTime(uint16_t year, uint16_t month, uint16_t day, int hour, int minute,
                       int second, int millisecond) {
    // For example, year 2020, month 1, day 2, hour 1, minute 0, second 0 and millisecond 60 give
    // 2020-01-02T01:00:00.060.
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02d:%02d:%02d.%03d", year, month, day, hour,
                  minute, second, millisecond);
    return text;
}

std::string FormatTime(const _PSFILE_PACKET& p) {
    return FormatTime(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
}

// struct tm counts years from 1900 and months from 0, so tm_year 120 and tm_mon 0 give 2020-01; it
// carries no milliseconds, so .000 is printed.
std::string FormatTime(const struct tm& t) {
    return FormatTime(static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                      static_cast<uint16_t>(t.tm_mday), t.tm_hour, t.tm_min, t.tm_sec, 0);
}

std::string JsonString(const char* text) {
    std::string out = "\"";
    for (const char* c = text == nullptr ? "" : text; *c != '\0'; ++c) {
        const unsigned char b = static_cast<unsigned char>(*c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", b);
            out += esc;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out + "\"";
}

// Text-mode counterpart of JsonString. It replaces control and non-ASCII bytes with '?' but leaves
// embedded quotes alone, so cam "A" prints as "cam "A"".
std::string Quoted(const char* text) {
    std::string out = "\"";
    for (const char* c = text == nullptr ? "" : text; *c != '\0'; ++c) {
        const unsigned char b = static_cast<unsigned char>(*c);
        out += b < 0x20 || b >= 0x7F ? '?' : static_cast<char>(b);
    }
    return out + "\"";
}

// A video channel's codec name as a JSON value: a string, or null for a value without a name.
std::string JsonCodecName(uint8_t codec) {
    const char* name = pslayout::VideoCodecName(codec);
    return name != nullptr ? JsonString(name) : "null";
}

int Info(const Options& o) {
    CPSFile file;
    // OpenRecording has already written the error line; its status is passed straight back.
    if (int status = OpenRecording(o, file); status != kExitOk) return status;
    const uint32_t total = file.Count(PSFILE_ALL_SLOTS);
    _PSFILE_PACKET first{}, last{};
    // First and last packet over all slots; if this fails, the times print as null in JSON and are
    // left out of the text.
    const bool haveTimes = file.PacketTimes(PSFILE_ALL_SLOTS, first, last) == PSFILE_OK;
    _PSFILE_HEADER header{};
    const bool haveHeader = file.FileInfo(header) == PSFILE_OK;

    std::vector<PSClip> clips;
    PSClip clip;
    // Clips are numbered from 0 and read until the first number that does not return PSFILE_OK.
    for (uint32_t n = 0; file.Clip(n, clip) == PSFILE_OK; ++n) clips.push_back(clip);

    // Everything goes into one string that is written by a single fputs. JSON puts the totals and
    // clips before the channels array that the slot loop appends to; the text puts the clips after
    // the channels.
    std::string out;
    if (o.json) {
        out += "{\"packets\": " + std::to_string(total);
        out += ", \"first\": " + (haveTimes ? "\"" + FormatTime(first) + "\"" : "null");
        out += ", \"last\": " + (haveTimes ? "\"" + FormatTime(last) + "\"" : "null");
        out += ", \"clips\": [";
        for (size_t i = 0; i < clips.size(); ++i) {
            out += i == 0 ? "" : ", ";
            out += "{\"slot\": " + std::to_string(clips[i].slot) +
                   ", \"flags\": " + std::to_string(clips[i].flags) + ", \"start\": \"" +
                   FormatTime(clips[i].start) + "\", \"end\": \"" + FormatTime(clips[i].end) +
                   "\"}";
        }
        out += "], \"channels\": [";
    } else {
        out += "file: " + o.files[0] + (file.HasIndex() ? "" : " (no index: media scanned)") + "\n";
        if (haveHeader) {
            char line[256];
            std::snprintf(line, sizeof(line),
                          "description: packet attribute %u, info bytes %u %u %u, info words "
                          "0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 "\n",
                          header.packetAttr, header.infoByte1, header.infoByte2, header.infoByte3,
                          header.infoWord0, header.infoWord1, header.infoWord2, header.infoWord3);
            out += line;
            out += "title: " + Quoted(header.title) + "\n";
        } else {
            out += "description: none (no stream map)\n";
        }
        out += "packets: " + std::to_string(total);
        if (haveTimes) out += "  first: " + FormatTime(first) + "  last: " + FormatTime(last);
        out += "\n";
    }

    bool firstChannel = true;
    // Slots without packets are skipped before firstChannel is touched, so the JSON separator goes
    // only between channels that were actually written.
    for (uint32_t slot = 0; slot < PSFILE_SLOTS; ++slot) {
        const uint32_t count = file.Count(slot);
        if (count == 0) continue;
        // Zero-initialised so that when ChannelInfo fails, every number prints as 0 and the name
        // as an empty string.
        _PSFILE_CHANNEL ch{};
        (void)file.ChannelInfo(slot, ch);  // without a stream map only the counts are known
        _PSFILE_PACKET cf{}, cl{};
        const bool times = file.PacketTimes(slot, cf, cl) == PSFILE_OK;
        // Slots below pslayout::kVideoSlots are treated as video and the rest as audio, e.g. slot
        // 16 in the tests.
        const bool video = slot < pslayout::kVideoSlots;
        // Sizes are stored in units of 16 pixels: widthDiv16 20 and heightDiv16 15 give 320x240.
        // Audio slots print 0x0 in JSON.
        const unsigned width = video ? ch.widthDiv16 * 16u : 0;
        const unsigned height = video ? ch.heightDiv16 * 16u : 0;
        if (o.json) {
            out += firstChannel ? "" : ", ";
            out += "{\"slot\": " + std::to_string(slot) +
                   ", \"stream_id\": " + std::to_string(ch.streamId) +
                   ", \"stream_type\": " + std::to_string(ch.streamType) +
                   ", \"packets\": " + std::to_string(count) +
                   ", \"first\": " + (times ? "\"" + FormatTime(cf) + "\"" : "null") +
                   ", \"last\": " + (times ? "\"" + FormatTime(cl) + "\"" : "null") +
                   ", \"width\": " + std::to_string(width) +
                   ", \"height\": " + std::to_string(height);
            // The audio fields appear only for non-video slots, and codec_name only for video
            // slots, so the JSON keys differ between the two kinds.
            if (!video) {
                out += ", \"sample_rate\": " + std::to_string(ch.sampleRate) +
                       ", \"audio_flag\": " + std::to_string(ch.audioFlag) +
                       ", \"audio_param\": " + std::to_string(ch.audioParam);
            }
            out += ", \"codec\": " + std::to_string(ch.codec);
            if (video) out += std::string(", \"codec_name\": ") + JsonCodecName(ch.codec);
            out += ", \"attr\": " + std::to_string(ch.attr) + ", \"name\": " + JsonString(ch.name) +
                   "}";
        } else {
            char line[256];
            std::snprintf(line, sizeof(line),
                          "channel %u: stream id 0x%02X, stream type 0x%02X, %u packets", slot,
                          ch.streamId, ch.streamType, count);
            out += line;
            if (times) out += ", first " + FormatTime(cf) + ", last " + FormatTime(cl);
            if (video) {
                std::snprintf(line, sizeof(line), ", %ux%u", width, height);
            } else {
                std::snprintf(line, sizeof(line), ", audio rate %u flag %u param %u", ch.sampleRate,
                              ch.audioFlag, ch.audioParam);
            }
            out += line;
            // Only video codec values are looked up. An audio channel, or a value without a name,
            // prints just the number.
            const char* codec = video ? pslayout::VideoCodecName(ch.codec) : nullptr;
            std::snprintf(line, sizeof(line), ", codec %u%s%s%s, attr %u, flags 0x%02X, name ",
                          ch.codec, codec ? " (" : "", codec ? codec : "", codec ? ")" : "",
                          ch.attr, ch.flags);
            out += line + Quoted(ch.name) + "\n";
        }
        firstChannel = false;
    }
    if (o.json) {
        out += "]}\n";
    } else {
        out += "clips: " + std::to_string(clips.size()) + "\n";
        for (size_t i = 0; i < clips.size(); ++i) {
            char line[64];
            std::snprintf(line, sizeof(line), "clip %zu: slot %u, flags 0x%02X", i, clips[i].slot,
                          clips[i].flags);
            out += line + (", " + FormatTime(clips[i].start) + " to " + FormatTime(clips[i].end)) +
                   "\n";
        }
    }
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

// Reads packet `index` of `channel` (PSFILE_ALL_SLOTS: in file order) with its bytes.
int32_t ReadPacket(CPSFile& file, uint16_t channel, uint32_t index, std::vector<uint8_t>& buffer,
                   _PSFILE_PACKET& p) {
    // Resets p so that no field from an earlier packet carries over, then hands over the caller's
    // buffer and its full capacity; p.data points into buffer, so buffer must outlive every use of
    // p.
    p = {};
    p.channel = channel;
    p.index = index;
    p.data = buffer.data();
    p.size = static_cast<uint32_t>(buffer.size());
    return file.Read(p);
}

// How much later than its decode time (the packet's date and time) a packet is presented, in
// milliseconds: the PTS less the DTS of its header. REQUIRES: `p` read with its bytes.
int64_t PresentationOffsetMs(const _PSFILE_PACKET& p) {
    // PS timestamps count a 90 kHz clock, so dividing the tick difference by 90 gives
    // milliseconds: a PTS 7200 ticks above the DTS gives 80. The division truncates toward zero.
    const int64_t pts = static_cast<int64_t>(psbytes::GetTimestamp(p.data + pslayout::kPktPts));
    const int64_t dts = static_cast<int64_t>(psbytes::GetTimestamp(p.data + pslayout::kPktDts));
    return (pts - dts) / 90;
}

int Packets(const Options& o) {
    CPSFile file;
    if (int status = OpenRecording(o, file); status != kExitOk) return status;
    // -1 from the parser means every channel in file order; i then numbers packets across all
    // slots, which is why slot 16 is packet 2 in the tests.
    const uint16_t channel = o.channel < 0 ? PSFILE_ALL_SLOTS : static_cast<uint16_t>(o.channel);
    const uint32_t count = file.Count(channel);
    // A single buffer of the largest packet size is allocated once and reused by every read.
    std::vector<uint8_t> buffer(PSFILE_MAX_PACKET);
    for (uint32_t i = 0; i < count; ++i) {
        _PSFILE_PACKET p;
        const int32_t rc = ReadPacket(file, channel, i, buffer, p);
        if (rc != PSFILE_OK) {
            // Flushes the lines already printed so they appear before the error line.
            std::fflush(stdout);
            return Error(kExitFailed, "cannot read packet " + std::to_string(i) + " of '" +
                                          o.files[0] + "' (error " + std::to_string(rc) + ")");
        }
        // A packet counts as a key frame when bit 1 of frameType is clear.
        const bool key = (p.frameType & 2) == 0;
        const int64_t ptsOffset = PresentationOffsetMs(p);
        if (o.json) {
            std::printf("{\"index\": %" PRIu32
                        ", \"channel\": %u, \"key\": %s, \"time\": \"%s\", "
                        "\"pts_offset_ms\": %" PRId64 ", \"size\": %" PRIu32
                        ", \"payload\": %" PRIu32 "}\n",
                        i, p.channel, key ? "true" : "false", FormatTime(p).c_str(), ptsOffset,
                        p.size, p.payloadSize);
        } else {
            // %+ always prints a sign, e.g. +0 and +80.
            std::printf("%" PRIu32 " channel %u %s %s pts %+" PRId64 " size %" PRIu32
                        " payload %" PRIu32 "\n",
                        i, p.channel, key ? "key" : "   ", FormatTime(p).c_str(), ptsOffset, p.size,
                        p.payloadSize);
        }
    }
    // Checking the final flush catches standard-output write errors that printf left buffered.
    if (std::fflush(stdout) != 0) return Error(kExitFailed, "cannot write to standard output");
    return kExitOk;
}

int Extract(const Options& o) {
    CPSFile file;
    if (int status = OpenRecording(o, file); status != kExitOk) return status;
    const std::string& outPath = o.files[1];
    // unique_ptr closes OUT on every early return. OUT is created before any packet is read, so a
    // read or write failure leaves a partial file behind.
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(outPath.c_str(), "wb"), std::fclose);
    if (!out) return Error(kExitFailed, "cannot create '" + outPath + "': " + std::strerror(errno));
    // ParseOptions ensures extract has a channel from 0 to PSFILE_SLOTS - 1, so the cast keeps the
    // value.
    const uint16_t channel = static_cast<uint16_t>(o.channel);
    const uint32_t count = file.Count(channel);
    std::vector<uint8_t> buffer(PSFILE_MAX_PACKET);
    for (uint32_t i = 0; i < count; ++i) {
        _PSFILE_PACKET p;
        const int32_t rc = ReadPacket(file, channel, i, buffer, p);
        if (rc != PSFILE_OK) {
            return Error(kExitFailed, "cannot read packet " + std::to_string(i) + " of channel " +
                                          std::to_string(channel) + " (error " +
                                          std::to_string(rc) + ")");
        }
        // Only payloads are written, with no packet headers, so OUT holds the channel's payloads
        // back to back; payloads of size 0 add nothing.
        if (p.payloadSize != 0 &&
            std::fwrite(p.payload, 1, p.payloadSize, out.get()) != p.payloadSize) {
            return Error(kExitFailed, "cannot write '" + outPath + "': " + std::strerror(errno));
        }
    }
    // release hands over the FILE so that the result of fclose, which reports buffered write
    // errors, can be checked without the unique_ptr closing it a second time.
    if (std::fclose(out.release()) != 0) {
        return Error(kExitFailed, "cannot write '" + outPath + "': " + std::strerror(errno));
    }
    return kExitOk;
}

int Export(const Options& o) {
    struct Input {
        const std::string* path;
        FILE* file;
    };
    // Fixed order: program, stream A, stream B, extra. The extra path may be empty, which leaves
    // its FILE null.
    Input inputs[] = {
        {&o.program, nullptr}, {&o.streamA, nullptr}, {&o.streamB, nullptr}, {&o.extra, nullptr}};
    for (Input& in : inputs) {
        if (in.path->empty()) continue;
        in.file = std::fopen(in.path->c_str(), "rb");
        if (in.file == nullptr) {
            const std::string message = "cannot open '" + *in.path + "': " + std::strerror(errno);
            // If any open fails, every file opened so far is closed before the error is returned.
            for (Input& other : inputs) {
                if (other.file != nullptr) std::fclose(other.file);
            }
            return Error(kExitFailed, message);
        }
    }
    // inputs[2] (stream B) is passed before inputs[1] (stream A); this order must stay in step
    // with CPSExeCreator's parameter list if either one changes.
    CPSExeCreator creator(inputs[0].file, inputs[2].file, inputs[1].file, inputs[3].file);
    const std::string& outPath = o.files[0];
    FILE* out = std::fopen(outPath.c_str(), "wb");
    if (out == nullptr) {
        return Error(kExitFailed, "cannot create '" + outPath + "': " + std::strerror(errno));
    }
    const int32_t rc = creator.BuildExecutable(out);
    if (rc == -1) std::fclose(out);  // left open by the builder
    // Indexed by -rc: a return of -k selects entry k, e.g. -3 gives "cannot copy stream A"; entry
    // 0 goes unused because 0 means success.
    static const char* const kReasons[] = {"",
                                           "the inputs are too large for an export",
                                           "cannot copy the program image",
                                           "cannot copy stream A",
                                           "cannot copy the extra file",
                                           "cannot copy stream B",
                                           "cannot write the trailer"};
    if (rc != 0) {
        // A positive rc wraps to a huge size_t and, like any value from 7 up, prints "unknown
        // error".
        const size_t reason = static_cast<size_t>(-rc);
        return Error(kExitFailed, "cannot build '" + outPath +
                                      "': " + (reason < 7 ? kReasons[reason] : "unknown error"));
    }
    // Tell where the parts landed, for --media-offset and --index-offset.
    FILE* check = std::fopen(outPath.c_str(), "rb");
    struct stat st;
    // The trailer sits right after the program image, so its offset is the program file's size; a
    // 1234-byte image puts the trailer at 1234 and stream A at 1314. If the trailer cannot be read
    // back or decoded, nothing is printed and the export still succeeds.
    if (check != nullptr && ::stat(o.program.c_str(), &st) == 0 &&
        fseeko(check, st.st_size, SEEK_SET) == 0) {
        uint8_t bytes[PSFILE_TRAILER_SIZE];
        tagPSSingleBinEx trailer;
        if (std::fread(bytes, sizeof(bytes), 1, check) == 1 && trailer.Decode(bytes)) {
            std::printf("trailer %" PRId64 "\nstream-a %" PRId64 " %" PRId64 "\nstream-b %" PRId64
                        " %" PRId64 "\nextra %" PRId64 " %" PRId64 "\n",
                        static_cast<int64_t>(st.st_size), trailer.llStartA, trailer.llSizeA,
                        trailer.llStartB, trailer.llSizeB, trailer.llStartExtra,
                        trailer.llSizeExtra);
        }
    }
    if (check != nullptr) std::fclose(check);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    // Usage errors return status 2 before any file is touched.
    if (!ParseOptions(argc, argv, o, error)) return Error(kExitUsage, error);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (o.command == "info") return Info(o);
    if (o.command == "packets") return Packets(o);
    if (o.command == "extract") return Extract(o);
    // ParseOptions admits only four commands, so whatever is left here is export.
    return Export(o);
}
