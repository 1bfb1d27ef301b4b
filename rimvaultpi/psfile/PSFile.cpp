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

CPSFile::CPSFile() : mediaFd_(-1), index_(nullptr) { Reset(); }

CPSFile::~CPSFile() { Close(); }

void CPSFile::Reset() {
    mediaFd_ = -1;
    index_ = nullptr;
    writing_ = false;
    indexBase_ = 0;
    dataStart_ = 0;
    reserveMedia_ = false;
    reserved_ = false;
    reservedEnd_ = 0;
    std::memset(&w_, 0, sizeof(w_));
    w_.prevLength = 0xFFFFFFFF;
    held_ = HeldPackets();
    std::memset(packHeader_, 0, sizeof(packHeader_));
    std::memset(streamMap_, 0, sizeof(streamMap_));
    streamMapLen_ = 0;
    std::memset(streamIds_, 0, sizeof(streamIds_));
    clips_.clear();
    std::memset(title_, 0, sizeof(title_));
    std::memset(names_, 0, sizeof(names_));
    std::memset(cursors_, 0, sizeof(cursors_));
    std::memset(&merge_, 0, sizeof(merge_));
    scanned_ = false;
    std::vector<_PSFILE_ENTRY>().swap(entries_);
    for (auto& list : slotEntries_) std::vector<uint32_t>().swap(list);
}

int32_t CPSFile::Fail(int32_t code) {
    Close();
    return code;
}

uint32_t CPSFile::EntryCount() const { return Get(w_.indexHeader, kHdrEntryCount); }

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
    mediaFd_ = fd;
    index_ = index;
    writing_ = true;
    reserveMedia_ = true;  // a file of our own: space may be reserved ahead (see ReserveMedia)
    const int32_t rc = OpenWrite(header, count, channels);
    if (rc != PSFILE_OK && mediaFd_ < 0) {  // a failed write closed both files
        ::unlink(path);
        ::unlink(indexPath.c_str());
    }
    return rc;
}

int32_t CPSFile::Open(int mediaFd, FILE* index, const _PSFILE_HEADER& header, uint32_t count,
                      const _PSFILE_CHANNEL* channels) {
    Close();
    if (mediaFd < 0 || index == nullptr) return PSFILE_EOPEN;
    mediaFd_ = mediaFd;
    index_ = index;
    writing_ = true;
    return OpenWrite(header, count, channels);
}

int32_t CPSFile::OpenWrite(const _PSFILE_HEADER& header, uint32_t count,
                           const _PSFILE_CHANNEL* channels) {
    if (!writing_ || mediaFd_ < 0 || index_ == nullptr) return PSFILE_EINVAL;
    if (count != PSFILE_SLOTS || channels == nullptr) return PSFILE_EINVAL;

    std::memset(&w_, 0, sizeof(w_));
    w_.prevLength = 0xFFFFFFFF;
    auto& h = w_.indexHeader;
    Put(h, kHdrFormat, 1);
    Put(h, kHdrHeaderSize, PSFILE_INDEX_HEADER_SIZE);
    Put(h, kHdrChannelSize, PSFILE_CHANNEL_RECORD_SIZE);
    Put(h, kHdrEntrySize, PSFILE_ENTRY_SIZE);
    Put(h, kHdrChannelCount, PSFILE_SLOTS);
    Put(h, kHdrClipSize, PSFILE_CLIP_RECORD_SIZE);
    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) {
        Put(w_.channelRecords[s], kRecCodec, channels[s].codec);
        Put(w_.channelRecords[s], kRecAttr, channels[s].attr);
    }
    indexBase_ = 0;

    int32_t rc = Header();
    if (rc != PSFILE_OK) return Fail(rc);

    std::memcpy(packHeader_, kPackHeader, sizeof(kPackHeader));
    if (WriteMedia(packHeader_, sizeof(packHeader_)) != sizeof(packHeader_)) {
        return Fail(PSFILE_EWRITE);
    }
    BuildStreamMap(header, channels);
    if (header.extFlag != 0) return PSFILE_EINVAL;  // files stay open; the caller closes
    if (WriteMedia(streamMap_, sizeof(streamMap_)) != sizeof(streamMap_)) {
        return Fail(PSFILE_EWRITE);
    }
    off_t start = ::lseek(mediaFd_, 0, SEEK_CUR);
    if (start < 0) return Fail(PSFILE_ESEEK);
    dataStart_ = start;

    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) streamIds_[s] = channels[s].streamId;
    clips_.clear();
    return PSFILE_OK;
}

void CPSFile::BuildStreamMap(const _PSFILE_HEADER& header, const _PSFILE_CHANNEL* channels) {
    uint8_t* m = streamMap_;
    std::memset(m, 0, sizeof(streamMap_));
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
    streamMapLen_ = PSFILE_STREAM_MAP_SIZE;
    MakeMapTexts();
}

void CPSFile::MakeMapTexts() {
    std::memset(title_, 0, sizeof(title_));
    if (streamMapLen_ >= kMapTitle + kMapTextSize) CopyText(title_, streamMap_ + kMapTitle);
}

void CPSFile::GiveBackReservedMedia() {
    if (mediaFd_ < 0 || !writing_ || !reserved_) return;
    // Truncating to the file's own size frees the blocks reserved past the last packet.
    const off_t size = ::lseek(mediaFd_, 0, SEEK_END);
    if (size >= 0) (void)::ftruncate(mediaFd_, size);
}

int32_t CPSFile::Close() {
    (void)WriteTrailer();  // a writer that must know whether the recording is whole calls Finish
    GiveBackReservedMedia();
    if (index_ != nullptr) std::fclose(index_);
    if (mediaFd_ >= 0) ::close(mediaFd_);
    Reset();
    return PSFILE_OK;
}

int32_t CPSFile::Finish() {
    if (!writing_ || mediaFd_ < 0 || index_ == nullptr) {
        Close();
        return PSFILE_EINVAL;
    }
    bool ok = WriteTrailer() == PSFILE_OK;
    GiveBackReservedMedia();
    // An adopted index stream may have no descriptor: its flush by the header write is then
    // all that can be done for it.
    const int indexFd = fileno(index_);
    ok = ::fsync(mediaFd_) == 0 && ok;
    ok = (indexFd < 0 || ::fsync(indexFd) == 0) && ok;
    // The results of closing count too: some file systems report a failed write only then.
    ok = std::fclose(index_) == 0 && ok;
    ok = ::close(mediaFd_) == 0 && ok;
    index_ = nullptr;
    mediaFd_ = -1;
    Reset();
    return ok ? PSFILE_OK : PSFILE_EWRITE;
}

int64_t CPSFile::Size() {
    (void)Flush();  // a failure takes the held packets back: they are not counted
    int64_t total = 0;
    struct stat st;
    if (mediaFd_ >= 0 && ::fstat(mediaFd_, &st) == 0) total += st.st_size;
    if (index_ != nullptr) {
        const off_t here = ftello(index_);
        if (fseeko(index_, 0, SEEK_END) == 0) {
            const off_t end = ftello(index_);
            if (end > 0) total += end;
        }
        if (here >= 0) (void)fseeko(index_, here, SEEK_SET);
    }
    if (writing_) total += static_cast<int64_t>(clips_.size());
    return total;
}
