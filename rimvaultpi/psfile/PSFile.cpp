// CPSFile: starting a recording (index header, pack header, stream map), finishing and closing
// it, and the state common to writing and reading.
#include "rimvaultpi/psfile/PSFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFileInternal.h"
#include "rimvaultpi/psfile/PSLayout.h"

static_assert(sizeof(_PSFILE_ENTRY) == PSFILE_ENTRY_SIZE, "entries are written as arrays");

using namespace psbytes;
using namespace pslayout;
using namespace psfile_detail;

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
