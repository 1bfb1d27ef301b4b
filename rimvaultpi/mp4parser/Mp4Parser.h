#pragma once
// Converts one downloaded MP4 recording into one PS recording: reads the file's sample tables in
// one forward pass over its boxes, copies every H.264 or H.265 video sample into one PS packet
// (NAL length prefixes become start codes), files the recording under the output root by local
// date and hour, and deletes the MP4 file. One object per file: construct, parse(), destroy.
//
// The recording is never written under its final name (RecordingFiles.h): with the message's
// staging directory it is written there and stays there, complete and durable, for the caller to
// publish; without one it is written under a hidden name beside the final one and published at
// the end. A recording that could not be written whole, or that holds no frame, is removed, so
// no partial file is ever left; the MP4 file is kept whenever a recording could not be written.
//
// Results of parse(): kiv::ConversionCode (rimvaultpi/common/ConversionCode.h). Details go out as
// "log_msg" documents (levels of rimvaultpi/common/LogLevels.h) through the poster given at
// construction.

#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rimvaultpi/box/FragmentBoxes.h"
#include "rimvaultpi/box/SampleTableBoxes.h"
#include "rimvaultpi/synclayer/Message.h"
#include "rimvaultpi/synclayer/Poster.h"

class CPSFile;

namespace rimvault {

class Mp4Parser {
  public:
    // The tables of one track.
    struct sample_tables {
        std::vector<uint64_t> chunk_offsets;  // from "stco" or "co64"
        std::vector<uint32_t> sample_sizes;   // from "stsz" or "stz2" (empty with a constant size)
        std::vector<uint32_t> key_samples;    // 1-based sample numbers, from "stss"
        std::vector<StscBox::SStsc> sample_to_chunks;
        std::vector<SttsBox::SStts> time_to_samples;
        std::vector<StsdBox::SStsd> sample_descriptions;
        std::vector<MvhdBox::SMvhd> video_characteristics;  // the movie header ("mvhd")
        uint32_t constant_sample_size = 0;   // "stsz" without a table: every sample's size ...
        uint32_t constant_sample_count = 0;  // ... and the number of samples
        std::string handler_type;            // media handler ("vide", "soun", ...), if read
        uint32_t media_timescale = 0;        // from "mdhd"; 0 when not read
        std::vector<ElstBox::SElst> edits;   // from "elst"
        std::vector<CttsBox::SCtts> composition_offsets;  // from "ctts"
        uint32_t track_id = 0;                            // from "tkhd"
        // The runs of the track's movie fragments, in file order, and their per-sample fields
        // ("trun" entries as the file holds them).
        std::vector<TrackRun> runs;
        std::vector<uint32_t> run_fields;

        void clear();
        uint32_t sample_count() const;
        // REQUIRES: index < sample_count().
        uint32_t sample_size(uint32_t index) const;
    };

    // One of the 32 channel descriptors (0-15 video, 16-31 audio).
    struct SChannelInfo {
        int32_t kind = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t audio_param = 0;
        int32_t sample_rate = 0;
        int32_t attr = 0;
        int32_t codec = 0;
        std::string name;
    };
    static constexpr int kChannelCount = 32;
    static constexpr int kVideoChannelCount = 16;
    // Memory the sample tables of one file may hold: many times what a real recording of days
    // needs. A file whose tables hold more is not converted.
    static constexpr uint64_t kMaxTableBytes = uint64_t{128} << 20;

    // One frame as it goes into the PS file.
    struct Frame {
        uint16_t channel = 0;  // slot
        bool key = false;
        int64_t time_ms = 0;  // decode time, milliseconds since 1970-01-01 00:00:00 UTC
        uint16_t pts_offset_ms = 0;  // presentation time minus decode time
        const uint8_t* data = nullptr;
        uint32_t size = 0;
    };

    Mp4Parser(const kivsvr::rimvault::Message& message, kivsvr::rimvault::Poster poster);
    virtual ~Mp4Parser();
    Mp4Parser(const Mp4Parser&) = delete;
    Mp4Parser& operator=(const Mp4Parser&) = delete;

    // The whole conversion: format check, box walk, conversion, deletion of the MP4 file.
    int parse();
    // Converts the tracks of `track_tables` read from `in`: a kiv::ConversionCode.
    int process_stream(std::istream& in);
    // Walks the box tree of `in` from offset 0 and fills `track_tables`.
    void walk_boxes(std::istream& in);

