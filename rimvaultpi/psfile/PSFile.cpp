#include "rimvaultpi/psfile/PSFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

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
