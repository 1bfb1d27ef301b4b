// CPSFile: the index file. Its header and channel records, entries (read and written in place),
// the channel records and clips kept up to date in memory for every packet, and the clip records.
#include <cstdio>
#include <cstring>

#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSFileInternal.h"
#include "rimvaultpi/psfile/PSLayout.h"

using namespace psbytes;
using namespace pslayout;
using namespace psfile_detail;

namespace {

// Moves an index stream to `position`; a stream that is there already is not seeked.
int32_t SeekStream(FILE* index, int64_t position) {
    std::clearerr(index);
    if (ftello(index) == position) return PSFILE_OK;
    return fseeko(index, static_cast<off_t>(position), SEEK_SET) == 0 ? PSFILE_OK : PSFILE_ESEEK;
}

// Writes `length` bytes at `position` of the index and flushes them: every write to the index
// goes through here. A writer's bytes go to their place in the file with one system call and
// the stream's position stays as it is (seeking a read-write stream reads back up to a block of
// the index each time); the stream is flushed first, so that it holds nothing older than the
// file. A stream without a descriptor seeks and writes.
int32_t WriteIndexAt(FILE* index, bool writing, int64_t position, const void* bytes,
                     size_t length) {
    const int fd = writing ? fileno(index) : -1;
    if (fd >= 0) {
        if (std::fflush(index) != 0) return PSFILE_EWRITE;
        return WriteAt(fd, bytes, length, position) ? PSFILE_OK : PSFILE_EWRITE;
    }
    const int32_t rc = SeekStream(index, position);
    if (rc != PSFILE_OK) return rc;
    if (std::fwrite(bytes, 1, length, index) != length || std::fflush(index) != 0) {
        return PSFILE_EWRITE;
    }
    return PSFILE_OK;
}

}  // namespace

int32_t CPSFile::Header() {
    if (!writing_ || index_ == nullptr) return PSFILE_EINVAL;
    int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    // The header and the channel records in one write.
    uint8_t head[PSFILE_ENTRIES_START];
    static_assert(sizeof(w_.indexHeader) + sizeof(w_.channelRecords) == sizeof(head),
                  "the channel records follow the header");
    std::memcpy(head, w_.indexHeader, sizeof(w_.indexHeader));
    std::memcpy(head + sizeof(w_.indexHeader), w_.channelRecords, sizeof(w_.channelRecords));
    return WriteIndexAt(index_, writing_, indexBase_, head, sizeof(head));
}

// Counts entry `number` into its slot's channel record and the header's totals, as the writer
// does for every packet (also used to rebuild an unfinished index and for scanned media).
void CPSFile::AddToRecords(const _PSFILE_ENTRY& e, uint32_t number) {
    const uint32_t slot = Get(e.bytes, kEntSlot);
    auto& rec = w_.channelRecords[slot];
    const uint16_t date = Get(e.bytes, kEntDate);
    const uint32_t time = Get(e.bytes, kEntTime);
    const uint8_t flags = Get(e.bytes, kEntType) & 0xE0;
    const uint32_t count = Get(rec, kRecCount);
    if (count == 0) {
        Put(rec, kRecFirst, number);
        Put(rec, kRecFirstDate, date);
        Put(rec, kRecFirstTime, time);
        Put(rec, kRecFlags, flags);
    }
    Put(rec, kRecCount, count + 1);
    Put(rec, kRecFlags, Get(rec, kRecFlags) | flags);
    Put(rec, kRecLast, number);
    Put(rec, kRecLastDate, date);
    Put(rec, kRecLastTime, time);
    w_.lastEntries[slot] = e;

    auto& h = w_.indexHeader;
    if (number == 0) {
        Put(h, kHdrFirstDate, date);
        Put(h, kHdrFirstTime, time);
    }
    Put(h, kHdrLastDate, date);
    Put(h, kHdrLastTime, time);
    Put(h, kHdrEntryCount, number + 1);
}

void CPSFile::UpdateClip(const _PSFILE_ENTRY& e) {
    const uint32_t slot = Get(e.bytes, kEntSlot);
    if (slot >= PSFILE_SLOTS) return;
    auto& clip = w_.openClips[slot];
    const uint8_t flags = Get(e.bytes, kEntType) & 0xE0;
    const uint16_t date = Get(e.bytes, kEntDate);
    const uint32_t time = Get(e.bytes, kEntTime);
    bool open = Get(clip, kClipFirstDate) != 0;
    if (open && (flags != Get(clip, kClipFlags) || date != Get(clip, kClipLastDate) ||
                 time - Get(clip, kClipLastTime) >= 1001)) {
        clips_.insert(clips_.end(), clip, clip + PSFILE_CLIP_RECORD_SIZE);
        std::memset(clip, 0, PSFILE_CLIP_RECORD_SIZE);
        open = false;
    }
    Put(clip, kClipLastDate, date);
    Put(clip, kClipLastTime, time);
    Put(clip, kClipFlags, Get(clip, kClipFlags) | flags);
    if (!open) {
        Put(clip, kClipFirstDate, date);
        Put(clip, kClipFirstTime, time);
        Put(clip, kClipSlot, static_cast<uint8_t>(slot));
    }
}

