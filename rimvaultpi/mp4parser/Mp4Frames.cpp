// One sample becomes one frame of the elementary stream: its NAL length prefixes become 4-byte
// start codes, a key frame without parameter sets of its own gets the configuration's in front,
// and a frame too large for a PS packet is left out together with the frames that depend on it.
#include <algorithm>
#include <cstring>
#include <string>

#include "rimvaultpi/common/ByteReader.h"
#include "rimvaultpi/common/LogLevels.h"
#include "rimvaultpi/mp4parser/Mp4Parser.h"
#include "rimvaultpi/psfile/PSFile.h"

namespace rimvault {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr unsigned kStartCodeSize = sizeof kStartCode;

// H.264 NAL unit type of a sequence parameter set.
constexpr unsigned kH264Sps = 7;
// H.265 NAL unit types: the random access (IRAP) pictures, and the sequence parameter set.
constexpr unsigned kH265FirstIrap = 16;
constexpr unsigned kH265LastIrap = 23;
constexpr unsigned kH265Sps = 33;

// What the NAL units of a frame tell about the parameter sets it needs in front.
struct NalSummary {
    bool has_sps = false;  // it carries a sequence parameter set of its own
    bool irap = false;     // H.265: it holds a random access picture
};

void note_nal(Mp4Parser::VideoCodec codec, const uint8_t* nal, uint32_t length, NalSummary& s) {
    if (length == 0) return;
    if (codec == Mp4Parser::VideoCodec::h265) {
        const unsigned type = (nal[0] >> 1) & 0x3F;
        s.has_sps = s.has_sps || type == kH265Sps;
        s.irap = s.irap || (type >= kH265FirstIrap && type <= kH265LastIrap);
    } else {
        s.has_sps = s.has_sps || (nal[0] & 0x1F) == kH264Sps;
    }
}

bool read_length(kiv::ByteReader& reader, unsigned size, uint32_t& length) {
    switch (size) {
        case 1: {
            uint8_t value;
            if (!reader.ReadU8(value)) return false;
            length = value;
            return true;
        }
        case 2: {
            uint16_t value;
            if (!reader.ReadBe16(value)) return false;
            length = value;
            return true;
        }
        case 3:
            return reader.ReadBe24(length);
        default:
            return reader.ReadBe32(length);
    }
}

// Calls visit(offset of the length prefix, NAL length) for each NAL unit of `sample`, each behind
// a big-endian length of `length_size` bytes (1 to 4). False when a length prefix is cut by the
// sample's end or a length runs past it.
template <typename Visit>
bool for_each_nal(const uint8_t* sample, size_t size, unsigned length_size, Visit visit) {
    kiv::ByteReader walk(sample, size);
    while (walk.Remaining() > 0) {
        const size_t at = walk.Position();
        uint32_t length = 0;
        if (!read_length(walk, length_size, length) || !walk.Skip(length)) return false;
        visit(at, length);
    }
    return true;
}

bool read_sample(std::istream& in, uint8_t* to, uint32_t size) {
    in.read(reinterpret_cast<char*>(to), size);
    return static_cast<uint64_t>(in.gcount()) == size;
}

}  // namespace

// The longest packet (a multiple of 32 below PSFILE_MAX_PACKET) minus its 32-byte header.
const uint32_t Mp4Parser::kMaxFramePayload = PSFILE_MAX_PACKET - 64;

void Mp4Parser::start_frames(const sample_tables& track) {
    const StsdBox::SStsd& description = track.sample_descriptions.front();
    codec_ = video_codec(description);
    // Without a readable configuration the samples are taken to have 4-byte NAL lengths.
    nal_length_size_ =
        description.nal_length_size != 0 ? description.nal_length_size : kStartCodeSize;
    parameter_sets_ = description.parameter_sets;
    left_out_frames_ = 0;
}

