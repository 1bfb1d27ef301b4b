#pragma once
// The names and moves of PS recordings on disk. A recording is written under a staged name and
// gets its final name only once it is complete: in an operation's staging directory (the
// retrieval keeps its record of the recording before it publishes it), or under a hidden name
// beside the final one. Final names are "<root>/YYYY/MM/DD/HH/mmss-XXXXXXXXr.ps" (second of the
// hour, channel ID in hex); every index file is its media path plus "i".

#include <cstdint>
#include <functional>
#include <string>

namespace rimvault {

// "mmss-XXXXXXXXr.ps" for `secondOfHour` (0..3599) and `channelId`.
std::string RecordingFileName(int secondOfHour, uint32_t channelId);

// The second of the hour and the channel ID of a media file name made by RecordingFileName (no
// directory); false for any other name.
bool ParseRecordingFileName(const std::string& name, int& secondOfHour, uint32_t& channelId);

// The staging directory of one retrieval operation: "<outputRoot>/.rimvault-<operationId>",
// one slash between. `operationId` is a canonical UUID text (36 characters).
std::string StagingDirectory(const std::string& outputRoot, const std::string& operationId);

// Where the recording to be published as `recordingPath` is written. In `stagingDirectory`: one
// flat name of its last four directory names and its file name, "YYYY/MM/DD/HH/mmss-..r.ps"
// becoming "YYYYMMDDHH-mmss-..r.ps" (the fields have fixed widths, so no two final paths share
// one). Without a staging directory: "<its directory>/.<its file name>". The index is the
// result plus "i".
std::string StagedRecordingPath(const std::string& recordingPath,
                                const std::string& stagingDirectory);

// The first free media path in `hourDirectory` for a recording of `channelId` that starts at
// `secondOfHour`: that second, the next ones up to 59:59, then the nearest free second before
// the start, so that a name never leaves its hour. A name is taken when anything has the media
// or the index name, or when `isTaken` (if set) says so. Empty when every second of the hour is
// taken or `secondOfHour` is outside 0..3599.
std::string FreeRecordingPath(const std::string& hourDirectory, int secondOfHour,
                              uint32_t channelId,
                              const std::function<bool(const std::string& mediaPath)>& isTaken);

enum class PublishResult {
    published,          // moved now
    already_published,  // an earlier call had moved it
    missing,            // there is no whole recording to publish
    failed,             // a file operation failed: `error` says which
};

// Moves the complete recording staged at `stagedPath` (see StagedRecordingPath) to its final
// names: the index first, then the media, so that no reader ever finds a media file without its
// whole index; then syncs both directories. Creates the final directory when it is missing. When
// `recordingPath` is taken by another recording, the next free name (FreeRecordingPath from the
// second in its name) is used; `publishedPath` gets the path used. Never replaces a file.
//
// Safe to repeat after a crash at any point: a staged media file whose index was already moved
// joins that index (the first index without media among the candidate names); with both staged
// files gone, a recording at `recordingPath` counts as already published (it cannot be told
// apart from another recording that took the name meanwhile). Returns missing, with the reason
// in `error`, when there is nothing to publish: no staged media and no final recording, or a
// staged media file whose index is nowhere. failed comes with the operation and its strerror.
PublishResult PublishRecording(const std::string& stagedPath, const std::string& recordingPath,
                               std::string& publishedPath, std::string& error);

// Removes StagingDirectory(outputRoot, operationId) with everything in it (symbolic links are
// removed, not followed). A missing directory is success. False, with `error`, when it cannot be
// removed or `operationId` is not a canonical UUID text (so no other path is ever removed).
bool RemoveStagingDirectory(const std::string& outputRoot, const std::string& operationId,
                            std::string& error);

// Makes the names in `directory` durable (fsync of the directory). False, with `error`, on
// failure.
bool SyncDirectory(const std::string& directory, std::string& error);

}  // namespace rimvault
