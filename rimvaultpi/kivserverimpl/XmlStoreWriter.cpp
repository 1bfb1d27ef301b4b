// Writing the state file: only what the reader accepts, escaped to read back byte for byte,
// and replaced so that a crash leaves the old or the new file whole.
#include "rimvaultpi/kivserverimpl/XmlStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/XmlStoreLimits.h"
#include "rimvaultpi/kivserverimpl/XmlWriter.h"

namespace rimvault {

namespace {

using xmlstore::kFirstTime;
using xmlstore::kLastTime;

// ---- what the reader accepts, and so the writer writes ------------------------------------

bool StorableTime(TimePoint t) {
    const int64_t seconds = WholeSeconds(t);
    return seconds >= kFirstTime && seconds <= kLastTime;
}

// A NUL byte would end the text when it is read back.
bool StorableText(const std::string& text) { return text.find('\0') == std::string::npos; }

bool Storable(const DisconnectRecord& record) {
    return record.key.ownerId != 0 && record.key.number != 0 && StorableTime(record.disconnectedAt);
}

bool Storable(const SRetrieveOperation& operation) {
    return operation.device.ownerId != 0 && operation.device.number != 0 &&
           StorableTime(operation.gapStart) && StorableTime(operation.gapEnd);
}

bool Storable(const SOperationDirectories& directories) {
    return StorableText(directories.temporary) && StorableText(directories.output);
}

bool Storable(const SStoredClip& clip) {
    return StorableTime(clip.start) && StorableTime(clip.stop) && StorableText(clip.inputName);
}

bool Storable(const SStagedRecording& recording) {
    return !recording.staged.empty() && !recording.recording.empty() &&
           StorableText(recording.staged) && StorableText(recording.recording);
}

// ---- writing --------------------------------------------------------------------------------

// Only storable times are written, so they fit.
void TimeAttribute(XmlWriter& xml, const char* name, TimePoint t) {
    xml.Attribute(name, static_cast<int32_t>(WholeSeconds(t)));
}

[[noreturn]] void WriteFailed(const std::string& what, const std::string& file, int error) {
    throw std::runtime_error(what + " '" + file + "': " + std::strerror(error));
}

// Replaces `path` with `text` so that a crash at any moment leaves either the old or the new
// complete file: write a temporary file beside it, flush it to disk, rename it over `path`.
void ReplaceFile(const std::string& path, const char* text, size_t size) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) WriteFailed("cannot create", temporary, errno);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, text + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            WriteFailed("cannot write", temporary, error);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        WriteFailed("cannot flush", temporary, error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        WriteFailed("cannot close", temporary, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        WriteFailed("cannot rename", temporary, error);
    }
    // Make the rename itself durable; the new file is complete whether or not this succeeds.
    std::string directory = boost::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace

void CXmlStore::WriteRimvaultState(SRimvaultState& state) {
    if (!refusal.empty()) {
        struct stat status;
        if (::lstat(path.c_str(), &status) == 0 || errno != ENOENT) {
            throw std::runtime_error("not saving the state over " + path + ": " + refusal);
        }
        refusal.clear();
    }

    std::vector<DisconnectRecord>& disconnectRecords = state.disconnectRecords;
    std::stable_sort(disconnectRecords.begin(), disconnectRecords.end(),
                     [](const DisconnectRecord& a, const DisconnectRecord& b) {
                         return a.key.Device() < b.key.Device();
                     });

    // A "Kivrec" root holding one "Devices" group per run of records of one owner, an
    // "Operations" list and a "Recordings" list, one element per line. Attribute values escape
    // control characters too, so that every text reads back byte for byte.
    XmlWriter xml(XmlLayout{true, true});
    xml.Declaration();
    xml.Open("Kivrec");

    bool groupOpen = false;
    uint32_t groupOwner = 0;
    for (const DisconnectRecord& record : disconnectRecords) {
        if (!Storable(record)) continue;
        if (!groupOpen || groupOwner != record.key.ownerId) {
            if (groupOpen) xml.Close();
            xml.Open("Devices");
            xml.Attribute("ID", record.key.ownerId);
            groupOpen = true;
            groupOwner = record.key.ownerId;
        }
        xml.Open("Device");
        xml.Attribute("Number", record.key.number);
        TimeAttribute(xml, "DisconnectTime", record.disconnectedAt);
        // The channel that reported the gap: after a restart only a report of the same channel
        // closes it. Channel 0 is what a file without the attribute means.
        if (record.key.channel != 0) xml.Attribute("Channel", record.key.channel);
        xml.Close();
    }
    if (groupOpen) xml.Close();

    bool listOpen = false;
    for (const SRetrieveOperation& operation : state.operations) {
        if (!Storable(operation)) continue;
        if (!listOpen) xml.Open("Operations");
        listOpen = true;
        xml.Open("Operation");
        xml.Attribute("Devices", operation.device.ownerId);
        xml.Attribute("Device", operation.device.number);
        xml.Attribute("GUID", UuidText(operation.id).c_str());
        TimeAttribute(xml, "StartTime", operation.gapStart);
        TimeAttribute(xml, "EndTime", operation.gapEnd);
        xml.Attribute("Attempts", operation.attempts);
        if (operation.inputs != 0) xml.Attribute("Inputs", operation.inputs);
        // Clips and directories are child elements, which older readers pass over.
        for (const SOperationDirectories& directories : operation.directories) {
            if (!Storable(directories)) continue;
            xml.Open("Directories");
            xml.Attribute("Temporary", directories.temporary.c_str());
            xml.Attribute("Output", directories.output.c_str());
            xml.Close();
        }
        for (const SStoredClip& clip : operation.storedClips) {
            if (!Storable(clip)) continue;
            xml.Open("Clip");
            TimeAttribute(xml, "Start", clip.start);
            TimeAttribute(xml, "Stop", clip.stop);
            xml.Attribute("Input", clip.inputNumber);
            if (!clip.inputName.empty()) xml.Attribute("InputName", clip.inputName.c_str());
            xml.Close();
        }
        xml.Close();
    }
    if (listOpen) xml.Close();

    listOpen = false;
    for (const SStagedRecording& recording : state.stagedRecordings) {
        if (!Storable(recording)) continue;
        if (!listOpen) xml.Open("Recordings");
        listOpen = true;
        xml.Open("Recording");
        xml.Attribute("GUID", UuidText(recording.operation).c_str());
        xml.Attribute("Staged", recording.staged.c_str());
        xml.Attribute("Path", recording.recording.c_str());
        xml.Close();
    }
    if (listOpen) xml.Close();

    xml.Finish();
    const std::string& text = xml.Str();
    if (text.size() > kMaxStateFileBytes) {
        throw std::runtime_error("not saving the state to " + path + ": " +
                                 std::to_string(text.size()) + " bytes, more than it would read");
    }
    ReplaceFile(path, text.data(), text.size());
}

}  // namespace rimvault
