/*
 * Names, places and publishes recording files. A media file is named "mmss-CCCCCCCCr.ps", and its
 * index sits beside it under the same name plus "i". PublishRecording moves a staged index first
 * and then its media, both with no-replace renames. The target is the first free name at or near
 * the wanted second, and both directories are synced afterwards. A later call that finds an index
 * waiting without its media completes the move. Each operation has its own staging directory,
 * which is removed only when the operation ID is a canonical UUID.
 */
#include "rimvaultpi/mp4parser/RecordingFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace rimvault {
namespace {

// Candidate seconds run from 0 to 3599.
constexpr int kSecondsPerHour = 3600;

// Takes errno as saved by the caller, since later calls may change it.
std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Whether anything (a file, a directory, a dangling link) has this name. A name that cannot be
// looked at counts as taken, so that it is never chosen.
bool NameTaken(const std::string& path) {
    struct stat st;
    // lstat, so a dangling link counts as a name; any error other than ENOENT, such as EACCES,
    // also counts as taken.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A lone "/" is kept: "//" gives "/", "a//" gives "a".
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// `directory` + "/" + `name`, also when `directory` is "/" or ends in a slash.
std::string Join(const std::string& directory, const std::string& name) {
    const std::string base = WithoutTrailingSlashes(directory);
    // An empty directory leaves the name relative.
    if (base.empty()) return name;
    // base ends in '/' only when it is "/".
    return base.back() == '/' ? base + name : base + "/" + name;
}

// The media paths a recording of `channelId` starting at `secondOfHour` tries, in order; the
// first that `pick` accepts, or empty.
std::string FirstCandidate(const std::string& hourDirectory, int secondOfHour, uint32_t channelId,
                           const std::function<bool(const std::string&)>& pick) {
    // A second outside the hour yields no candidate at all.
    if (secondOfHour < 0 || secondOfHour >= kSecondsPerHour) return "";
    for (int k = 0; k < kSecondsPerHour; ++k) {
        // Tries the wanted second and each later one up to 3599, then the earlier ones downward.
        // For s = 3598 the order is 3598, 3599, 3597, …, 0, so every second of the hour is tried
        // exactly once.
        const int at =
            secondOfHour + k < kSecondsPerHour ? secondOfHour + k : kSecondsPerHour - 1 - k;
        const std::string path = Join(hourDirectory, RecordingFileName(at, channelId));
        if (pick(path)) return path;
    }
    return "";
}

// Creates `directory` and its missing parents; each new name is synced into its parent, so that
// files moved into it later survive a crash.
bool MakeDirectories(const std::string& directory, std::string& error) {
    struct stat st;
    // stat follows links, so a link to a directory is accepted.
    if (::stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = directory + " is not a directory";
        return false;
    }
    // Recursion ends because "/" and "." are their own parents.
    const std::string parent = DirectoryOf(WithoutTrailingSlashes(directory));
    if (parent != directory && !MakeDirectories(parent, error)) return false;
    // EEXIST is accepted, since the directory may appear between stat and mkdir.
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        error = ErrnoText("cannot create " + directory, errno);
        return false;
    }
    // Syncs the parent so that the new entry itself persists.
    return SyncDirectory(parent, error);
}

// Renames `from` to `to` unless `to` exists.
bool MoveNoReplace(const std::string& from, const std::string& to, std::string& error) {
    // With RENAME_NOREPLACE an existing target makes the call fail instead of being overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    int failure = errno;
    if (failure == EINVAL || failure == ENOSYS) {
        // A file system without the no-replace rename: look, then rename.
        if (NameTaken(to)) {
            failure = EEXIST;
        } else if (std::rename(from.c_str(), to.c_str()) == 0) {
            return true;
        } else {
            failure = errno;
        }
    }
    error = ErrnoText("cannot move " + from + " to " + to, failure);
    return false;
}

// 36 characters, with dashes at 8, 13, 18 and 23 and hex digits of either case elsewhere.
bool IsCanonicalUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// secondOfHour 754 and channel 0x1A give "1234-0000001Ar.ps", 17 characters, which fit the buffer.
std::string RecordingFileName(int secondOfHour, uint32_t channelId) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d-%08Xr.ps", secondOfHour / 60, secondOfHour % 60,
                  static_cast<unsigned>(channelId));
    return text;
}

// Inverse of RecordingFileName for seconds within the hour.
bool ParseRecordingFileName(const std::string& name, int& secondOfHour, uint32_t& channelId) {
    // "mmss-XXXXXXXXr.ps"
    if (name.size() != 17 || name[4] != '-' || name.compare(13, 4, "r.ps") != 0) return false;
    int digits[4];
    for (int i = 0; i < 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        digits[i] = name[i] - '0';
    }
    const int minute = digits[0] * 10 + digits[1];
    const int second = digits[2] * 10 + digits[3];
    if (minute >= 60 || second >= 60) return false;
    uint32_t channel = 0;
    for (size_t i = 5; i < 13; ++i) {
        const char c = name[i];
        uint32_t value;
        if (c >= '0' && c <= '9') {
            value = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            value = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;  // names are written in upper case only
        }
        // Eight hex digits fill exactly 32 bits, so nothing is shifted out.
        channel = channel << 4 | value;
    }
    secondOfHour = minute * 60 + second;
    channelId = channel;
    return true;
}

std::string StagingDirectory(const std::string& outputRoot, const std::string& operationId) {
    return Join(outputRoot, ".rimvault-" + operationId);
}

