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

// An attribute value as XML text that reads back byte for byte: the five markup characters as
// entities, and control characters (tab, line feed, carriage return among them) as character
// references, which a parser neither normalises nor mistakes for the end of a line.
void AppendEscaped(std::string& out, const std::string& value) {
    for (const char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "&#";
                    AppendDecimal(out, static_cast<uint32_t>(static_cast<unsigned char>(c)));
                    out += ';';
                } else {
                    out += c;
                }
        }
    }
}

void AppendAttribute(std::string& out, const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value);
    out += '"';
}

void AppendAttribute(std::string& out, const char* name, uint32_t value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendDecimal(out, value);
    out += '"';
}

void AppendAttribute(std::string& out, const char* name, int32_t value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendDecimal(out, value);
    out += '"';
}

// Only storable times are written, so they fit.
void AppendTime(std::string& out, const char* name, TimePoint t) {
    AppendAttribute(out, name, static_cast<int32_t>(WholeSeconds(t)));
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

    // The text is what the XML library prints, indented, for a "Kivrec" root holding one
    // "Devices" group per run of records of one owner, an "Operations" list and a "Recordings"
    // list, one element per line; it is written directly, which costs a fraction of building
    // and printing the document.
    std::string text;
    text.reserve(64 + disconnectRecords.size() * 64 + state.operations.size() * 160);
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kivrec";
    bool rootEmpty = true;
    auto beginRootChild = [&] {
        if (rootEmpty) text += '>';
        rootEmpty = false;
    };

    bool groupOpen = false;
    uint32_t groupOwner = 0;
    for (const DisconnectRecord& record : disconnectRecords) {
        if (!Storable(record)) continue;
        if (!groupOpen || groupOwner != record.key.ownerId) {
            if (groupOpen) text += "\n    </Devices>";
            beginRootChild();
            text += "\n    <Devices";
            AppendAttribute(text, "ID", record.key.ownerId);
            text += '>';
            groupOpen = true;
            groupOwner = record.key.ownerId;
        }
        text += "\n        <Device";
        AppendAttribute(text, "Number", record.key.number);
        AppendTime(text, "DisconnectTime", record.disconnectedAt);
        // The channel that reported the gap: after a restart only a report of the same channel
        // closes it. Channel 0 is what a file without the attribute means.
        if (record.key.channel != 0) AppendAttribute(text, "Channel", record.key.channel);
        text += "/>";
    }
    if (groupOpen) text += "\n    </Devices>";

    bool listOpen = false;
    for (const SRetrieveOperation& operation : state.operations) {
        if (!Storable(operation)) continue;
        if (!listOpen) {
            beginRootChild();
            text += "\n    <Operations>";
            listOpen = true;
        }
        text += "\n        <Operation";
        AppendAttribute(text, "Devices", operation.device.ownerId);
        AppendAttribute(text, "Device", operation.device.number);
        AppendAttribute(text, "GUID", UuidText(operation.id));
        AppendTime(text, "StartTime", operation.gapStart);
        AppendTime(text, "EndTime", operation.gapEnd);
        AppendAttribute(text, "Attempts", operation.attempts);
        if (operation.inputs != 0) AppendAttribute(text, "Inputs", operation.inputs);
        // Clips and directories are child elements, which older readers pass over.
        bool parent = false;
        auto beginChild = [&] {
            if (!parent) text += '>';
            parent = true;
            text += "\n            <";
        };
        for (const SOperationDirectories& directories : operation.directories) {
            if (!Storable(directories)) continue;
            beginChild();
            text += "Directories";
            AppendAttribute(text, "Temporary", directories.temporary);
            AppendAttribute(text, "Output", directories.output);
            text += "/>";
        }
        for (const SStoredClip& clip : operation.storedClips) {
            if (!Storable(clip)) continue;
            beginChild();
            text += "Clip";
            AppendTime(text, "Start", clip.start);
            AppendTime(text, "Stop", clip.stop);
            AppendAttribute(text, "Input", clip.inputNumber);
            if (!clip.inputName.empty()) AppendAttribute(text, "InputName", clip.inputName);
            text += "/>";
        }
        text += parent ? "\n        </Operation>" : "/>";
    }
    if (listOpen) text += "\n    </Operations>";

    listOpen = false;
    for (const SStagedRecording& recording : state.stagedRecordings) {
        if (!Storable(recording)) continue;
        if (!listOpen) {
            beginRootChild();
            text += "\n    <Recordings>";
            listOpen = true;
        }
        text += "\n        <Recording";
        AppendAttribute(text, "GUID", UuidText(recording.operation));
        AppendAttribute(text, "Staged", recording.staged);
        AppendAttribute(text, "Path", recording.recording);
        text += "/>";
    }
    if (listOpen) text += "\n    </Recordings>";

    text += rootEmpty ? "/>\n" : "\n</Kivrec>\n";
    if (text.size() > kMaxStateFileBytes) {
        throw std::runtime_error("not saving the state to " + path + ": " +
                                 std::to_string(text.size()) + " bytes, more than it would read");
    }
    ReplaceFile(path, text.data(), text.size());
}

}  // namespace rimvault
