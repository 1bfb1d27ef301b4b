/*
 * Converts the MP4 file named in the message into one PS recording and logs each step. parse()
 * checks the format, walks the boxes into track_tables through a small read buffer, then lets
 * process_stream() check the start time, choose and open the output file, and give each supported
 * video track the next free video slot. convert_track() takes samples from SampleSource, times
 * from FrameTimes and frames from build_frame(), and writes one packet per frame.
 * finish_recording() then keeps or removes the recording; output_failed_ decides whether the MP4
 * file is deleted or kept.
 */
#include "rimvaultpi/mp4parser/Mp4Parser.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "rimvaultpi/box/BoxTypes.h"
#include "rimvaultpi/common/ByteCodec.h"
#include "rimvaultpi/common/ByteReader.h"
#include "rimvaultpi/common/CivilDate.h"
#include "rimvaultpi/common/ConversionCode.h"
#include "rimvaultpi/common/LogLevels.h"
#include "rimvaultpi/kivserverimpl/XmlWriter.h"
#include "rimvaultpi/mp4parser/Mp4FrameTimes.h"
#include "rimvaultpi/mp4parser/Mp4ParserInternal.h"
#include "rimvaultpi/mp4parser/Mp4Samples.h"
#include "rimvaultpi/mp4parser/Mp4Time.h"
#include "rimvaultpi/mp4parser/RecordingFiles.h"
#include "rimvaultpi/psfile/PSFile.h"