// Without a staging directory the result is a hidden sibling: "rec/0102-0000000Ar.ps" gives
// "rec/.0102-0000000Ar.ps". With one, the last four directory names are joined with nothing
// between them, followed by '-' and the name: "a/b/c/d/e/f.ps" gives "bcde-f.ps" there. Empty
// components from doubled slashes are skipped.
std::string StagedRecordingPath(const std::string& recordingPath,
                                const std::string& stagingDirectory) {
    const std::string name = FileNameOf(recordingPath);
    const size_t slash = recordingPath.rfind('/');
    if (stagingDirectory.empty()) {
        return (slash == std::string::npos ? "" : recordingPath.substr(0, slash + 1)) + "." + name;
    }
    std::vector<std::string> directories;
    if (slash != std::string::npos) {
        size_t start = 0;
        while (start < slash) {
            const size_t end = std::min(recordingPath.find('/', start), slash);
            if (end > start) directories.push_back(recordingPath.substr(start, end - start));
            start = end + 1;
        }
    }
    std::string flat;
    const size_t first = directories.size() > 4 ? directories.size() - 4 : 0;
    for (size_t i = first; i < directories.size(); ++i) flat += directories[i];
    if (!flat.empty()) flat += '-';
    return Join(stagingDirectory, flat + name);
}

std::string FreeRecordingPath(const std::string& hourDirectory, int secondOfHour,
                              uint32_t channelId,
                              const std::function<bool(const std::string& mediaPath)>& isTaken) {
    // A candidate is free when neither the media nor the index name exists and the caller's
    // isTaken, if set, does not claim it.
    return FirstCandidate(hourDirectory, secondOfHour, channelId, [&](const std::string& path) {
        return !NameTaken(path) && !NameTaken(path + "i") && !(isTaken && isTaken(path));
    });
}

PublishResult PublishRecording(const std::string& stagedPath, const std::string& recordingPath,
                               std::string& publishedPath, std::string& error) {
    publishedPath.clear();
    error.clear();
    const std::string stagedIndex = stagedPath + "i";
    const std::string directory = DirectoryOf(recordingPath);
    int second = 0;
    uint32_t channel = 0;
    const bool named = ParseRecordingFileName(FileNameOf(recordingPath), second, channel);
    // The final names this recording may take, in the order of the free-name rule; a name of
    // another form is the only one.
    auto first_candidate = [&](const std::function<bool(const std::string&)>& pick) {
        // A name outside the "mmss-" form is the only candidate.
        if (!named) return pick(recordingPath) ? recordingPath : std::string();
        return FirstCandidate(directory, second, channel, pick);
    };

    // With the staged media gone, only a pair already at recordingPath counts as done; other
    // candidate names are not checked.
    if (!NameTaken(stagedPath)) {
        if (NameTaken(recordingPath) && NameTaken(recordingPath + "i")) {
            publishedPath = recordingPath;
            return PublishResult::already_published;
        }
        error = NameTaken(stagedIndex)
                    ? "the staged index " + stagedIndex + " has no media file"
                    : "neither " + stagedPath + " nor " + recordingPath + " exists";
        return PublishResult::missing;
    }
    if (!MakeDirectories(directory, error)) return PublishResult::failed;

    // A staged index means a fresh start. Without it, an earlier call has already moved the index,
    // and this call searches for the name where that index waits alone.
    const bool index_staged = NameTaken(stagedIndex);
    std::string target;
    if (index_staged) {
        target = first_candidate(
            [](const std::string& p) { return !NameTaken(p) && !NameTaken(p + "i"); });
        if (target.empty()) {
            error = "no free name for " + recordingPath;
            return PublishResult::failed;
        }
        // The index goes first, so a stop between the two moves leaves the media staged, where the
        // branch below finds it.
        if (!MoveNoReplace(stagedIndex, target + "i", error)) return PublishResult::failed;
    } else {
        // An earlier call moved the index and stopped before the media: its index waits alone.
        target = first_candidate(
            [](const std::string& p) { return NameTaken(p + "i") && !NameTaken(p); });
        if (target.empty()) {
            error = "the staged media file " + stagedPath + " has no index";
            return PublishResult::missing;
        }
    }
    if (!MoveNoReplace(stagedPath, target, error)) {
        // The index goes back, so that a later call starts afresh.
        if (index_staged) (void)std::rename((target + "i").c_str(), stagedIndex.c_str());
        return PublishResult::failed;
    }
    // Both directories: a crash must find the files under one name, not under both.
    if (!SyncDirectory(directory, error) || !SyncDirectory(DirectoryOf(stagedPath), error)) {
        return PublishResult::failed;
    }
    publishedPath = target;
    return PublishResult::published;
}

bool RemoveStagingDirectory(const std::string& outputRoot, const std::string& operationId,
                            std::string& error) {
    // Checked before any path is built, so remove_all only ever removes ".rimvault-" followed by a
    // UUID under outputRoot.
    if (!IsCanonicalUuid(operationId)) {
        error = "not an operation ID: \"" + operationId + "\"";
        return false;
    }
    const std::string directory = StagingDirectory(outputRoot, operationId);
    boost::system::error_code ec;
    boost::filesystem::remove_all(directory, ec);
    if (ec) {
        error = "cannot remove " + directory + ": " + ec.message();
        return false;
    }
    return true;
}

bool SyncDirectory(const std::string& directory, std::string& error) {
    // O_DIRECTORY makes the open fail on anything but a directory.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText("cannot open " + directory, errno);
        return false;
    }
    // EINVAL: a file system that cannot sync a directory; nothing more can be done there.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    // errno is saved here because close may change it.
    const int failure = errno;
    ::close(fd);
    if (!synced) error = ErrnoText("cannot sync " + directory, failure);
    return synced;
}

}  // namespace rimvault
