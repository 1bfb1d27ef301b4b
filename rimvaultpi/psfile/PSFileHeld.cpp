// CPSFile: packets held back in memory and written about 1 MiB at a time (HoldBackPackets), and
// taking packets whose write failed back out of both files.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSFileInternal.h"
#include "rimvaultpi/psfile/PSLayout.h"

using namespace pslayout;
using namespace psfile_detail;

namespace {

// Packets held back (HoldBackPackets) are written once they fill this much.
constexpr size_t kHeldMediaBytes = size_t{1} << 20;

// Makes room for `extra` more elements, growing the capacity geometrically.
template <typename T>
void Reserve(std::vector<T>& v, size_t extra) {
    if (v.capacity() - v.size() < extra) v.reserve(std::max(2 * v.capacity(), v.size() + extra));
}

}  // namespace

void CPSFile::TakeBack(const WriteState& before, size_t clipBytes, uint32_t firstEntry,
                       uint32_t count, int64_t mediaEnd) {
    w_ = before;
    clips_.resize(clipBytes);
    const std::vector<_PSFILE_ENTRY> blanks(count);
    if (count != 0) (void)WriteEntries(firstEntry, blanks.data(), count);
    // The last entry of each slot ends its chain again, on disk too.
    for (uint32_t slot = 0; slot < PSFILE_SLOTS; ++slot) {
        const auto& rec = w_.channelRecords[slot];
        if (Get(rec, kRecCount) != 0) {
            (void)WriteEntries(Get(rec, kRecLast), &w_.lastEntries[slot], 1);
        }
    }
    if (::ftruncate(mediaFd_, mediaEnd) == 0) (void)::lseek(mediaFd_, mediaEnd, SEEK_SET);
    reservedEnd_ = 0;  // truncating also released the space reserved past the end
}

void CPSFile::HoldBackPackets() {
    if (writing_) held_.enabled = true;
}

int32_t CPSFile::HoldPacket(uint8_t* header, uint32_t headerLen, const uint8_t* body,
                            uint32_t bodyLen, uint32_t padding, uint32_t length) {
    HeldPackets& h = held_;
    if (!h.open) {
        const off_t end = ::lseek(mediaFd_, 0, SEEK_END);
        if (end < 0) return PSFILE_ESEEK;
        h.mediaStart = end;
        h.firstEntry = EntryCount();
        h.before = w_;
        h.clipBytes = clips_.size();
        h.mediaSize = 0;
        h.entries.clear();
        h.relinked.clear();
        h.relinked.reserve(PSFILE_SLOTS);  // at most one entry of each slot
        h.open = true;
    }
    // Room first, so that nothing below can fail half-way for want of memory. A body built in
    // the room NextPayload handed out moves with the bytes if the room has to grow.
    const uintptr_t base = reinterpret_cast<uintptr_t>(h.media.get());
    const uintptr_t at = reinterpret_cast<uintptr_t>(body);
    const bool held = h.media != nullptr && at >= base && at - base < h.mediaCapacity;
    GrowHeldMedia(length, held ? std::max<size_t>(h.mediaSize, at - base + bodyLen) : h.mediaSize);
    if (held) body = h.media.get() + (at - base);
    Reserve(h.entries, 1);
    const int64_t end = h.mediaStart + static_cast<int64_t>(h.mediaSize);
    // The entry goes to the held ones; a refused packet leaves the batch as it was.
    const int32_t rc = IndexPacket(header, length, end);
    if (rc != PSFILE_OK) return rc;
    ReserveMedia(end, length);
    // The body first: one built in place sits right after a 32-byte header.
    uint8_t* const packet = h.media.get() + h.mediaSize;
    if (body != packet + headerLen && bodyLen != 0) std::memmove(packet + headerLen, body, bodyLen);
    std::memcpy(packet, header, headerLen);
    std::memset(packet + headerLen + bodyLen, 0, padding);
    h.mediaSize += length;
    return h.mediaSize >= kHeldMediaBytes ? Flush() : PSFILE_OK;
}

void CPSFile::GrowHeldMedia(size_t extra, size_t keep) {
    HeldPackets& h = held_;
    if (h.mediaCapacity - h.mediaSize >= extra) return;
    const size_t capacity = std::max({2 * h.mediaCapacity, h.mediaSize + extra, kHeldMediaBytes});
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (keep != 0) std::memcpy(grown.get(), h.media.get(), keep);
    h.media = std::move(grown);
    h.mediaCapacity = capacity;
}

uint8_t* CPSFile::NextPayload(uint32_t size) {
    if (!held_.enabled || uint64_t{size} + 64 >= PSFILE_MAX_PACKET) return nullptr;
    GrowHeldMedia(kPacketHeaderSize + size + kPacketAlign - 1, held_.mediaSize);
    return held_.media.get() + held_.mediaSize + kPacketHeaderSize;
}

void CPSFile::HoldEntries(uint32_t first, const _PSFILE_ENTRY* entries, uint32_t count) {
    HeldPackets& h = held_;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = first + i;
        if (number >= h.firstEntry) {
            const size_t at = number - h.firstEntry;
            if (at >= h.entries.size()) h.entries.resize(at + 1);
            h.entries[at] = entries[i];
            continue;
        }
        auto it = std::find_if(h.relinked.begin(), h.relinked.end(),
                               [number](const auto& r) { return r.first == number; });
        if (it != h.relinked.end()) {
            it->second = entries[i];
        } else {
            h.relinked.emplace_back(number, entries[i]);
        }
    }
}

int32_t CPSFile::Flush() {
    HeldPackets& h = held_;
    if (!h.open) return PSFILE_OK;
    h.open = false;  // from here on entries go to the file
    const uint32_t count = static_cast<uint32_t>(h.entries.size());
    bool written = WriteAt(mediaFd_, h.media.get(), h.mediaSize, h.mediaStart);
    // A recording of our own is made durable at its end (Finish): starting the write-back of
    // each batch now lets the disk work while the next batch is built, so that the final sync
    // waits for little more than the last batch.
    if (written && reserveMedia_) {
        (void)::sync_file_range(mediaFd_, static_cast<off_t>(h.mediaStart),
                                static_cast<off_t>(h.mediaSize), SYNC_FILE_RANGE_WRITE);
    }
    for (const auto& r : h.relinked) {
        written = written && WriteEntries(r.first, &r.second, 1) == PSFILE_OK;
    }
    written =
        written && (count == 0 || WriteEntries(h.firstEntry, h.entries.data(), count) == PSFILE_OK);
    // Every held packet goes back out of both files, as a single packet does.
    if (!written) TakeBack(h.before, h.clipBytes, h.firstEntry, count, h.mediaStart);
    h.mediaSize = 0;
    h.entries.clear();
    h.relinked.clear();
    return written ? PSFILE_OK : PSFILE_EWRITE;
}
