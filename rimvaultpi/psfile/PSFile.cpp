#include "rimvaultpi/psfile/PSFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "rimvaultpi/common/CivilDate.h"
#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFileInternal.h"
#include "rimvaultpi/psfile/PSLayout.h"

static_assert(sizeof(_PSFILE_ENTRY) == PSFILE_ENTRY_SIZE, "entries are written as arrays");

using namespace psbytes;
using namespace pslayout;
using namespace psfile_detail;

namespace {

// Media space reserved ahead of the packets (see ReserveMedia).
constexpr int64_t kMediaReserveStep = int64_t{8} << 20;
// Packed date and time of day of a UTC calendar time; the milliseconds come from `msPart`.
void DateFromSeconds(int64_t seconds, uint32_t msPart, uint16_t& date, uint32_t& msOfDay) {
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const kiv::CivilDate c = kiv::CivilFromDays(days);
    date = static_cast<uint16_t>((c.year - 2000) * 512 + c.month * 32 + c.day);
    msOfDay = static_cast<uint32_t>(rem) * 1000 + msPart % 1000;
}

// Writes every byte of the vectors at the descriptor's position; returns the bytes written.
uint64_t WriteAll(int fd, struct iovec* iov, int count) {
    uint64_t total = 0;
    while (count > 0) {
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return total;
}

}  // namespace

CPSFile::CPSFile() : m_mediaFd(-1), m_index(nullptr) { Reset(); }

CPSFile::~CPSFile() { Close(); }

void CPSFile::Reset() {
    m_mediaFd = -1;
    m_index = nullptr;
    m_writing = false;
    m_indexBase = 0;
    m_dataStart = 0;
    m_reserveMedia = false;
    m_reserved = false;
    m_reservedEnd = 0;
    std::memset(&m_w, 0, sizeof(m_w));
    m_w.prevLength = 0xFFFFFFFF;
    m_held = HeldPackets();
    std::memset(m_packHeader, 0, sizeof(m_packHeader));
    std::memset(m_streamMap, 0, sizeof(m_streamMap));
    m_streamMapLen = 0;
    std::memset(m_streamIds, 0, sizeof(m_streamIds));
    m_clips.clear();
    std::memset(m_title, 0, sizeof(m_title));
    std::memset(m_names, 0, sizeof(m_names));
    std::memset(m_cursors, 0, sizeof(m_cursors));
    std::memset(&m_merge, 0, sizeof(m_merge));
    m_scanned = false;
    std::vector<_PSFILE_ENTRY>().swap(m_entries);
    for (auto& list : m_slotEntries) std::vector<uint32_t>().swap(list);
}

int32_t CPSFile::Fail(int32_t code) {
    Close();
    return code;
}

uint32_t CPSFile::EntryCount() const { return Get(m_w.indexHeader, kHdrEntryCount); }

// ---------------------------------------------------------------------------------------------
// Writing

int32_t CPSFile::Open(const char* path, const _PSFILE_HEADER& header, uint32_t count,
                      const _PSFILE_CHANNEL* channels) {
    Close();
    // The index path is the media path plus "i"; refuse paths whose index name would not fit
    // instead of writing the index under a cut-off name.
    if (path == nullptr || std::strlen(path) + 1 > kMaxPathLen) return PSFILE_EINVAL;
    const std::string indexPath = std::string(path) + "i";
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return PSFILE_EOPEN;
    // A recording that could not be started is not left behind half made: whoever retries
    // takes a new name, so such files would stay among the recordings for good.
    FILE* index = std::fopen(indexPath.c_str(), "w+be");
    if (index == nullptr) {
        ::close(fd);
        ::unlink(path);
        return PSFILE_EOPEN;
    }
    m_mediaFd = fd;
    m_index = index;
    m_writing = true;
    m_reserveMedia = true;  // a file of our own: space may be reserved ahead (see ReserveMedia)
    const int32_t rc = OpenWrite(header, count, channels);
    if (rc != PSFILE_OK && m_mediaFd < 0) {  // a failed write closed both files
        ::unlink(path);
        ::unlink(indexPath.c_str());
    }
    return rc;
}

int32_t CPSFile::Open(int mediaFd, FILE* index, const _PSFILE_HEADER& header, uint32_t count,
                      const _PSFILE_CHANNEL* channels) {
    Close();
    if (mediaFd < 0 || index == nullptr) return PSFILE_EOPEN;
    m_mediaFd = mediaFd;
    m_index = index;
    m_writing = true;
    return OpenWrite(header, count, channels);
}

int32_t CPSFile::OpenWrite(const _PSFILE_HEADER& header, uint32_t count,
                           const _PSFILE_CHANNEL* channels) {
    if (!m_writing || m_mediaFd < 0 || m_index == nullptr) return PSFILE_EINVAL;
    if (count != PSFILE_SLOTS || channels == nullptr) return PSFILE_EINVAL;

    std::memset(&m_w, 0, sizeof(m_w));
    m_w.prevLength = 0xFFFFFFFF;
    uint8_t* h = m_w.indexHeader;
    Put(h, kHdrFormat, 1);
    Put(h, kHdrHeaderSize, PSFILE_INDEX_HEADER_SIZE);
    Put(h, kHdrChannelSize, PSFILE_CHANNEL_RECORD_SIZE);
    Put(h, kHdrEntrySize, PSFILE_ENTRY_SIZE);
    Put(h, kHdrChannelCount, PSFILE_SLOTS);
    Put(h, kHdrClipSize, PSFILE_CLIP_RECORD_SIZE);
    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) {
        Put(m_w.channelRecords[s], kRecCodec, channels[s].codec);
        Put(m_w.channelRecords[s], kRecAttr, channels[s].attr);
    }
    m_indexBase = 0;

    int32_t rc = Header();
    if (rc != PSFILE_OK) return Fail(rc);

