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
    if (!m_writing || m_index == nullptr) return PSFILE_EINVAL;
    int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    // The header and the channel records in one write.
    uint8_t head[PSFILE_ENTRIES_START];
    static_assert(sizeof(m_w.indexHeader) + sizeof(m_w.channelRecords) == sizeof(head),
                  "the channel records follow the header");
    std::memcpy(head, m_w.indexHeader, sizeof(m_w.indexHeader));
    std::memcpy(head + sizeof(m_w.indexHeader), m_w.channelRecords, sizeof(m_w.channelRecords));
    return WriteIndexAt(m_index, m_writing, m_indexBase, head, sizeof(head));
}

// Counts entry `number` into its slot's channel record and the header's totals, as the writer
// does for every packet (also used to rebuild an unfinished index and for scanned media).
void CPSFile::AddToRecords(const _PSFILE_ENTRY& e, uint32_t number) {
    const uint32_t slot = Get(e.bytes, kEntSlot);
    uint8_t* rec = m_w.channelRecords[slot];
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
    m_w.lastEntries[slot] = e;

    uint8_t* h = m_w.indexHeader;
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
    uint8_t* clip = m_w.openClips[slot];
    const uint8_t flags = Get(e.bytes, kEntType) & 0xE0;
    const uint16_t date = Get(e.bytes, kEntDate);
    const uint32_t time = Get(e.bytes, kEntTime);
    bool open = Get(clip, kClipFirstDate) != 0;
    if (open && (flags != Get(clip, kClipFlags) || date != Get(clip, kClipLastDate) ||
                 time - Get(clip, kClipLastTime) >= 1001)) {
        m_clips.insert(m_clips.end(), clip, clip + PSFILE_CLIP_RECORD_SIZE);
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
        uint8_t* clip = m_w.openClips[s];
        if (Get(clip, kClipFirstDate) != 0) {
            m_clips.insert(m_clips.end(), clip, clip + PSFILE_CLIP_RECORD_SIZE);
        }
        std::memset(clip, 0, PSFILE_CLIP_RECORD_SIZE);
    }
}

int32_t CPSFile::WriteTrailer() {
    int32_t rc = Flush();
    if (m_index == nullptr || !m_writing) return rc;
    CloseClips();
    const size_t clips = m_clips.size() / PSFILE_CLIP_RECORD_SIZE;
    if (clips != 0) {
        Put(m_w.indexHeader, kHdrClipCount, static_cast<uint32_t>(clips));
        const int32_t written = WriteIndexAt(m_index, m_writing, EntryPosition(EntryCount()),
                                             m_clips.data(), m_clips.size());
        if (rc == PSFILE_OK) rc = written;
    }
    const int32_t header = Header();
    return rc != PSFILE_OK ? rc : header;
}

int32_t CPSFile::SeekIndex(int64_t position) {
    return m_index == nullptr ? PSFILE_EINVAL : SeekStream(m_index, position);
}

int32_t CPSFile::Seek(uint32_t entry, uint32_t clip) {
    const int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    return SeekIndex(m_indexBase + EntryOffset(entry) + int64_t{clip} * PSFILE_CLIP_RECORD_SIZE);
}

int32_t CPSFile::Entry(uint32_t number, _PSFILE_ENTRY& entry, bool write) {
    int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    if (write) return WriteEntries(number, &entry, 1);
    if (m_index == nullptr) {
        if (!m_scanned || number >= m_entries.size()) return PSFILE_EINVAL;
        entry = m_entries[number];
        return PSFILE_OK;
    }
    const int fd = m_writing ? fileno(m_index) : -1;
    if (fd >= 0) {
        // Reading back while writing: straight from the file, like the writes below (the
        // stream is flushed first, so that it holds nothing older than the file).
        if (std::fflush(m_index) != 0) return PSFILE_EWRITE;
        return ReadAt(fd, entry.bytes, sizeof(entry.bytes), EntryPosition(number)) ? PSFILE_OK
                                                                                   : PSFILE_EREAD;
    }
    rc = Seek(number, 0);
    if (rc != PSFILE_OK) return rc;
    return std::fread(entry.bytes, sizeof(entry.bytes), 1, m_index) == 1 ? PSFILE_OK : PSFILE_EREAD;
}

int32_t CPSFile::WriteEntries(uint32_t first, const _PSFILE_ENTRY* entries, uint32_t count) {
    if (m_index == nullptr) return PSFILE_EINVAL;
    if (m_held.open) {
        HoldEntries(first, entries, count);
        return PSFILE_OK;
    }
    return WriteIndexAt(m_index, m_writing, EntryPosition(first), entries,
                        size_t{count} * sizeof(_PSFILE_ENTRY));
}

int64_t CPSFile::EntryPosition(uint32_t number) const { return m_indexBase + EntryOffset(number); }

int32_t CPSFile::LoadEntry(uint32_t number, _PSFILE_ENTRY& entry) {
    if (m_scanned) {
        if (number >= m_entries.size()) return PSFILE_EINVAL;
        entry = m_entries[number];
        return PSFILE_OK;
    }
    return Entry(number, entry, false);
}

int32_t CPSFile::Clip(uint32_t number, PSClip& out) {
    const uint8_t* h = m_w.indexHeader;
    if (Get(h, kHdrClipSize) != PSFILE_CLIP_RECORD_SIZE) return PSFILE_EINVAL;
    const uint32_t stored = Get(h, kHdrClipCount);
    uint8_t c[PSFILE_CLIP_RECORD_SIZE];
    if (number < stored) {
        if (m_index == nullptr) return PSFILE_EINVAL;
        int32_t rc = Seek(EntryCount(), number);
        if (rc != PSFILE_OK) return rc;
        if (std::fread(c, sizeof(c), 1, m_index) != 1) return PSFILE_EREAD;
        if (Get(c, kClipSlot) >= PSFILE_SLOTS || Le16(c + 2) != 0) return PSFILE_EINVAL;
    } else {
        const uint64_t i = number - stored;
        if (i >= m_clips.size() / PSFILE_CLIP_RECORD_SIZE) return PSFILE_EINVAL;
        std::memcpy(c, m_clips.data() + i * PSFILE_CLIP_RECORD_SIZE, sizeof(c));
    }
    out.slot = Get(c, kClipSlot);
    out.flags = Get(c, kClipFlags);
    FillTm(Get(c, kClipFirstDate), Get(c, kClipFirstTime), out.start);
    FillTm(Get(c, kClipLastDate), Get(c, kClipLastTime), out.end);
    return PSFILE_OK;
}
