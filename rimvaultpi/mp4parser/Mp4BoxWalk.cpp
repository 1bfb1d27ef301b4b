// The converter's walk over the boxes of an MP4 file, collecting the sample tables of its tracks.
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
#include "rimvaultpi/mp4parser/Mp4ParserInternal.h"
#include "rimvaultpi/mp4parser/Mp4Time.h"
#include "rimvaultpi/mp4parser/RecordingFiles.h"
#include "rimvaultpi/psfile/PSFile.h"

namespace rimvault {

namespace {

// Nesting deeper than this is not walked into (the container is skipped whole).
constexpr size_t kMaxBoxDepth = 32;

}  // namespace

using mp4detail::printable_type;

bool Mp4Parser::is_standard_box(const char* type) { return is_skipped_type(type); }

bool Mp4Parser::is_standard_container(const char* type) { return is_container_type(type); }

bool Mp4Parser::is_mp4_format(std::istream& in) {
    in.clear();
    in.seekg(0);
    char bytes[8] = {};
    in.read(bytes, sizeof bytes);
    return in.gcount() == 8 && std::memcmp(bytes + 4, "ftyp", 4) == 0;
}

bool Mp4Parser::is_unsupported_file_format(const std::string& path) const {
    try {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        return in.is_open() && in.good() && !is_mp4_format(in);
    } catch (const std::exception& e) {
        log_error(std::string("Exception occured while checking file format. What : ") + e.what() +
                  ".\n.");
        return false;
    }
}

bool Mp4Parser::received_mandatory_sample_tables(const sample_tables& tables) {
    return !tables.sample_descriptions.empty() && !tables.chunk_offsets.empty() &&
           !tables.time_to_samples.empty() && tables.sample_count() > 0 &&
           !tables.sample_to_chunks.empty();
}

bool Mp4Parser::has_samples(const sample_tables& tables) {
    return received_mandatory_sample_tables(tables) ||
           (!tables.sample_descriptions.empty() && !tables.runs.empty());
}

uint32_t Mp4Parser::convert_array_big_endian(const uint8_t* bytes) { return kiv::Be32(bytes); }

uint64_t Mp4Parser::table_bytes(const sample_tables& t) {
    return t.chunk_offsets.size() * sizeof(uint64_t) + t.sample_sizes.size() * sizeof(uint32_t) +
           t.key_samples.size() * sizeof(uint32_t) +
           t.sample_to_chunks.size() * sizeof(StscBox::SStsc) +
           t.time_to_samples.size() * sizeof(SttsBox::SStts) +
           t.sample_descriptions.size() * sizeof(StsdBox::SStsd) +
           t.edits.size() * sizeof(ElstBox::SElst) +
           t.composition_offsets.size() * sizeof(CttsBox::SCtts) +
           t.runs.size() * sizeof(TrackRun) + t.run_fields.size() * sizeof(uint32_t);
}

bool Mp4Parser::count_table_bytes(uint64_t bytes) {
    kept_table_bytes_ += bytes;
    if (kept_table_bytes_ <= kMaxTableBytes) return true;
    if (!tables_too_large_) {
        log_error("Sample tables of mp4 container exceed " +
                  std::to_string(kMaxTableBytes >> 20) +
                  " MiB. Aborting parsing of mp4 container.\n");
    }
    tables_too_large_ = true;
    return false;
}

void Mp4Parser::keep_track(sample_tables& working) {
    // The first track of each track_ID gets its fragments.
    track_by_id_.emplace(working.track_id, track_tables.size());
    (void)count_table_bytes(table_bytes(working));
    track_tables.push_back(std::move(working));
    working.clear();
}

void Mp4Parser::close_track(sample_tables& working) {
    // A track without samples in the movie box may have them in fragments, which follow it:
    // walk_boxes() drops it at the end if it has none.
    if (received_mandatory_sample_tables(working) || !working.sample_descriptions.empty()) {
        keep_track(working);
    } else {
        log_input_notice(kiv::kLogInfo, "Skipping track without complete sample tables.\n");
    }
    working.clear();
}

void Mp4Parser::walk_boxes(std::istream& in) {
    struct OpenContainer {
        uint64_t end;
        bool trak;
        bool mdia;
    };
    track_tables.clear();
    movie_header_.clear();
    fragment_defaults_.clear();
    track_by_id_.clear();
    kept_table_bytes_ = 0;
    tables_too_large_ = false;
    fragmented_ = false;
    fragments_read_ = 0;
    walk_ended_in_fragment_ = false;
    sample_tables working;

    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff file_size = in.tellg();
    if (!in || file_size <= 0) return;

    std::vector<OpenContainer> open;
    unsigned tracks_open = 0;
    uint64_t pos = 0;
    for (;;) {
        // Leave every container that ends here; a track's tables are complete at its end.
        while (!open.empty() && pos >= open.back().end) {
            if (open.back().trak) {
                close_track(working);
                --tracks_open;
            }
            open.pop_back();
        }
        const uint64_t limit = open.empty() ? static_cast<uint64_t>(file_size) : open.back().end;
        if (limit - pos < 8) {
            if (open.empty()) break;  // end of the file
            pos = limit;              // leftover bytes of a container
            continue;
        }

        // The box header (size, type, perhaps a 64-bit size) and the few payload bytes read
        // here ("meta"'s version and flags, "hdlr"'s handler type) lie in its first 32 bytes,
        // and in the enclosing box.
        in.clear();
        in.seekg(static_cast<std::streamoff>(pos));
        uint8_t head[32];
        in.read(reinterpret_cast<char*>(head),
                static_cast<std::streamsize>(std::min<uint64_t>(sizeof head, limit - pos)));
        kiv::ByteReader header(head, static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        uint32_t size32;
        char type[5] = {};
        if (!header.ReadBe32(size32) || !header.ReadBytes(4, reinterpret_cast<uint8_t*>(type))) {
            break;
        }
        uint64_t size = size32;
        if (size32 == 1) {
            if (!header.ReadBe64(size)) break;
        } else if (size32 == 0) {
            size = limit - pos;  // to the end of the enclosing box (or of the file)
        }
        const uint64_t header_size = header.Position();
        if (size < header_size || size > limit - pos) {
            // Cannot be walked past. A movie fragment cut off here has lost its samples.
            if (Moof == type && size >= header_size) walk_ended_in_fragment_ = true;
            break;
        }
        const uint64_t payload = size - header_size;
        const uint64_t box_end = pos + size;

        if (Moof == type) {
            read_movie_fragment(in, pos, header_size, size);
            pos = box_end;
            continue;
        }
        if (Mvex == type) fragmented_ = true;
        if (is_standard_container(type) || Mvex == type) {
            if (open.size() >= kMaxBoxDepth) {
                pos = box_end;
                continue;
            }
            pos += header_size;
            // "meta" may be a full box: its children then follow 4 bytes of version and flags.
            uint32_t version_flags;
            if (Meta == type && payload >= 12 && header.ReadBe32(version_flags) &&
                version_flags == 0) {
                pos += 4;
            }
            const bool trak = Trak == type;
            if (trak) ++tracks_open;
            open.push_back({box_end, trak, Mdia == type});
            continue;
        }

        if (Hdlr == type && !open.empty() && open.back().mdia) {
            // version and flags, pre_defined, handler_type
            char handler[5] = {};
            if (payload >= 12 && header.Skip(8) &&
                header.ReadBytes(4, reinterpret_cast<uint8_t*>(handler))) {
                working.handler_type = handler;
            }
        } else if ((Tkhd == type && tracks_open > 0) || Trex == type) {
            in.clear();
            in.seekg(static_cast<std::streamoff>(pos + header_size));
            BoxReader reader(in, payload);
            uint32_t track_id = 0;
            FragmentDefaults defaults;
            if (Tkhd == type ? read_track_id(reader, working.track_id)
                             : read_trex(reader, track_id, defaults)) {
                if (Trex == type) fragment_defaults_[track_id] = defaults;
            } else {
                log_input_notice(kiv::kLogInfo,
                                 "Ignoring malformed box : " + printable_type(type) + "\n");
            }
        } else if (Mdhd == type || Elst == type || Ctts == type) {
            // The track's time base, edits and composition offsets: read for the frame times.
            in.clear();
            in.seekg(static_cast<std::streamoff>(pos + header_size));
            (void)read_table_box(type, in, payload, working);
        } else if (is_standard_box(type) || Ftyp == type) {
            // skipped whole
        } else {
            // A table's payload is read from the stream, from just after its header.
            in.clear();
            in.seekg(static_cast<std::streamoff>(pos + header_size));
            if (!read_table_box(type, in, payload, working)) {
                log_input_notice(kiv::kLogInfo,
                                 "Unknown box type : " + printable_type(type) + "\n");
            }
        }
        pos = box_end;
        // Tables outside any track form a record as soon as they are complete.
        if (tracks_open == 0 && received_mandatory_sample_tables(working)) keep_track(working);
        // Tables past any real recording's size: nothing of this file is converted.
        if (tables_too_large_ || kept_table_bytes_ + table_bytes(working) > kMaxTableBytes) {
            (void)count_table_bytes(table_bytes(working));
            track_tables.clear();
            return;
        }
    }
    // A walk that ended inside a track (a file cut short) keeps the track if it is complete.
    if (received_mandatory_sample_tables(working)) keep_track(working);
    // Tracks kept for fragments that never came.
    const auto without_samples = [this](const sample_tables& track) {
        if (has_samples(track)) return false;
        log_input_notice(kiv::kLogInfo, "Skipping track without complete sample tables.\n");
        return true;
    };
    track_tables.erase(std::remove_if(track_tables.begin(), track_tables.end(), without_samples),
                       track_tables.end());
}

bool Mp4Parser::read_table_box(const char* type, std::istream& in, uint64_t payload,
                               sample_tables& tables) {
    const int64_t length = static_cast<int64_t>(payload);
    auto check = [&](const Box& box) {
        if (!box.valid()) {
            log_input_notice(kiv::kLogInfo,
                             "Ignoring malformed box : " + printable_type(type) + "\n");
        }
    };
    if (Mvhd == type) {
        MvhdBox box;
        box.process_data(in, length);
        box.video_characteristics(tables.video_characteristics);
        movie_header_ = tables.video_characteristics;
        check(box);
    } else if (Mdhd == type) {
        MdhdBox box;
        box.process_data(in, length);
        tables.media_timescale = box.timescale();
        check(box);
    } else if (Elst == type) {
        ElstBox box;
        box.process_data(in, length);
        box.edits(tables.edits);
        check(box);
    } else if (Ctts == type) {
        CttsBox box;
        box.process_data(in, length);
        box.composition_offsets(tables.composition_offsets);
        check(box);
    } else if (Stts == type) {
        SttsBox box;
        box.process_data(in, length);
        box.time_to_samples(tables.time_to_samples);
        check(box);
    } else if (Stsc == type) {
        StscBox box;
        box.process_data(in, length);
        box.sample_to_chunks(tables.sample_to_chunks);
        check(box);
    } else if (Stsz == type || Stz2 == type) {
        std::unique_ptr<StszBox> box =
            Stsz == type ? std::make_unique<StszBox>() : std::make_unique<Stz2Box>();
        box->process_data(in, length);
        box->sample_size(tables.sample_sizes);
        tables.constant_sample_size = box->constant_sample_size();
        tables.constant_sample_count = box->constant_sample_count();
        check(*box);
    } else if (Stco == type || Co64 == type) {
        std::unique_ptr<StcoBox> box =
            Stco == type ? std::make_unique<StcoBox>() : std::make_unique<Co64Box>();
        box->process_data(in, length);
        box->chunk_offset(tables.chunk_offsets);
        check(*box);
    } else if (Stss == type) {
        StssBox box;
        box.process_data(in, length);
        box.key_samples(tables.key_samples);
        check(box);
    } else if (Stsd == type) {
        StsdBox box;
        box.process_data(in, length);
        box.sample_decription(tables.sample_descriptions);
        check(box);
    } else {
        return false;
    }
    return true;
}

}  // namespace rimvault