    std::memcpy(m_packHeader, kPackHeader, sizeof(kPackHeader));
    if (WriteMedia(m_packHeader, sizeof(m_packHeader)) != sizeof(m_packHeader)) {
        return Fail(PSFILE_EWRITE);
    }
    BuildStreamMap(header, channels);
    if (header.extFlag != 0) return PSFILE_EINVAL;  // files stay open; the caller closes
    if (WriteMedia(m_streamMap, sizeof(m_streamMap)) != sizeof(m_streamMap)) {
        return Fail(PSFILE_EWRITE);
    }
    off_t start = ::lseek(m_mediaFd, 0, SEEK_CUR);
    if (start < 0) return Fail(PSFILE_ESEEK);
    m_dataStart = start;

    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) m_streamIds[s] = channels[s].streamId;
    m_clips.clear();
    return PSFILE_OK;
}

void CPSFile::BuildStreamMap(const _PSFILE_HEADER& header, const _PSFILE_CHANNEL* channels) {
    uint8_t* m = m_streamMap;
    std::memset(m, 0, sizeof(m_streamMap));
    m[2] = 0x01;
    m[kMapStreamId] = 0xBC;
    PutBe16(m + kMapLength, PSFILE_STREAM_MAP_SIZE - 6);  // 1956
    m[6] = 0xE2;
    m[7] = 0xFF;
    PutBe16(m + kMapInfoLength, 94);
    std::memset(m + 10, 0xFF, 8);
    m[kMapPacketAttr] = header.packetAttr;
    m[kMapPacketAttr + 1] = header.infoByte1;
    m[kMapPacketAttr + 2] = header.infoByte2;
    m[kMapPacketAttr + 3] = header.infoByte3;
    PutLe32(m + kMapInfoWords, header.infoWord0);
    PutLe32(m + kMapInfoWords + 4, header.infoWord1);
    PutLe32(m + kMapInfoWords + 8, header.infoWord2);
    PutLe32(m + kMapInfoWords + 12, header.infoWord3);
    if (header.title != nullptr)
        std::memcpy(m + kMapTitle, header.title, strnlen(header.title, kMapTextSize));
    m[kMapMarker] = 0x02;
    m[kMapExtFlag] = header.extFlag;
    PutBe16(m + kMapEntriesLength, PSFILE_SLOTS * kMapEntrySize);  // 1856
    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) {
        const _PSFILE_CHANNEL& c = channels[s];
        uint8_t* e = m + kMapEntries + s * kMapEntrySize;
        e[kMapEntType] = c.streamType;
        e[kMapEntId] = c.streamId;
        PutBe16(e + kMapEntLength, kMapEntrySize - 4);  // 54
        if ((c.streamId & 0x30) != 0) {
            e[kMapEntWidth] = c.widthDiv16;
            e[kMapEntWidth + 1] = c.heightDiv16;
            e[kMapEntSampleRate] = 0xFF;
            e[kMapEntSampleRate + 1] = 0xFF;
        } else {
            PutBe16(e + kMapEntWidth, c.audioParam);
            e[kMapEntSampleRate] = static_cast<uint8_t>(c.sampleRate >> 8);
            e[kMapEntSampleRate + 1] =
                static_cast<uint8_t>((c.sampleRate & 0xFF) | (c.audioFlag != 0 ? 0x08 : 0));
        }
        e[kMapEntInfo6] = c.info6;
        e[kMapEntInfo6 + 1] = c.info7;
        PutLe32(e + kMapEntInfoWords, c.infoWord0);
        PutLe32(e + kMapEntInfoWords + 4, c.infoWord1);
        PutLe32(e + kMapEntInfoWords + 8, c.infoWord2);
        PutLe32(e + kMapEntInfoWords + 12, c.infoWord3);
        if (c.name != nullptr) std::memcpy(e + kMapEntName, c.name, strnlen(c.name, kMapTextSize));
    }
    m_streamMapLen = PSFILE_STREAM_MAP_SIZE;
    MakeMapTexts();
}

void CPSFile::MakeMapTexts() {
    std::memset(m_title, 0, sizeof(m_title));
    if (m_streamMapLen >= kMapTitle + kMapTextSize) CopyText(m_title, m_streamMap + kMapTitle);
}

int64_t CPSFile::WriteMedia(const void* bytes, uint64_t length) {
    if (m_mediaFd < 0 || Flush() != PSFILE_OK) return 0;
    struct iovec iov = {const_cast<void*>(bytes), static_cast<size_t>(length)};
    return static_cast<int64_t>(WriteAll(m_mediaFd, &iov, 1));
}