namespace rimvault {
namespace {

// Passed as the second argument to the poster with every log message.
constexpr unsigned long kLogRouting = 0x040;

// Lines about single boxes or tracks of the input logged per conversion.
constexpr unsigned kMaxInputNotices = 32;
// Read buffer of the MP4 stream: small, so that reads of whole samples bypass it and go
// straight into the frame buffer.
constexpr size_t kReadBufferSize = 4 * 1024;

// The default pause before the second delete attempt: nanosleep writes the time still left back
// into `remaining`, so a wait cut short by a signal (EINTR) resumes with only that remainder,
// while any other error ends the wait at once.
void sleep_resuming(unsigned seconds) {
    struct timespec remaining = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

namespace mp4detail {

// A box type for a log line: printable characters as they are, others as \xNN.
std::string printable_type(const char* type) {
    std::string out;
    // Stops after 4 characters or at a NUL, whichever comes first, so a shorter type prints
    // shorter.
    for (int i = 0; i < 4 && type[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(type[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // "\xNN" is 4 characters plus the terminator.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace mp4detail

using mp4detail::printable_type;

// ---------------------------------------------------------------------------------------------
// sample_tables

void Mp4Parser::sample_tables::clear() { *this = sample_tables(); }

// An empty size table means the "stsz" box gave one size for all samples, so the count is the one
// it stated.
uint32_t Mp4Parser::sample_tables::sample_count() const {
    return sample_sizes.empty() ? constant_sample_count
                                : static_cast<uint32_t>(sample_sizes.size());
}

// The index is not checked; with a size table it must be below the table's size.
uint32_t Mp4Parser::sample_tables::sample_size(uint32_t index) const {
    return sample_sizes.empty() ? constant_sample_size : sample_sizes[index];
}

// ---------------------------------------------------------------------------------------------
// Construction

Mp4Parser::Mp4Parser(const kivsvr::rimvault::Message& msg, kivsvr::rimvault::Poster post)
    : ps_file(std::make_unique<CPSFile>()),
      message(msg),
      poster(std::move(post)),
      retry_sleep_(sleep_resuming) {
    // Packs four fields into 32 bits: channel_class in bits 28-31, bits 16-27 of source as they
    // stand, device in bits 8-15, and stream plus 128 in bits 0-7 (stream 2 gives 0x82; stream 200
    // gives 328 & 0xFF = 72).
    channel_id = (static_cast<uint32_t>(message.channel_class) << 28) |
                 (message.source & 0x0FFF0000u) |
                 ((static_cast<uint32_t>(message.device) << 8) & 0xFF00u) |
                 ((static_cast<uint32_t>(message.stream) + 128u) & 0xFFu);
    // Seconds since 1970 on the server's clock; it names the directory and file and dates every
    // frame.
    stream_start = convert_from_gmt_to_server_time(message.start_time);
}

Mp4Parser::~Mp4Parser() {
    // A recording left unfinished (parse() did not run to its end) is no recording.
    if (recording_file_path_.empty()) discard_staged_recording();
}

void Mp4Parser::set_retry_sleep(std::function<void(unsigned)> sleep) {
    retry_sleep_ = std::move(sleep);
}

void Mp4Parser::set_name_reserved(std::function<bool(const std::string&)> reserved) {
    name_reserved_ = std::move(reserved);
}

// ---------------------------------------------------------------------------------------------
// The conversion

int Mp4Parser::parse() {
    // A file that cannot be opened is not called unsupported here; it goes on to the box walk.
    const std::string& path = message.source_path;
    if (is_unsupported_file_format(path)) {
        log_error("Unsupported file format - " + path + ".\n");
        delete_file();
        return kiv::kConversionFailed;
    }

    std::ifstream in;
    std::vector<char> read_buffer(kReadBufferSize);
    // The buffer is set before open(), the point at which a file buffer takes it; reads of whole
    // samples larger than it bypass it.
    in.rdbuf()->pubsetbuf(read_buffer.data(), static_cast<std::streamsize>(read_buffer.size()));
    in.open(path, std::ios::in | std::ios::binary);
    log_info("Parsing mp4 container - " + path + ".\n");
    walk_boxes(in);
    // The walk may have left the stream at end of file or failed; clearing the flags lets the
    // later seeks work.
    in.clear();

    if (track_tables.empty()) {
        log_error("No sample tables found in mp4 container.\n");
        in.close();
        delete_file();
        return kiv::kConversionFailed;
    }
    int result = process_stream(in);
    in.close();
    // The recording must be complete on disk before the MP4 file may go.
    finish_recording();
    // Only success becomes failure; an aborted result stays aborted, so the caller sees the worse
    // of the two.
    if (output_failed_ && result == kiv::kConversionSucceeded) result = kiv::kConversionFailed;
    if (output_failed_) {
        // The recording could not be stored; the MP4 file is its only copy.
        log_error("Keeping mp4 container - " + path + ".\n");
    } else {
        // Also reached when a track aborted part way: finish_recording() keeps whatever frames
        // were written before the abort.
        delete_file();
    }
    return result;
}

int Mp4Parser::process_stream(std::istream& in) {
    try {
        // The result is not checked: parse() calls this only with a non-empty track_tables, the
        // one case it rejects.
        intialize_channel(message.input_name);
        // Packets date their frames from 2000 to 2127 only; a clip from outside (a camera whose
        // clock was never set, say) would be filed and dated wrongly. It is kept instead.
        constexpr int64_t kSecondsPerDay = 86400;
        // output_failed_ is set so that parse() keeps the MP4 file rather than deleting it.
        if (stream_start < kiv::DaysFromCivil(2000, 1, 1) * kSecondsPerDay ||
            stream_start >= kiv::DaysFromCivil(2128, 1, 1) * kSecondsPerDay) {
            output_failed_ = true;
            log_error("Start time of mp4 container is outside the years 2000 to 2127.\n");
            return kiv::kConversionFailed;
        }
        std::string path;
        try {
            // Throws both when a directory cannot be made and when no free name is left.
            path = create_ps_file_path();
        } catch (const std::exception& e) {
            output_failed_ = true;
            log_error(std::string("Error creating directory for ps file. What : ") + e.what() +
                      ".\n");
            return kiv::kConversionFailed;
        }
        if (open_ps_file(path) != 0) {
            output_failed_ = true;
            log_error("Error opening ps file - " + ps_file_path + " for write\n.");
            return kiv::kConversionFailed;
        }
        log_info("Processing mp4 container stream - " + message.source_path + ".\n");

        int result = kiv::kConversionSucceeded;
        // Counts only tracks that are converted: with tracks video, audio, video the two video
        // tracks take slots 0 and 1.
        uint16_t slot = 0;
        for (const sample_tables& track : track_tables) {
            // One track without usable tables aborts the whole conversion, even when earlier
            // tracks were already written.
            if (!has_samples(track)) {
                log_error(
                    "Did not receive mandatory sample tables. Aborting parsing of mp4 "
                    "container.\n");
                return kiv::kConversionAborted;
            }
            const std::string format = printable_type(track.sample_descriptions.front().format);
            switch (classify(track)) {
                case TrackKind::other:
                    log_input_notice(kiv::kLogInfo,
                                     "Skipping track of sample format " + format + ".\n");
                    continue;
                case TrackKind::unsupported_video:
                    log_input_notice(kiv::kLogError, "Unsupported video sample format " + format +
                                                         ". Skipping track.\n");
                    // The conversion goes on with the other tracks but can no longer report full
                    // success.
                    result = kiv::kConversionFailed;
                    continue;
                case TrackKind::video:
                    break;
            }
            // Slots 0 to 15 are the only video channels; any further video track is dropped.
            if (slot >= kVideoChannelCount) {
                log_input_notice(kiv::kLogError, "No free video channel. Skipping track.\n");
                result = kiv::kConversionFailed;
                continue;
            }
            const int converted = convert_track(in, track, slot++);
            // Closes the group of left-out frames at the end of each track, so its log line never
            // runs on into the next track.
            end_left_out_group();
            // An abort or write failure in one track stops all tracks after it.
            if (converted != kiv::kConversionSucceeded) return converted;
            // frames_skipped_ is never reset, so one track with a left-out frame marks every later
            // result as failed too.
            if (frames_skipped_) result = kiv::kConversionFailed;
        }
        return result;
    } catch (const std::exception& e) {
        // The recording is cut short wherever this came from (memory, most likely): the MP4
        // file stays as the only complete copy.
        output_failed_ = true;
        // output_failed_ is set above, so parse() removes the staged recording and keeps the MP4
        // file.
        log_error(std::string("Exception occured while processing stream in process_stream. "
                              "What : ") +
                  e.what() + ".\n");
        return kiv::kConversionFailed;
    }
}

Mp4Parser::VideoCodec Mp4Parser::video_codec(const StsdBox::SStsd& description) {
    if (Avc1 == description.format || Avc3 == description.format) return VideoCodec::h264;
    if (Hvc1 == description.format || Hev1 == description.format) return VideoCodec::h265;
    return VideoCodec::none;
}

// A handler other than "vide" makes a track other even with a known codec; a missing handler or
// "vide" with a known codec gives video; "vide" with an unknown codec gives unsupported_video.
Mp4Parser::TrackKind Mp4Parser::classify(const sample_tables& track) {
    if (track.sample_descriptions.empty()) return TrackKind::other;
    const bool known = video_codec(track.sample_descriptions.front()) != VideoCodec::none;
    if (!track.handler_type.empty() && track.handler_type != Vide) return TrackKind::other;
    if (known) return TrackKind::video;
    if (track.handler_type == Vide) return TrackKind::unsupported_video;
    return TrackKind::other;  // no handler and no known video format: audio, text, metadata...
}

int Mp4Parser::convert_track(std::istream& in, const sample_tables& track, uint16_t slot) {
    // Each sample's bytes are in the file once, so the samples read can never add up to more
    // than the file: tables that reuse bytes would let a small hostile file make a recording of
    // any size. (A file cut short still gives the frames before the cut.)
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff end_of_file = in.tellg();
    // A failed tellg() gives -1, which becomes a size of 0, so the first sample with any bytes
    // ends the track.
    const uint64_t file_size = end_of_file > 0 ? static_cast<uint64_t>(end_of_file) : 0;
    uint64_t sample_bytes = 0;
    // Counts skipped and left-out samples as well: in a 1000-byte file, samples of 600 and 500
    // bytes abort at the second, where the total reaches 1100.
    auto beyond_the_file = [&](uint32_t sample_size) {
        sample_bytes += sample_size;
        if (sample_bytes <= file_size) return false;
        log_error("Sample sizes exceed the file size. Aborting parsing of mp4 container.\n");
        return true;
    };
    start_frames(track);

    // Without a movie header the movie timescale passes as 0.
    FrameTimes times(track, movie_header_.empty() ? 0 : movie_header_.front().timescale,
                     frame_real_time(track));
    if (!times.note().empty()) log_input_notice(kiv::kLogInfo, times.note());
    const int64_t start_ms = stream_start * 1000;

    SampleSource samples(track);
    TrackSample sample;
    // UINT64_MAX forces a seek before the first sample.
    uint64_t at = UINT64_MAX;  // where the stream stands, when known
    uint32_t fragment = 0;     // of the last sample
    uint64_t stored_from_fragment = 0;
    for (;;) {
        const SampleSource::Step step = samples.next(sample);
        if (step == SampleSource::Step::end) break;
        if (step == SampleSource::Step::tables_short) {
            log_error(
                "Sample tables do not locate every sample. Aborting parsing of mp4 container.\n");
            return kiv::kConversionAborted;
        }
        if (sample.fragment != fragment) {
            fragment = sample.fragment;
            // The count restarts with each fragment, so the log line below reports only the frames
            // of the fragment that was cut.
            stored_from_fragment = 0;
        }
        // Checked without overflow: the size is compared with the room left after the offset
        // (offset 900, size 200, file 1000: 200 > 100).
        if (fragmented_ && (sample.offset > file_size || sample.size > file_size - sample.offset)) {
            // The last fragment of a recording cut short (a camera that lost power, say): the
            // frames before the cut are the recording.
            if (sample.fragment == fragments_read_) {
                log_info("File ends inside a movie fragment; " +
                         std::to_string(stored_from_fragment) + " frames stored from it.\n");
                return kiv::kConversionSucceeded;
            }
            log_error("Track fragment locates samples past the end of the file. Aborting parsing "
                      "of mp4 container.\n");
            return kiv::kConversionAborted;
        }
        const uint32_t sample_size = sample.size;
        // Samples that follow each other in the file are read on without a seek, through the
        // stream's buffer.
        if (sample.offset != at) {
            in.clear();
            in.seekg(static_cast<std::streamoff>(sample.offset));
            at = sample.offset;
        }
        int64_t time_ms = 0;
        uint16_t pts_offset_ms = 0;
        if (!times.next(sample.decode_time, sample.composition_offset, time_ms, pts_offset_ms)) {
            // Presented before the track's edit: not part of the clip.
            if (beyond_the_file(sample_size)) return kiv::kConversionAborted;
            at += sample_size;
            // The skipped sample's bytes are never read, so the stream is moved past them by hand.
            in.seekg(static_cast<std::streamoff>(at));
            continue;
        }
        Frame frame;
        // Unless malformed, this leaves the stream after the sample, matching `at` once it is
        // advanced below.
        const FrameStatus status = build_frame(sample_size, in, sample.key, frame);
        if (status == FrameStatus::malformed) {
            log_error("Bad frame size. Aborting parsing of mp4 container.\n");
            return kiv::kConversionAborted;
        }
        // A malformed sample aborts above, before its bytes are counted.
        if (beyond_the_file(sample_size)) return kiv::kConversionAborted;
        at += sample_size;
        // A left-out frame still moves `at` past its bytes, so the next sample needs no seek.
        if (status == FrameStatus::left_out) continue;
        frame.channel = slot;
        // FrameTimes gives times relative to the track's start; the recording's start in
        // milliseconds makes them absolute.
        frame.time_ms = start_ms + time_ms;
        frame.pts_offset_ms = pts_offset_ms;
        if (!write_frame_to_ps(frame)) {
            output_failed_ = true;
            log_error("Error occured while writing frame to ps file - " + ps_file_path + ".\n");
            return kiv::kConversionFailed;
        }
        ++stored_from_fragment;
    }
    // The walk stopped inside a fragment box whose samples were never located, so none of them
    // reached this loop.
    if (walk_ended_in_fragment_) {
        log_info("File ends inside a movie fragment; 0 frames stored from it.\n");
    }
    return kiv::kConversionSucceeded;
}

bool Mp4Parser::write_frame_to_ps(const Frame& frame) const {
    const UtcTime utc = utc_from_milliseconds(frame.time_ms);
    _PSFILE_PACKET packet = {};
    packet.channel = frame.channel;
    // 1 marks a key frame, 2 any other.
    packet.frameType = frame.key ? 1 : 2;
    packet.year = static_cast<uint16_t>(utc.year);
    packet.month = static_cast<uint16_t>(utc.month);
    packet.day = static_cast<uint16_t>(utc.day);
    packet.hour = utc.hour;
    packet.minute = utc.minute;
    packet.second = utc.second;
    packet.millisecond = utc.millisecond;
    packet.flags = message.record_flags;
    packet.payload = frame.data;
    packet.payloadSize = frame.size;
    // The codec is that of the frame's slot, as intialize_channel() set it.
    packet.codec = static_cast<uint8_t>(channels[frame.channel].codec);
    packet.ptsOffsetMs = frame.pts_offset_ms;
    packet.packetAttr = message.record_flags2;
    // Any nonzero code from the PS writer counts as a failed write.
    return ps_file->Write(packet) == 0;
}

// ---------------------------------------------------------------------------------------------
// Logging

void Mp4Parser::post_log_message(int level, const char* text) const {
    // Without a poster, messages are dropped.
    if (!poster) return;
    poster(LogMessageText(level, text), kLogRouting);
}

void Mp4Parser::log_info(const std::string& text) const {
    post_log_message(kiv::kLogInfo, text.c_str());
}

void Mp4Parser::log_input_notice(int level, const std::string& text) {
    // The counter is never reset, so at most 32 input notices go out for the whole life of one
    // object, across all tracks.
    if (input_notices_logged_ >= kMaxInputNotices) return;
    ++input_notices_logged_;
    post_log_message(level, text.c_str());
}

void Mp4Parser::log_error(const std::string& text) const {
    post_log_message(kiv::kLogError, text.c_str());
}

}  // namespace rimvault