    // ---- Box reading ----
    static bool is_standard_box(const char* type);
    static bool is_standard_container(const char* type);
    // Bytes 4..7 of the stream are "ftyp".
    static bool is_mp4_format(std::istream& in);
    // True only when `path` opens and is not MP4.
    bool is_unsupported_file_format(const std::string& path) const;
    static bool received_mandatory_sample_tables(const sample_tables& tables);
    // A sample description and samples: in the movie box's complete tables or in fragments.
    static bool has_samples(const sample_tables& tables);
    // Unchecked: reads 4 bytes at `bytes`.
    static uint32_t convert_array_big_endian(const uint8_t* bytes);

    // ---- Frames ----
    // The largest frame one PS packet holds: a frame never spans packets.
    static const uint32_t kMaxFramePayload;
    enum class VideoCodec { none, h264, h265 };
    // The codec of a sample description's format: "avc1"/"avc3" H.264, "hvc1"/"hev1" H.265.
    static VideoCodec video_codec(const StsdBox::SStsd& description);
    virtual bool write_frame_to_ps(const Frame& frame) const;

    // ---- Output file ----
    // Creates the directory of the new recording (and the staging directory, if set) and
    // returns its final media path (also kept in ps_file_path): the first free name by
    // FreeRecordingPath, skipping names the reserved-name predicate claims and names staged
    // already in the staging directory. Throws the file-system library's error when a directory
    // cannot be made.
    virtual std::string create_ps_file_path();
    static void generate_ps_file_name(int minute, int second, unsigned channel_id,
                                      std::string& out);
    int intialize_channel(const std::string& name);
    // Opens the recording to be published as `path` for writing, under its staged name
    // (StagedRecordingPath; then staged_path()). 0 or the PS writer's code.
    virtual int open_ps_file(const std::string& path);
    // Finishes the open recording and makes it durable (CPSFile::Finish): 0 or a PS code.
    virtual int close_ps_file();
    // Removes the MP4 file: 0, or 1 when the first attempt failed (one retry after 2 s).
    virtual int delete_file();

    // ---- Time ----
    // Frame period in seconds of `track`, from the movie header; 0.065 when it cannot be known.
    long double frame_real_time(const sample_tables& track) const;
    // `timescale` times the number of samples of `table`.
    static long double time_to_sample_duration(uint32_t timescale,
                                               const std::vector<SttsBox::SStts>& table);
    // GMT hour minus local hour now (or at `now`, seconds since 1970), between -14 and +12.
    static int calculate_local_gmt_hour_difference();
    static int calculate_local_gmt_hour_difference(int64_t now);
    static struct tm* substract_time_difference(struct tm* t, int hours);
    static struct tm* adjust_time_yesterday(struct tm* t);
    static struct tm* adjust_time_daylight_savings(struct tm* t);
    // The recording start on the server's clock, from camera seconds since 1970 GMT.
    static int64_t convert_from_gmt_to_server_time(uint32_t gmt_seconds);
    // Local calendar fields of `t` (seconds since 1970).
    static void year_month_day(int64_t t, int& year, int& month, int& day, int& hour, int& minute,
                               int& second);

    // ---- Logging ----
    virtual void post_log_message(int level, const char* text) const;
    void log_info(const std::string& text) const;
    void log_error(const std::string& text) const;
    // A line about one box or track of the input: a hostile file may hold millions of them, so
    // only the first few of a conversion are logged.
    void log_input_notice(int level, const std::string& text);

    // ---- Observers ----
    const std::vector<sample_tables>& tables() const { return track_tables; }
    // The final media path chosen for the recording (the one it was published under, once
    // published); set even when no recording was stored.
    const std::string& ps_path() const { return ps_file_path; }
    // Where the recording is written before it is published: after parse(), the complete
    // staged recording in the staging directory; empty when nothing is staged (no recording,
    // or one published already).
    const std::string& staged_path() const { return staged_file_path_; }
    // The final media path of the recording stored by parse(); empty when none was.
    const std::string& recording_path() const { return recording_file_path_; }
    int64_t start_seconds() const { return stream_start; }
    uint32_t channel() const { return channel_id; }
    const SChannelInfo& channel_info(int slot) const { return channels[slot]; }

    // Replaces the pause before the second delete attempt (tests).
    void set_retry_sleep(std::function<void(unsigned seconds)> sleep);
    // Final names that are not free although no file has them yet: names handed out to other
    // staged recordings that are not published.
    void set_name_reserved(std::function<bool(const std::string& mediaPath)> reserved);