int32_t CPSFile::Write(const _PSFILE_PACKET& p) {
    if (p.channel >= PSFILE_SLOTS) return PSFILE_EINVAL;

    if (p.data != nullptr && p.size != 0) {
        // Copy of a stored packet: it takes this recording's stream id, codec and attribute.
        if (p.size < kPacketHeaderSize) return PSFILE_EINVAL;
        uint8_t h[kPacketHeaderSize];
        std::memcpy(h, p.data, sizeof(h));
        const uint8_t* rec = m_w.channelRecords[p.channel];
        h[kPktStreamId] = m_streamIds[p.channel];
        h[kPktType] |= p.flags & 0xE0;
        h[kPktCodec] =
            static_cast<uint8_t>((Get(rec, kRecCodec) & 0x0F) | 0xC0 | (Get(rec, kRecAttr) << 4));
        const uint32_t padding = (h[kPktPadding] & 0xE0) == 0xC0 ? (h[kPktPadding] & 0x1F) : 0;
        const uint64_t length = uint64_t{p.size} + padding;
        if (length >= PSFILE_MAX_PACKET) return PSFILE_EINVAL;
        return WritePacket(h, sizeof(h), p.data + kPacketHeaderSize, p.size - kPacketHeaderSize,
                           padding, static_cast<uint32_t>(length));
    }

    if (p.tagBytes != 0 && p.tags == nullptr) return PSFILE_EINVAL;
    if (p.payloadSize != 0 && p.payload == nullptr) return PSFILE_EINVAL;
    const uint64_t tagArea = uint64_t{4} * p.tagBytes / 3;
    if (11 + tagArea > 127) return PSFILE_EINVAL;
    const uint32_t a = static_cast<uint32_t>(tagArea);
    const uint32_t items = p.tagBytes / 3;
    const uint32_t ms =
        static_cast<uint32_t>(p.hour) * 3600000u + static_cast<uint32_t>(p.minute) * 60000u +
        static_cast<uint32_t>(p.second) * 1000u + static_cast<uint32_t>(p.millisecond);
    const uint64_t dts = uint64_t{ms} * 90;
    const uint64_t pts = (uint64_t{ms} + p.ptsOffsetMs) * 90;
    const uint32_t padding =
        static_cast<uint32_t>((0 - (uint64_t{a} + p.payloadSize)) & (kPacketAlign - 1));
    const uint64_t length = kPacketHeaderSize + uint64_t{a} + p.payloadSize + padding;
    if (length >= PSFILE_MAX_PACKET) return PSFILE_EINVAL;

    uint8_t h[kPacketHeaderSize + 116] = {};
    h[2] = 0x01;
    h[kPktStreamId] = m_streamIds[p.channel];
    PutBe16(h + kPktPesLength, static_cast<uint16_t>((length - 6) & 0xFFFF));
    h[6] = 0x80;
    h[7] = 0xC1;
    h[kPktHeaderLength] = static_cast<uint8_t>(23 + a);
    PutTimestamp(h + kPktPts, pts);
    PutTimestamp(h + kPktDts, dts);
    h[19] = 0x0F;
    h[kPktExtLength] = static_cast<uint8_t>(0x80 | (11 + a));
    PutLengthCode(h + kPktLength, static_cast<uint32_t>(length));
    h[kPktType] = static_cast<uint8_t>((p.frameType & 3) | 0x1C | (p.flags & 0xE0));
    const uint8_t fileAttr = m_streamMap[kMapPacketAttr];
    const uint8_t r = fileAttr >= 0x80 ? p.packetAttr : fileAttr;
    h[kPktCodec] = static_cast<uint8_t>((p.codec & 0x0F) | 0xC0 | (r << 4));
    h[kPktPadding] = static_cast<uint8_t>(0xC0 | padding);
    // Unsigned arithmetic: the 7-bit year field wraps for years outside 2000..2127.
    PutLe16(h + kPktDate, static_cast<uint16_t>(((p.year - 2000u) << 9) | ((p.month << 5) & 0x1E0) |
                                                (p.day & 0x1F)));
    for (uint32_t i = 0; i < items; ++i) PutTagItem(h + kPktTags + 4 * i, p.tags + 3 * i);
    return WritePacket(h, kPacketHeaderSize + a, p.payload, p.payloadSize, padding,
                       static_cast<uint32_t>(length));
}

int32_t CPSFile::Write(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length < kPacketHeaderSize || length % kPacketAlign != 0 ||
        length >= PSFILE_MAX_PACKET) {
        return PSFILE_EINVAL;
    }
    uint8_t h[kPacketHeaderSize];
    std::memcpy(h, bytes, sizeof(h));
    return WritePacket(h, sizeof(h), bytes + kPacketHeaderSize, length - kPacketHeaderSize, 0,
                       length);
}

int32_t CPSFile::WritePacket(uint8_t* header, uint32_t headerLen, const uint8_t* body,
                             uint32_t bodyLen, uint32_t padding, uint32_t length) {
    if (!m_writing || m_mediaFd < 0 || m_index == nullptr) return PSFILE_EINVAL;
    if (m_held.enabled) return HoldPacket(header, headerLen, body, bodyLen, padding, length);
    const off_t end = ::lseek(m_mediaFd, 0, SEEK_END);
    if (end < 0) return PSFILE_ESEEK;

    const WriteState saved = m_w;
    const size_t clipBytes = m_clips.size();
    const uint32_t entryNumber = EntryCount();
    int32_t rc = IndexPacket(header, length, end);
    if (rc != PSFILE_OK) return rc;

    ReserveMedia(end, length);
    static const uint8_t kZeros[kPacketAlign] = {};
    struct iovec iov[3] = {{header, headerLen},
                           {const_cast<uint8_t*>(body), bodyLen},
                           {const_cast<uint8_t*>(kZeros), padding}};
    if (WriteAll(m_mediaFd, iov, 3) == length) return PSFILE_OK;

    // The packet is incomplete: take it back out of both files so that the recording stays
    // consistent and later packets still start on their 32-byte grid.
    TakeBack(saved, clipBytes, entryNumber, 1, end);
    return PSFILE_EWRITE;
}

void CPSFile::ReserveMedia(int64_t end, uint32_t length) {
    // Space reserved past the end of the file (its size stays as it is) lets the buffered
    // writes of the packets skip the file system's per-block delayed allocation; Close gives
    // back what was not used. Only an optimisation: a failure just stops it, and a packet
    // that finds no space still fails in its own write.
    if (!m_reserveMedia || end + length <= m_reservedEnd) return;
    const int64_t step = std::max<int64_t>(kMediaReserveStep, length);
    m_reserved = true;  // even a failed attempt may have reserved part of the step
    if (::fallocate(m_mediaFd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end),
                    static_cast<off_t>(step)) == 0) {
        m_reservedEnd = end + step;
    } else {
        m_reserveMedia = false;
    }
}

int32_t CPSFile::WriteIndex(uint8_t* header, uint32_t length, int64_t mediaPos) {
    const int32_t rc = Flush();
    return rc != PSFILE_OK ? rc : IndexPacket(header, length, mediaPos);
}