Mp4Parser::FrameStatus Mp4Parser::build_frame(uint32_t sample_size, std::istream& in, bool key,
                                              Frame& frame) {
    frame = Frame();
    frame.key = key;
    if (left_out_frames_ > 0) {
        if (!key) {
            // It depends on a frame that was left out: nothing could decode it.
            ++left_out_frames_;
            in.seekg(static_cast<std::streamoff>(sample_size), std::ios::cur);
            return FrameStatus::left_out;
        }
        end_left_out_group();
    }
    if (sample_size > kMaxFramePayload) {
        // Start codes only make it larger.
        in.seekg(static_cast<std::streamoff>(sample_size), std::ios::cur);
        return leave_out(sample_size);
    }
    const size_t prefix = key ? parameter_sets_.size() : 0;  // what may go in front
    NalSummary summary;
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (nal_length_size_ == kStartCodeSize) {
        // Read where the frame is built; each length becomes a start code where it stands.
        bytes = frame_room(uint64_t{sample_size} + prefix);
        if (!read_sample(in, bytes, sample_size)) return FrameStatus::malformed;
        const bool whole =
            for_each_nal(bytes, sample_size, kStartCodeSize, [&](size_t at, uint32_t length) {
                std::memcpy(bytes + at, kStartCode, kStartCodeSize);
                note_nal(codec_, bytes + at + kStartCodeSize, length, summary);
            });
        if (!whole) return FrameStatus::malformed;
        size = sample_size;
    } else {
        // Shorter lengths: the frame grows by the difference for every NAL unit, so it is
        // counted first and then copied behind start codes.
        sample_buffer_.resize(sample_size);
        const uint8_t* sample = sample_buffer_.data();
        if (!read_sample(in, sample_buffer_.data(), sample_size)) return FrameStatus::malformed;
        uint64_t count = 0;
        const bool whole =
            for_each_nal(sample, sample_size, nal_length_size_, [&](size_t at, uint32_t length) {
                ++count;
                note_nal(codec_, sample + at + nal_length_size_, length, summary);
            });
        if (!whole) return FrameStatus::malformed;
        // At most one NAL unit per byte: no overflow.
        const uint64_t grown = sample_size + count * (kStartCodeSize - nal_length_size_);
        if (grown > kMaxFramePayload) return leave_out(grown);
        bytes = frame_room(grown + prefix);
        size_t out = 0;  // the walk above found every length in place
        (void)for_each_nal(sample, sample_size, nal_length_size_, [&](size_t at, uint32_t length) {
            std::memcpy(bytes + out, kStartCode, kStartCodeSize);
            std::memcpy(bytes + out + kStartCodeSize, sample + at + nal_length_size_, length);
            out += kStartCodeSize + length;
        });
        size = static_cast<uint32_t>(grown);
    }
    // An H.265 key frame needs them only when it starts with a random access picture.
    const bool needs_parameter_sets =
        prefix > 0 && !summary.has_sps && (codec_ != VideoCodec::h265 || summary.irap);
    if (needs_parameter_sets) {
        if (uint64_t{prefix} + size > kMaxFramePayload) return leave_out(uint64_t{prefix} + size);
        std::memmove(bytes + prefix, bytes, size);
        std::memcpy(bytes, parameter_sets_.data(), prefix);
        size += static_cast<uint32_t>(prefix);
    }
    frame.data = bytes;
    frame.size = size;
    return FrameStatus::built;
}

Mp4Parser::FrameStatus Mp4Parser::leave_out(uint64_t frame_size) {
    frames_skipped_ = true;
    left_out_frames_ = 1;
    left_out_size_ = frame_size;
    return FrameStatus::left_out;
}

void Mp4Parser::end_left_out_group() {
    if (left_out_frames_ == 0) return;
    std::string text =
        "Frame of " + std::to_string(left_out_size_) + " bytes does not fit a PS packet. ";
    text += left_out_frames_ == 1 ? "Skipping it.\n"
                                  : "Skipping " + std::to_string(left_out_frames_) +
                                        " frames (it and those up to the next key frame).\n";
    log_input_notice(kiv::kLogError, text);
    left_out_frames_ = 0;
}

uint8_t* Mp4Parser::frame_room(uint64_t size) {
    // A frame is never larger than a packet's payload.
    const uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(size, kMaxFramePayload));
    // Built there, the sample bytes are copied only by the read.
    if (uint8_t* payload = ps_file->NextPayload(room)) return payload;
    if (frame_buffer_.size() < room) frame_buffer_.resize(room);
    if (frame_buffer_.empty()) frame_buffer_.resize(1);  // a valid pointer for an empty frame
    return frame_buffer_.data();
}

}  // namespace rimvault