  protected:
    std::vector<sample_tables> track_tables;
    std::unique_ptr<CPSFile> ps_file;
    std::string ps_file_path;
    std::string staged_file_path_;
    std::string recording_file_path_;
    const kivsvr::rimvault::Message message;
    kivsvr::rimvault::Poster poster;
    int64_t stream_start = 0;
    SChannelInfo channels[kChannelCount];
    uint32_t channel_id = 0;

  private:
    enum class TrackKind { video, unsupported_video, other };
    static TrackKind classify(const sample_tables& track);
    int convert_track(std::istream& in, const sample_tables& track, uint16_t slot);

    // ---- One frame (Mp4Frames.cpp) ----
    enum class FrameStatus {
        built,      // `frame` holds the frame, to be written
        left_out,   // too large for a PS packet, or depends on a frame that was
        malformed,  // cannot be read whole, or its NAL lengths do not add up to its size
    };
    // Takes the NAL length size and parameter sets of `track`'s sample description for the
    // frames that follow.
    void start_frames(const sample_tables& track);
    // Builds the frame of one sample of `sample_size` bytes at the stream's position: each NAL
    // length prefix becomes a 4-byte start code, and a key frame without parameter sets of its
    // own gets the configuration's in front. Sets frame.key, frame.data and frame.size; the
    // data stays valid until the next call. Unless malformed, the stream is left after the
    // sample.
    FrameStatus build_frame(uint32_t sample_size, std::istream& in, bool key, Frame& frame);
    // Logs the group of frames being left out, if any, and ends it.
    void end_left_out_group();
    FrameStatus leave_out(uint64_t frame_size);
    // Room for a frame of up to `size` bytes: where the PS file will hold the next packet's
    // payload when it can offer it, else frame_buffer_.
    uint8_t* frame_room(uint64_t size);
    bool read_table_box(const char* type, std::istream& in, uint64_t payload,
                        sample_tables& tables);
    // Reads the runs of each track fragment of the movie fragment box at `start` into the
    // track they belong to (Mp4Fragments.cpp).
    void read_movie_fragment(std::istream& in, uint64_t start, uint64_t header_size,
                             uint64_t size);
    // One track fragment; returns where its data ends. `default_base` is where its data starts
    // unless its header says otherwise.
    uint64_t read_track_fragment(BoxReader& traf, uint64_t moof_start, uint64_t default_base);
    void close_track(sample_tables& working);
    // Moves `working` to the end of track_tables.
    void keep_track(sample_tables& working);
    // Bytes the tables of `track` hold in memory.
    static uint64_t table_bytes(const sample_tables& track);
    // Counts `bytes` more of kept tables; false (and tables_too_large_ set, with a log line)
    // when the tables of the conversion would then exceed their limit.
    bool count_table_bytes(uint64_t bytes);
    // Ends the recording process_stream() wrote: removes it when it failed or holds no frame,
    // else finishes it and, without a staging directory, publishes it. A failure sets
    // output_failed_.
    void finish_recording();
    // Closes and removes the staged recording.
    void discard_staged_recording();

    std::vector<MvhdBox::SMvhd> movie_header_;
    std::map<uint32_t, FragmentDefaults> fragment_defaults_;  // "trex", by track_ID
    std::map<uint32_t, size_t> track_by_id_;  // index in track_tables of each track_ID's first
    // Memory the tables of the tracks in track_tables hold, and whether the walk stopped because
    // all tables together would hold more than a real recording's ever do.
    uint64_t kept_table_bytes_ = 0;
    bool tables_too_large_ = false;
    bool fragmented_ = false;               // the movie box announces fragments ("mvex")
    uint32_t fragments_read_ = 0;           // movie fragment boxes read
    bool walk_ended_in_fragment_ = false;   // the file ends inside a movie fragment box
    bool output_failed_ = false;        // the PS file could not be made or written
    unsigned input_notices_logged_ = 0;
    bool frames_skipped_ = false;  // a frame too large for a PS packet was left out
    // The frames of the track being converted (start_frames).
    VideoCodec codec_ = VideoCodec::none;
    unsigned nal_length_size_ = 4;
    std::vector<uint8_t> parameter_sets_;
    std::vector<uint8_t> sample_buffer_;  // a sample with short NAL lengths, before it grows
    std::vector<uint8_t> frame_buffer_;   // frames the PS file offers no room for
    // The group being left out: from a frame too large for a packet up to the next key frame.
    uint32_t left_out_frames_ = 0;
    uint64_t left_out_size_ = 0;  // the size of the frame that does not fit
    std::function<void(unsigned)> retry_sleep_;
    std::function<bool(const std::string&)> name_reserved_;
};

}  // namespace rimvault