int32_t CPSFile::IndexPacket(uint8_t* header, uint32_t length, int64_t mediaPos) {
    if (!m_writing || m_index == nullptr || m_mediaFd < 0) return PSFILE_EINVAL;
    if (length < kPacketHeaderSize || length % kPacketAlign != 0 || length >= PSFILE_MAX_PACKET) {
        return PSFILE_EINVAL;
    }
    const uint32_t number = EntryCount();
    if (number == kNone) return PSFILE_EINVAL;  // the chain fields could not name another entry

    int64_t pos = mediaPos;
    if (pos == -1) {
        const off_t end = ::lseek(m_mediaFd, 0, SEEK_END);
        if (end < 0) return PSFILE_ESEEK;
        pos = end;
    }
    // The index can only address packets on the 32-byte grid within 2^32 * 32 bytes.
    if (pos < m_dataStart || (pos - m_dataStart) % kPacketAlign != 0 ||
        (pos - m_dataStart) / kPacketAlign > int64_t{kNone}) {
        return PSFILE_EINVAL;
    }

    const uint32_t slot = PSSlotFromStreamId(header[kPktStreamId]);
    uint8_t* rec = m_w.channelRecords[slot];
    const uint32_t slotCount = Get(rec, kRecCount);

    _PSFILE_ENTRY e{};
    Put(e.bytes, kEntSlot, static_cast<uint8_t>(slot));
    Put(e.bytes, kEntType, header[kPktType]);
    Put(e.bytes, kEntCodec, header[kPktCodec]);
    Put(e.bytes, kEntDate, Le16(header + kPktDate));
    Put(e.bytes, kEntTime, static_cast<uint32_t>(GetTimestamp(header + kPktDts) / 90));
    Put(e.bytes, kEntPosition, static_cast<uint32_t>((pos - m_dataStart) / kPacketAlign));
    Put(e.bytes, kEntNext, kNone);
    const uint16_t gop =
        (header[kPktType] & 0x02) == 0 ? 0 : static_cast<uint16_t>(m_w.framesSinceKey[slot] + 1);
    Put(e.bytes, kEntGop, gop);
    PutEntryLength(e, length);

    uint8_t prevCode[3];
    PutLengthCode(prevCode, m_w.prevLength & 0x3FFFFF);  // all ones before the first packet
    std::memcpy(header + kPktPrevLength, prevCode, 3);

    // Link the slot's previous last entry (kept in memory) to the new one. When it is the entry
    // just before (one slot, or the same slot twice in a row), both go out in one write.
    int32_t rc = PSFILE_OK;
    if (slotCount != 0) {
        const uint32_t prevNumber = Get(rec, kRecLast);
        _PSFILE_ENTRY linked[2] = {m_w.lastEntries[slot], e};
        Put(linked[0].bytes, kEntNext, number);
        Put(linked[1].bytes, kEntPrev, prevNumber);
        e = linked[1];
        if (prevNumber + 1 == number) {
            rc = WriteEntries(prevNumber, linked, 2);
        } else {
            rc = WriteEntries(prevNumber, &linked[0], 1);
            if (rc != PSFILE_OK) return rc;
            rc = WriteEntries(number, &e, 1);
        }
        if (rc != PSFILE_OK) {
            // Unlink the previous entry again (it may have been written, or written in part).
            (void)WriteEntries(prevNumber, &m_w.lastEntries[slot], 1);
            return rc;
        }
    } else {
        Put(e.bytes, kEntPrev, kNone);
        rc = WriteEntries(number, &e, 1);
        if (rc != PSFILE_OK) return rc;
    }

    m_w.framesSinceKey[slot] = gop;
    AddToRecords(e, number);
    m_w.prevLength = length;
    UpdateClip(e);
    return PSFILE_OK;
}

int32_t CPSFile::WriteTrailer() {
    int32_t rc = Flush();
    if (m_index == nullptr || !m_writing) return rc;
    CloseClips();
    const size_t clips = m_clips.size() / PSFILE_CLIP_RECORD_SIZE;
    if (clips != 0) {
        Put(m_w.indexHeader, kHdrClipCount, static_cast<uint32_t>(clips));
        int32_t written = Seek(EntryCount(), 0);
        for (size_t i = 0; written == PSFILE_OK && i < clips; ++i) {
            if (std::fwrite(m_clips.data() + i * PSFILE_CLIP_RECORD_SIZE, PSFILE_CLIP_RECORD_SIZE,
                            1, m_index) != 1) {
                written = PSFILE_EWRITE;
            }
        }
        if (rc == PSFILE_OK) rc = written;
    }
    const int32_t header = Header();
    return rc != PSFILE_OK ? rc : header;
}

void CPSFile::GiveBackReservedMedia() {
    if (m_mediaFd < 0 || !m_writing || !m_reserved) return;
    // Truncating to the file's own size frees the blocks reserved past the last packet.
    const off_t size = ::lseek(m_mediaFd, 0, SEEK_END);
    if (size >= 0) (void)::ftruncate(m_mediaFd, size);
}

int32_t CPSFile::Close() {
    (void)WriteTrailer();  // a writer that must know whether the recording is whole calls Finish
    GiveBackReservedMedia();
    if (m_index != nullptr) std::fclose(m_index);
    if (m_mediaFd >= 0) ::close(m_mediaFd);
    Reset();
    return PSFILE_OK;
}

int32_t CPSFile::Finish() {
    if (!m_writing || m_mediaFd < 0 || m_index == nullptr) {
        Close();
        return PSFILE_EINVAL;
    }
    bool ok = WriteTrailer() == PSFILE_OK;
    GiveBackReservedMedia();
    // An adopted index stream may have no descriptor: its flush by the header write is then
    // all that can be done for it.
    const int indexFd = fileno(m_index);
    ok = ::fsync(m_mediaFd) == 0 && ok;
    ok = (indexFd < 0 || ::fsync(indexFd) == 0) && ok;
    // The results of closing count too: some file systems report a failed write only then.
    ok = std::fclose(m_index) == 0 && ok;
    ok = ::close(m_mediaFd) == 0 && ok;
    m_index = nullptr;
    m_mediaFd = -1;
    Reset();
    return ok ? PSFILE_OK : PSFILE_EWRITE;
}

