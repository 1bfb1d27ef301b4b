// The converter's output: the PS file's name and channel, its opening and finishing, and the
// deletion of the source.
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
#include "rimvaultpi/common/CivilDate.h"
#include "rimvaultpi/common/ConversionCode.h"
#include "rimvaultpi/common/LogLevels.h"
#include "rimvaultpi/kivserverimpl/XmlWriter.h"
#include "rimvaultpi/mp4parser/Mp4ParserInternal.h"
#include "rimvaultpi/mp4parser/Mp4Time.h"
#include "rimvaultpi/mp4parser/RecordingFiles.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSLayout.h"

namespace rimvault {

void Mp4Parser::generate_ps_file_name(int minute, int second, unsigned channel_id,
                                      std::string& out) {
    out = RecordingFileName(minute * 60 + second, channel_id);
}

std::string Mp4Parser::create_ps_file_path() {
    int year, month, day, hour, minute, second;
    year_month_day(stream_start, year, month, day, hour, minute, second);

    std::string root = message.output_root;
    if (!root.empty() && root.back() != '/') root += '/';
    char fields[64];
    std::snprintf(fields, sizeof fields, "%d/%02d/%02d/%02d", year, month, day, hour);
    const std::string directory = root + fields;
    if (!boost::filesystem::is_directory(directory)) {
        boost::filesystem::create_directories(directory);
    }
    const std::string& staging = message.staging_directory;
    if (!staging.empty() && !boost::filesystem::is_directory(staging)) {
        boost::filesystem::create_directories(staging);
    }

    // Never replace an existing recording: a recording that starts in the same second as one
    // already filed takes the next free second of the name (its packets keep their own times).
    // In a staging directory, a staged recording of the same name (an earlier clip of the
    // operation) takes the name too: opening the new one would replace it.
    auto taken = [&](const std::string& media) {
        if (name_reserved_ && name_reserved_(media)) return true;
        if (staging.empty()) return false;
        struct stat st;
        return ::lstat(StagedRecordingPath(media, staging).c_str(), &st) == 0;
    };
    const std::string path = FreeRecordingPath(directory, minute * 60 + second, channel_id, taken);
    if (path.empty()) throw std::runtime_error("no free file name in " + directory);
    ps_file_path = path;
    return ps_file_path;
}

int Mp4Parser::intialize_channel(const std::string& name) {
    if (track_tables.empty()) {
        log_error("Unable to initialize channel sample tables is empty.\n");
        return kiv::kConversionAborted;
    }
    // Picture size and codec of each video slot from the video track converted into it; every
    // other slot gets the first video track's size (the first track's when there is no video),
    // and every other video slot its codec.
    std::vector<const StsdBox::SStsd*> video;
    for (const sample_tables& track : track_tables) {
        if (classify(track) == TrackKind::video && video.size() < kVideoChannelCount) {
            video.push_back(&track.sample_descriptions.front());
        }
    }
    const StsdBox::SStsd& first =
        video.empty() ? track_tables.front().sample_descriptions.front() : *video.front();
    for (int s = 0; s < kChannelCount; ++s) {
        const StsdBox::SStsd& d = static_cast<size_t>(s) < video.size() ? *video[s] : first;
        channels[s] = SChannelInfo();
        channels[s].width = d.width;
        channels[s].height = d.height;
        channels[s].name = name;
        if (s < kVideoChannelCount && video_codec(d) == VideoCodec::h265) {
            channels[s].codec = pslayout::kCodecH265;
        }
    }
    return kiv::kConversionSucceeded;
}

int Mp4Parser::open_ps_file(const std::string& path) {
    _PSFILE_HEADER header = {};
    header.packetAttr = message.record_flags2;
    _PSFILE_CHANNEL records[kChannelCount] = {};
    for (int s = 0; s < kChannelCount; ++s) {
        const SChannelInfo& d = channels[s];
        _PSFILE_CHANNEL& c = records[s];
        if (s < kVideoChannelCount) {
            c.streamType = d.codec == pslayout::kCodecH265 ? pslayout::kStreamTypeH265
                                                           : static_cast<uint8_t>(d.kind - 123);
            c.streamId = static_cast<uint8_t>((d.kind != 0 ? 0xE0 : 0xD0) + s);
            // Sizes above 4080 pixels do not fit the 8-bit field.
            c.widthDiv16 = static_cast<uint8_t>(std::min(d.width / 16, 255));
            c.heightDiv16 = static_cast<uint8_t>(std::min(d.height / 16, 255));
        } else {
            c.streamType = static_cast<uint8_t>(d.kind - 112);
            c.streamId = static_cast<uint8_t>(0xC0 + (s - kVideoChannelCount));
            c.audioParam = static_cast<uint16_t>(d.audio_param);
            c.sampleRate = static_cast<uint16_t>(d.sample_rate);
        }
        c.codec = static_cast<uint8_t>(d.codec);
        c.attr = static_cast<uint8_t>(d.attr);
        c.name = d.name.c_str();
    }
    const std::string staged = StagedRecordingPath(path, message.staging_directory);
    const int result = ps_file->Open(staged.c_str(), header, kChannelCount, records);
    if (result == 0) {
        staged_file_path_ = staged;
        // The whole recording is written in one go: fewer, larger writes (see
        // finish_recording() for how a failure of the last ones is caught).
        ps_file->HoldBackPackets();
        log_info("Opened (and PSI) " + path + ".\n");
    }
    return result;
}

int Mp4Parser::close_ps_file() { return ps_file->Finish(); }

void Mp4Parser::finish_recording() {
    if (staged_file_path_.empty() || !recording_file_path_.empty()) return;
    if (output_failed_) {
        discard_staged_recording();
        return;
    }
    // Frames held back in memory count too: finishing writes them, or fails.
    if (ps_file->Count(PSFILE_ALL_SLOTS) == 0) {
        discard_staged_recording();  // no frame: nothing to keep
        return;
    }
    if (close_ps_file() != 0) {
        output_failed_ = true;
        log_error("Error occured while writing frame to ps file - " + ps_file_path + ".\n");
        discard_staged_recording();
        return;
    }
    std::string error;
    if (!message.staging_directory.empty()) {
        // The staged names must outlast a crash as the bytes do: the caller records the
        // recording as stored next. The staging directory may be new in the output root.
        const std::string& staging = message.staging_directory;
        if (SyncDirectory(staging, error) && SyncDirectory(staging + "/..", error)) {
            recording_file_path_ = ps_file_path;
            return;
        }
    } else {
        std::string published;
        if (PublishRecording(staged_file_path_, ps_file_path, published, error) ==
            PublishResult::published) {
            ps_file_path = published;
            recording_file_path_ = published;
            staged_file_path_.clear();
            return;
        }
    }
    output_failed_ = true;
    log_error("Error storing ps file - " + ps_file_path + ". What : " + error + ".\n");
    discard_staged_recording();
}

void Mp4Parser::discard_staged_recording() {
    if (staged_file_path_.empty()) return;
    ps_file->Close();
    std::remove(staged_file_path_.c_str());
    std::remove((staged_file_path_ + "i").c_str());
    staged_file_path_.clear();
}

int Mp4Parser::delete_file() {
    const std::string& path = message.source_path;
    if (std::remove(path.c_str()) == 0) return 0;
    log_error("Error deleting file - " + path + ". Attempting to delete again.\n");
    if (retry_sleep_) retry_sleep_(2);
    std::remove(path.c_str());
    return 1;
}

}  // namespace rimvault