void CPSFile::CloseClips() {
    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) {
        auto& clip = w_.openClips[s];
        if (Get(clip, kClipFirstDate) != 0) {
            clips_.insert(clips_.end(), clip, clip + PSFILE_CLIP_RECORD_SIZE);
        }
        std::memset(clip, 0, PSFILE_CLIP_RECORD_SIZE);
    }
}

int32_t CPSFile::WriteTrailer() {
    int32_t rc = Flush();
    if (index_ == nullptr || !writing_) return rc;
    CloseClips();
    const size_t clips = clips_.size() / PSFILE_CLIP_RECORD_SIZE;
    if (clips != 0) {
        Put(w_.indexHeader, kHdrClipCount, static_cast<uint32_t>(clips));
        const int32_t written = WriteIndexAt(index_, writing_, EntryPosition(EntryCount()),
                                             clips_.data(), clips_.size());
        if (rc == PSFILE_OK) rc = written;
    }
    const int32_t header = Header();
    return rc != PSFILE_OK ? rc : header;
}

int32_t CPSFile::SeekIndex(int64_t position) {
    return index_ == nullptr ? PSFILE_EINVAL : SeekStream(index_, position);
}

int32_t CPSFile::Seek(uint32_t entry, uint32_t clip) {
    const int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    return SeekIndex(indexBase_ + EntryOffset(entry) + int64_t{clip} * PSFILE_CLIP_RECORD_SIZE);
}

int32_t CPSFile::Entry(uint32_t number, _PSFILE_ENTRY& entry, bool write) {
    int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    if (write) return WriteEntries(number, &entry, 1);
    if (index_ == nullptr) {
        if (!scanned_ || number >= entries_.size()) return PSFILE_EINVAL;
        entry = entries_[number];
        return PSFILE_OK;
    }
    const int fd = writing_ ? fileno(index_) : -1;
    if (fd >= 0) {
        // Reading back while writing: straight from the file, like the writes below (the
        // stream is flushed first, so that it holds nothing older than the file).
        if (std::fflush(index_) != 0) return PSFILE_EWRITE;
        return ReadAt(fd, entry.bytes, sizeof(entry.bytes), EntryPosition(number)) ? PSFILE_OK
                                                                                   : PSFILE_EREAD;
    }
    rc = Seek(number, 0);
    if (rc != PSFILE_OK) return rc;
    return std::fread(entry.bytes, sizeof(entry.bytes), 1, index_) == 1 ? PSFILE_OK : PSFILE_EREAD;
}

int32_t CPSFile::WriteEntries(uint32_t first, const _PSFILE_ENTRY* entries, uint32_t count) {
    if (index_ == nullptr) return PSFILE_EINVAL;
    if (held_.open) {
        HoldEntries(first, entries, count);
        return PSFILE_OK;
    }
    return WriteIndexAt(index_, writing_, EntryPosition(first), entries,
                        size_t{count} * sizeof(_PSFILE_ENTRY));
}

int64_t CPSFile::EntryPosition(uint32_t number) const { return indexBase_ + EntryOffset(number); }

int32_t CPSFile::LoadEntry(uint32_t number, _PSFILE_ENTRY& entry) {
    if (scanned_) {
        if (number >= entries_.size()) return PSFILE_EINVAL;
        entry = entries_[number];
        return PSFILE_OK;
    }
    return Entry(number, entry, false);
}

int32_t CPSFile::Clip(uint32_t number, PSClip& out) {
    const auto& h = w_.indexHeader;
    if (Get(h, kHdrClipSize) != PSFILE_CLIP_RECORD_SIZE) return PSFILE_EINVAL;
    const uint32_t stored = Get(h, kHdrClipCount);
    uint8_t c[PSFILE_CLIP_RECORD_SIZE];
    if (number < stored) {
        if (index_ == nullptr) return PSFILE_EINVAL;
        int32_t rc = Seek(EntryCount(), number);
        if (rc != PSFILE_OK) return rc;
        if (std::fread(c, sizeof(c), 1, index_) != 1) return PSFILE_EREAD;
        if (Get(c, kClipSlot) >= PSFILE_SLOTS || Get(c, kClipZero) != 0) return PSFILE_EINVAL;
    } else {
        const uint64_t i = number - stored;
        if (i >= clips_.size() / PSFILE_CLIP_RECORD_SIZE) return PSFILE_EINVAL;
        std::memcpy(c, clips_.data() + i * PSFILE_CLIP_RECORD_SIZE, sizeof(c));
    }
    out.slot = Get(c, kClipSlot);
    out.flags = Get(c, kClipFlags);
    FillTm(Get(c, kClipFirstDate), Get(c, kClipFirstTime), out.start);
    FillTm(Get(c, kClipLastDate), Get(c, kClipLastTime), out.end);
    return PSFILE_OK;
}