int64_t CPSFile::Size() {
    (void)Flush();  // a failure takes the held packets back: they are not counted
    int64_t total = 0;
    struct stat st;
    if (m_mediaFd >= 0 && ::fstat(m_mediaFd, &st) == 0) total += st.st_size;
    if (m_index != nullptr) {
        const off_t here = ftello(m_index);
        if (fseeko(m_index, 0, SEEK_END) == 0) {
            const off_t end = ftello(m_index);
            if (end > 0) total += end;
        }
        if (here >= 0) (void)fseeko(m_index, here, SEEK_SET);
    }
    if (m_writing) total += static_cast<int64_t>(m_clips.size());
    return total;
}

// ---------------------------------------------------------------------------------------------
// Reading

int32_t CPSFile::Open(const char* path) { return Open(path, 0, 0); }

int32_t CPSFile::Open(const char* path, int64_t mediaOffset, int64_t indexOffset) {
    Close();
    if (path == nullptr || mediaOffset < 0 || indexOffset < 0) return PSFILE_EINVAL;
    if (std::strlen(path) + 1 > kMaxPathLen) return PSFILE_EINVAL;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PSFILE_EOPEN;
    const std::string indexPath = indexOffset != 0 ? std::string(path) : std::string(path) + "i";
    m_mediaFd = fd;
    m_index = std::fopen(indexPath.c_str(), "rbe");  // a missing index means: scan the media
    m_writing = false;
    return OpenRead(mediaOffset, indexOffset);
}

int32_t CPSFile::Open(int mediaFd, FILE* index, int64_t mediaOffset, int64_t indexOffset) {
    Close();
    if (mediaFd < 0) return PSFILE_EOPEN;
    m_mediaFd = mediaFd;
    m_index = index;
    m_writing = false;
    return OpenRead(mediaOffset, indexOffset);
}

int32_t CPSFile::OpenRead(int64_t mediaOffset, int64_t indexOffset) {
    if (m_mediaFd < 0 || m_writing) return PSFILE_EINVAL;
    if (mediaOffset < 0 || indexOffset < 0) return Fail(PSFILE_EINVAL);
    m_indexBase = indexOffset;
    m_scanned = false;
    std::memset(&m_w, 0, sizeof(m_w));
    m_w.prevLength = 0xFFFFFFFF;
    m_clips.clear();

    if (m_index != nullptr) {
        int32_t rc = SeekIndex(indexOffset);
        if (rc != PSFILE_OK) return Fail(rc);
        uint8_t* h = m_w.indexHeader;
        if (std::fread(h, PSFILE_INDEX_HEADER_SIZE, 1, m_index) != 1) return Fail(PSFILE_EREAD);
        const uint32_t channelCount = Get(h, kHdrChannelCount);
        if (Get(h, kHdrFormat) == 0 || Get(h, kHdrHeaderSize) != PSFILE_INDEX_HEADER_SIZE ||
            Get(h, kHdrChannelSize) != PSFILE_CHANNEL_RECORD_SIZE ||
            Get(h, kHdrEntrySize) != PSFILE_ENTRY_SIZE || channelCount > PSFILE_SLOTS) {
            return Fail(PSFILE_EINVAL);
        }
        if (channelCount != 0 && std::fread(m_w.channelRecords, PSFILE_CHANNEL_RECORD_SIZE,
                                            channelCount, m_index) != channelCount) {
            return Fail(PSFILE_EREAD);
        }
        if (EntryCount() == 0) RebuildFromEntries();
    }

    // Media: pack header and stream map, if present.
    uint8_t head[PSFILE_PACK_HEADER_SIZE];
    if (!ReadAt(m_mediaFd, head, sizeof(head), mediaOffset)) return Fail(PSFILE_EREAD);
    if (head[3] == 0xBA) {
        std::memcpy(m_packHeader, head, sizeof(head));
        const int64_t mapStart = mediaOffset + kStreamMapStart;
        uint8_t* m = m_streamMap;
        if (!ReadAt(m_mediaFd, m, 6, mapStart)) return Fail(PSFILE_EREAD);
        if (m[0] == 0 && m[1] == 0 && m[2] == 1 && m[kMapStreamId] == 0xBC) {
            const uint32_t mapLength = Be16(m + kMapLength);
            const uint32_t keep = std::min<uint32_t>(mapLength, PSFILE_STREAM_MAP_SIZE - 6);
            if (!ReadAt(m_mediaFd, m + 6, keep, mapStart + 6)) return Fail(PSFILE_EREAD);
            m_streamMapLen = 6 + keep;
            m_dataStart = mapStart + 6 + mapLength;
        } else {
            // A pack header without a stream map: packets follow the pack header.
            std::memset(m, 0, 6);
            m_dataStart = mapStart;
        }
    } else {
        m_dataStart = mediaOffset;
    }
    MakeMapTexts();

    if (m_index == nullptr) {
        m_scanned = true;
        ScanMedia();
    }

    std::memset(m_cursors, 0, sizeof(m_cursors));
    std::memset(&m_merge, 0, sizeof(m_merge));
    if (EntryCount() != 0) {
        _PSFILE_ENTRY first;
        int32_t rc = LoadEntry(0, first);
        if (rc != PSFILE_OK) return Fail(rc);
        if (Get(first.bytes, kEntSlot) >= PSFILE_SLOTS) return Fail(PSFILE_EINVAL);
        m_merge.valid = true;
        m_merge.entryNumber = 0;
        m_merge.entry = first;
        m_merge.counts[Get(first.bytes, kEntSlot)] = 1;
    }
    return PSFILE_OK;
}

