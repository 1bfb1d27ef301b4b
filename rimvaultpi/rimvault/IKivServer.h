#pragma once
// What the retrieval engine asks of the server: requests to other plug-ins, conversion of
// fetched files, status documents and log lines.
// [plug-in worker thread] every call; construction and destruction of the engine excepted.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "rimvaultpi/rimvault/RimvaultTypes.h"

namespace rimvault {

class IEventSink;

// What became of one fetched clip handed to the conversion.
enum class EClipOutcome {
    stored,     // its recording is written (under `staged.staged` when that is set)
    unusable,   // nothing of it can be stored (not a clip the converter reads); the file is gone
    refused,    // not a file of this operation; left alone
    notStored,  // its recording could not be written (a full disk, say); the file is kept
};

struct SClipOutcome {
    EClipOutcome outcome = EClipOutcome::stored;
    // When stored: the staged recording that still needs its final name (paths empty when
    // the recording was written under its final name already).
    SStagedRecording staged;
};

class IKivServer {
  public:
    virtual void RegisterEventSink(IEventSink* sink) = 0;
    virtual void ReserveDiskSpace(const Uuid& id, uint32_t gigabytes) = 0;
    virtual void CancelDiskSpaceReservation(const Uuid& id) = 0;
    // A new random (version 4) identifier for an operation of the device.
    virtual Uuid CreateOperation(uint32_t ownerId, uint32_t number) = 0;
    virtual void SendStatusRequest(Uuid id, uint32_t ownerId, uint32_t number, TimePoint gapStart,
                                   TimePoint gapEnd) = 0;
    virtual void SendRetrievalRequest(const Uuid& id, uint32_t ownerId, uint32_t number,
                                      TimePoint gapStart, TimePoint gapEnd,
                                      const boost::filesystem::path& temporaryDirectory,
                                      const boost::filesystem::path& outputDirectory) = 0;
    // Converts one fetched file; returns when the conversion has ended.
    virtual SClipOutcome DecontainerizeAndStore(const Uuid& id, uint32_t ownerId, uint32_t number,
                                                const boost::filesystem::path& file,
                                                const std::string& inputName, TimePoint start,
                                                TimePoint end, kiv::ERecordingType type) = 0;
    // Gives a staged recording its final name. True when it has its final name (also when that
    // was done before); false when it could not be moved: it stays staged, to be tried again.
    virtual bool PublishRecording(const SStagedRecording& recording) = 0;
    // Deletes a fetched file of the operation that is not to be converted (a clip stored
    // already, or one kept after a failed conversion). Only files inside a temporary directory
    // of the operation are touched.
    virtual void DiscardDownload(const Uuid& id, const boost::filesystem::path& file) = 0;
    // Removes what an operation's earlier runs left in `directories`: the temporary directories
    // named after the operation, with whatever was downloaded into them.
    virtual void RemoveDownloads(const Uuid& id,
                                 const std::vector<SOperationDirectories>& directories) = 0;
    // Removes the operation's staging directories below each output directory. REQUIRES: the
    // operation has no staged recording left to publish.
    virtual void RemoveStagingDirectories(
        const Uuid& id, const std::vector<SOperationDirectories>& directories) = 0;
    virtual void SendRimvaultStarting(TimePoint now) = 0;
    virtual void SendRimvaultDone(kiv::rimvault::RIMVAULT_STATUS status, TimePoint now) = 0;
    virtual void LogInfo(const std::string& text) = 0;
    virtual void LogError(const std::string& text) = 0;
    // An error that must reach the operator even when no log document is delivered any more
    // (the final save at shutdown): the system log.
    virtual void AlertSystemLog(const std::string& text) = 0;
    virtual ~IKivServer() = default;
};

}  // namespace rimvault