void CPSFile::RebuildFromEntries() {
    // The writer stopped before it finished the index: count what the entries say. Codec and
    // attribute of slots without entries keep what the writer stored when it opened the file.
    for (auto& rec : m_w.channelRecords) {
        const uint8_t codec = Get(rec, kRecCodec);
        const uint8_t attr = Get(rec, kRecAttr);
        std::memset(rec, 0, PSFILE_CHANNEL_RECORD_SIZE);
        Put(rec, kRecCodec, codec);
        Put(rec, kRecAttr, attr);
    }
    for (uint32_t number = 0; number < kNone; ++number) {
        _PSFILE_ENTRY e;
        if (Entry(number, e, false) != PSFILE_OK || !EntryValid(e)) break;
        uint8_t* rec = m_w.channelRecords[Get(e.bytes, kEntSlot)];
        if (Get(rec, kRecCount) == 0) {
            Put(rec, kRecCodec, Get(e.bytes, kEntCodec) & 0x0F);
            Put(rec, kRecAttr, (Get(e.bytes, kEntCodec) >> 4) & 3);
        }
        AddToRecords(e, number);
        UpdateClip(e);
    }
    CloseClips();
}

void CPSFile::ScanMedia() {
    struct stat st;
    if (::fstat(m_mediaFd, &st) != 0) return;
    const int64_t fileSize = st.st_size;
    if (fileSize <= m_dataStart) return;
    m_entries.reserve(
        static_cast<size_t>(std::min<int64_t>(65536, (fileSize - m_dataStart) / kPacketAlign + 1)));

    int64_t pos = m_dataStart;
    uint16_t framesSinceKey[PSFILE_SLOTS] = {};
    while (fileSize - pos >= kPacketHeaderSize && m_entries.size() < kNone) {
        uint8_t h[kPacketHeaderSize];
        if (!ReadAt(m_mediaFd, h, sizeof(h), pos)) break;
        if (h[0] != 0 || h[1] != 0 || h[2] != 1) break;  // not a packet start
        const uint32_t length = GetLengthCode(h + kPktLength);
        // Only whole packets on the 32-byte grid that lie inside the file count.
        if (length < kPacketHeaderSize || length >= PSFILE_MAX_PACKET ||
            length % kPacketAlign != 0 || length > fileSize - pos ||
            (pos - m_dataStart) / kPacketAlign > int64_t{kNone}) {
            break;
        }

        const uint32_t slot = PSSlotFromStreamId(h[kPktStreamId]);
        const uint64_t dts = GetTimestamp(h + kPktDts);
        const uint32_t dtsMs = static_cast<uint32_t>(dts / 90);
        uint16_t date;
        uint32_t msOfDay;
        const bool allOnes = Le32(h + kPktCodec) == 0xFFFFFFFF;
        if (h[kPktCodec] != 0xFF && (h[kPktCodec] & 0x80) != 0) {
            date = Le16(h + kPktDate);
            msOfDay = dtsMs;
        } else if (h[kPktCodec] != 0xFF) {
            DateFromSeconds(Le32(h + kPktCodec), dtsMs, date, msOfDay);
        } else if (!allOnes) {
            date = Le16(h + kPktDate);
            msOfDay = dtsMs;
        } else {
            DateFromSeconds(static_cast<int64_t>(dts / 90000) + st.st_ctime, dtsMs, date, msOfDay);
        }

        const uint32_t number = static_cast<uint32_t>(m_entries.size());
        _PSFILE_ENTRY e{};
        Put(e.bytes, kEntSlot, static_cast<uint8_t>(slot));
        Put(e.bytes, kEntType, h[kPktType]);
        Put(e.bytes, kEntCodec, h[kPktCodec]);
        Put(e.bytes, kEntDate, date);
        Put(e.bytes, kEntTime, msOfDay);
        Put(e.bytes, kEntPosition, static_cast<uint32_t>((pos - m_dataStart) / kPacketAlign));
        std::vector<uint32_t>& list = m_slotEntries[slot];
        Put(e.bytes, kEntPrev, list.empty() ? kNone : list.back());
        Put(e.bytes, kEntNext, kNone);
        if (!list.empty()) Put(m_entries[list.back()].bytes, kEntNext, number);
        framesSinceKey[slot] =
            (h[kPktType] & 0x02) == 0 ? 0 : static_cast<uint16_t>(framesSinceKey[slot] + 1);
        Put(e.bytes, kEntGop, framesSinceKey[slot]);
        PutEntryLength(e, length);

        uint8_t* rec = m_w.channelRecords[slot];
        if (Get(rec, kRecCount) == 0) {
            Put(rec, kRecCodec, h[kPktCodec] & 0x0F);
            Put(rec, kRecAttr, (h[kPktCodec] >> 4) & 3);
        }
        m_entries.push_back(e);
        list.push_back(number);
        AddToRecords(e, number);
        pos += length;
    }
}

int32_t CPSFile::FileInfo(_PSFILE_HEADER& out) {
    out = {};
    const uint8_t* m = m_streamMap;
    if (m_streamMapLen < kMapTitle || Be16(m + kMapInfoLength) < 28) return PSFILE_EINVAL;
    const uint32_t infoLength = Be16(m + kMapInfoLength);
    out.packetAttr = m[kMapPacketAttr];
    out.infoByte1 = m[kMapPacketAttr + 1];
    out.infoByte2 = m[kMapPacketAttr + 2];
    out.infoByte3 = m[kMapPacketAttr + 3];
    out.infoWord0 = Le32(m + kMapInfoWords);
    out.infoWord1 = Le32(m + kMapInfoWords + 4);
    out.infoWord2 = Le32(m + kMapInfoWords + 8);
    out.infoWord3 = Le32(m + kMapInfoWords + 12);
    out.title = infoLength >= 70 && m_streamMapLen >= kMapTitle + kMapTextSize ? m_title : nullptr;
    out.extFlag = infoLength >= 72 && m_streamMapLen >= 72 ? m[kMapExtFlag] : 0;
    return PSFILE_OK;
}

int32_t CPSFile::ChannelInfo(uint32_t slot, _PSFILE_CHANNEL& out) {
    out = {};
    const uint8_t* m = m_streamMap;
    if (m_streamMapLen < kMapEntries + 4 || m[kMapStreamId] != 0xBC || slot >= PSFILE_SLOTS) {
        return PSFILE_EINVAL;
    }
    const uint64_t entrySize = 4 + uint64_t{Be16(m + kMapEntries + kMapEntLength)};
    const uint64_t offset = kMapEntries + slot * entrySize;
    const uint64_t available = m_streamMapLen > offset ? m_streamMapLen - offset : 0;
    if (available < 8) return PSFILE_EINVAL;
    const uint8_t* e = m + offset;
    out.streamType = e[kMapEntType];
    out.streamId = e[kMapEntId];
    if (slot >= kVideoSlots) {
        out.audioParam = Be16(e + kMapEntWidth);
        const uint16_t raw = Be16(e + kMapEntSampleRate);
        if (raw == 0x0000 || raw == 0xFFFF) {
            out.sampleRate = 8000;
            out.audioFlag = 0;
        } else {
            const uint8_t* rate = e + kMapEntSampleRate;
            out.sampleRate = static_cast<uint16_t>(rate[0] * 256 + (rate[1] & 0xF7));
            out.audioFlag = (rate[1] >> 3) & 1;
        }
    } else {
        out.widthDiv16 = e[kMapEntWidth];
        out.heightDiv16 = e[kMapEntWidth + 1];
    }
    if (entrySize > kMapEntName - 1 && available >= kMapEntName) {
        out.info6 = e[kMapEntInfo6];
        out.info7 = e[kMapEntInfo6 + 1];
        out.infoWord0 = Le32(e + kMapEntInfoWords);
        out.infoWord1 = Le32(e + kMapEntInfoWords + 4);
        out.infoWord2 = Le32(e + kMapEntInfoWords + 8);
        out.infoWord3 = Le32(e + kMapEntInfoWords + 12);
        if (entrySize > kMapEntrySize - 1 && available >= kMapEntrySize) {
            CopyText(m_names[slot], e + kMapEntName);
            out.name = m_names[slot];
        }
    }
    const uint8_t* rec = m_w.channelRecords[slot];
    out.codec = Get(rec, kRecCodec);
    out.flags = Get(rec, kRecFlags);
    out.attr = Get(rec, kRecAttr);
    return PSFILE_OK;
}

uint32_t CPSFile::Count(uint32_t slot) {
    if (slot == PSFILE_ALL_SLOTS) return EntryCount();
    if (slot >= PSFILE_SLOTS) return 0;
    return Get(m_w.channelRecords[slot], kRecCount);
}

uint32_t CPSFile::Count(uint32_t n, const uint16_t* slots) {
    if (n < 1 || n > 31 || slots == nullptr) return 0;
    bool selected[PSFILE_SLOTS] = {};
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (slots[i] < PSFILE_SLOTS && !selected[slots[i]]) {
            selected[slots[i]] = true;
            total += Count(slots[i]);
        }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, kNone));
}

int32_t CPSFile::PacketTimes(uint32_t slot, _PSFILE_PACKET& first, _PSFILE_PACKET& last) {
    uint16_t firstDate, lastDate;
    uint32_t firstTime, lastTime;
    if (slot == PSFILE_ALL_SLOTS) {
        if (EntryCount() == 0) return PSFILE_EINVAL;
        const uint8_t* h = m_w.indexHeader;
        firstDate = Get(h, kHdrFirstDate);
        lastDate = Get(h, kHdrLastDate);
        firstTime = Get(h, kHdrFirstTime);
        lastTime = Get(h, kHdrLastTime);
    } else {
        if (slot >= PSFILE_SLOTS || Count(slot) == 0) return PSFILE_EINVAL;
        const uint8_t* rec = m_w.channelRecords[slot];
        firstDate = Get(rec, kRecFirstDate);
        lastDate = Get(rec, kRecLastDate);
        firstTime = Get(rec, kRecFirstTime);
        lastTime = Get(rec, kRecLastTime);
    }
    first.channel = static_cast<uint16_t>(slot);
    last.channel = static_cast<uint16_t>(slot);
    FillTimes(firstDate, firstTime, first);
    FillTimes(lastDate, lastTime, last);
    return PSFILE_OK;
}

int32_t CPSFile::Read(_PSFILE_PACKET& p) {
    if (m_mediaFd < 0) return PSFILE_EINVAL;
    _PSFILE_ENTRY e;
    if (p.channel == PSFILE_ALL_SLOTS) {
        if (p.index >= EntryCount()) return PSFILE_EINVAL;
        int32_t rc = LoadEntry(p.index, e);
        if (rc != PSFILE_OK) return rc;
    } else {
        if (p.channel >= PSFILE_SLOTS || p.index >= Count(p.channel)) return PSFILE_EINVAL;
        int32_t rc = ReadSlotEntry(p.channel, p.index, e);
        if (rc != PSFILE_OK) return rc;
    }
    return Read(p, e);
}

// Finds packet `index` of `slot`. With an index file the slot's cursor walks the chain from
// where it stands, one entry read per step; every step is checked so that a corrupted chain
// ends the walk instead of looping or leaving the slot.
int32_t CPSFile::ReadSlotEntry(uint32_t slot, uint32_t index, _PSFILE_ENTRY& entry) {
    if (m_scanned) {
        entry = m_entries[m_slotEntries[slot][index]];
        return PSFILE_OK;
    }
    const uint32_t total = EntryCount();
    SlotCursor& c = m_cursors[slot];
    _PSFILE_ENTRY e;
    if (!c.loaded) {
        const uint32_t first = Get(m_w.channelRecords[slot], kRecFirst);
        if (first >= total) return PSFILE_EINVAL;
        int32_t rc = LoadEntry(first, e);
        if (rc != PSFILE_OK) return rc;
        if (!EntryValid(e) || Get(e.bytes, kEntSlot) != slot) return PSFILE_EINVAL;
        c.loaded = true;
        c.entryNumber = first;
        c.numberInSlot = 0;
        c.entry = e;
    }
    while (c.numberInSlot != index) {
        const bool forward = c.numberInSlot < index;
        const uint32_t next = Get(c.entry.bytes, forward ? kEntNext : kEntPrev);
        if (next >= total || (forward ? next <= c.entryNumber : next >= c.entryNumber)) {
            return PSFILE_EINVAL;
        }
        int32_t rc = LoadEntry(next, e);
        if (rc != PSFILE_OK) return rc;
        if (!EntryValid(e) || Get(e.bytes, kEntSlot) != slot) return PSFILE_EINVAL;
        c.entryNumber = next;
        if (forward) {
            ++c.numberInSlot;
        } else {
            --c.numberInSlot;
        }
        c.entry = e;
    }
    entry = c.entry;
    return PSFILE_OK;
}

int32_t CPSFile::Read(_PSFILE_PACKET& p, uint32_t n, const uint16_t* slots) {
    if (m_mediaFd < 0 || n < 1 || n > 31 || slots == nullptr) return PSFILE_EINVAL;
    bool selected[PSFILE_SLOTS] = {};
    for (uint32_t i = 0; i < n; ++i) {
        if (slots[i] < PSFILE_SLOTS) selected[slots[i]] = true;
    }
    if (p.index >= Count(n, slots) || !m_merge.valid) return PSFILE_EINVAL;

    const uint64_t target = uint64_t{p.index} + 1;
    uint64_t here = 0;  // selected packets at or before the cursor
    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) {
        if (selected[s]) here += m_merge.counts[s];
    }
    const uint32_t total = EntryCount();
    _PSFILE_ENTRY e;
    while (here < target) {
        if (m_merge.entryNumber + 1 >= total) return PSFILE_EINVAL;  // fewer packets than counted
        int32_t rc = LoadEntry(m_merge.entryNumber + 1, e);
        if (rc != PSFILE_OK) return rc;
        const uint32_t slot = Get(e.bytes, kEntSlot);
        if (slot >= PSFILE_SLOTS) return PSFILE_EINVAL;
        ++m_merge.entryNumber;
        m_merge.entry = e;
        ++m_merge.counts[slot];
        if (selected[slot]) ++here;
    }
    while (here > target || !selected[Get(m_merge.entry.bytes, kEntSlot)]) {
        if (m_merge.entryNumber == 0) return PSFILE_EINVAL;
        int32_t rc = LoadEntry(m_merge.entryNumber - 1, e);
        if (rc != PSFILE_OK) return rc;
        if (Get(e.bytes, kEntSlot) >= PSFILE_SLOTS) return PSFILE_EINVAL;
        const uint32_t leaving = Get(m_merge.entry.bytes, kEntSlot);
        if (selected[leaving]) --here;
        --m_merge.counts[leaving];
        --m_merge.entryNumber;
        m_merge.entry = e;
    }
    const uint32_t slot = Get(m_merge.entry.bytes, kEntSlot);
    p.channel = static_cast<uint16_t>(slot);
    p.index = m_merge.counts[slot] - 1;
    return Read(p, m_merge.entry);
}

int32_t CPSFile::Read(_PSFILE_PACKET& p, const _PSFILE_ENTRY& e) {
    const int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    const uint32_t slot = Get(e.bytes, kEntSlot);
    if (slot >= PSFILE_SLOTS) return PSFILE_EINVAL;
    const uint32_t length = EntryLength(e);
    const uint32_t bufferSize = p.size;
    p.channel = static_cast<uint16_t>(slot);
    p.frameType = Get(e.bytes, kEntType) & 3;
    p.flags = Get(e.bytes, kEntType) & 0xE0;
    p.codec = Get(e.bytes, kEntCodec) & 0x0F;
    p.packetAttr = (Get(e.bytes, kEntCodec) >> 4) & 3;
    p.gopIndex = Get(e.bytes, kEntGop);
    p.size = length;
    FillTimes(Get(e.bytes, kEntDate), Get(e.bytes, kEntTime), p);
    p.payload = nullptr;
    p.payloadSize = 0;
    if (p.data == nullptr) return PSFILE_OK;

    if (length < kPacketHeaderSize || length >= PSFILE_MAX_PACKET) return PSFILE_EINVAL;
    if (bufferSize < length) return PSFILE_EINVAL;
    const int64_t offset = m_dataStart + int64_t{Get(e.bytes, kEntPosition)} * kPacketAlign;
    if (!ReadAt(m_mediaFd, p.data, length, offset)) return PSFILE_EREAD;
    const uint8_t* d = p.data;
    if ((d[kPktPadding] & 0xE0) == 0xC0) p.size = length - (d[kPktPadding] & 0x1F);

    // Tag area and payload, both clamped to the bytes of this packet.
    const uint32_t ext = d[kPktExtLength] & 0x7F;
    const uint32_t tagArea = ext > 11 ? ext - 11 : 0;
    if (kPktTags + tagArea <= p.size) {
        p.payload = d + kPktTags + tagArea;
        p.payloadSize = p.size - kPktTags - tagArea;
    }
    if (p.tags != nullptr) {
        const uint32_t items =
            std::min({tagArea / 4, (length - kPacketHeaderSize) / 4, p.tagBytes / 3});
        for (uint32_t i = 0; i < items; ++i) GetTagItem(d + kPktTags + 4 * i, p.tags + 3 * i);
        p.tagBytes = 3 * items;
    }
    return PSFILE_OK;
}
