#pragma once
// The retrieval engine: tracks capable devices and their connection gaps, turns every closed
// gap into a retrieval operation, and drives the operations one at a time through a storage
// status request, a disk-space reservation and a retrieval request, with retries.
//
// The engine has no threads and no locks. It is constructed and destroyed on the thread that
// opens and closes the plug-in; every other call comes from the plug-in's worker thread.
//
// The state file holds what a clean shutdown would write. A change of the gaps, the operations,
// the connected devices or the stored clips is written within about `saveInterval`, and never
// more often than once per `saveInterval`: `Tick` writes what an event only noted.
//
// Exactly once: each converted clip's recording is first written under a staging name and
// the clip is recorded with its operation. Only after a state write that holds both does the
// recording get its final name; a restart finishes what a crash interrupted. A clip already
// recorded is never converted again, and an operation that runs again asks the camera only for
// what follows the clips stored contiguously from its gap start.
//
// Failures: a failure answer or an operation that hears nothing for `stallTimeout` uses up one
// of its tries. A clip that could not be stored or a refused reservation is the server's
// failure, not the camera's: the operation waits (`firstBackOff`, doubling up to `lastBackOff`)
// while others go on, and no try is used. Neither does a crash or a stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "rimvaultpi/rimvault/IEventSink.h"
#include "rimvaultpi/rimvault/IKivServer.h"
#include "rimvaultpi/rimvault/IPersistentStore.h"
#include "rimvaultpi/rimvault/RimvaultTypes.h"

namespace rimvault {

// How the engine spaces its state writes, its retries after failures of the server, and how long
// it waits for a run that hears nothing.
struct SEngineTiming {
    std::chrono::milliseconds saveInterval{1000};
    std::chrono::milliseconds firstBackOff{std::chrono::minutes(1)};
    std::chrono::milliseconds lastBackOff{std::chrono::hours(1)};
    std::chrono::milliseconds stallTimeout{std::chrono::minutes(10)};
};

class CRimvault : public IEventSink {
  public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    using Timing = SEngineTiming;

    // Reads the saved state and gives the recordings staged before a crash their final names;
    // logs (does not raise) what cannot be read. `steadyClock` times the writes of the state
    // file, back-offs and stalls (std::chrono::steady_clock when empty).
    // REQUIRES: `server` and `store` outlive the engine.
    CRimvault(IKivServer& server, IPersistentStore& store, SteadyClock steadyClock = {},
              Timing timing = Timing());
    // Writes the state with every connected device as a gap that starts now; a failure also
    // goes to the system log.
    ~CRimvault() override;

    CRimvault(const CRimvault&) = delete;
    CRimvault& operator=(const CRimvault&) = delete;

    void OnCapableDevice(uint32_t ownerId, uint32_t number) override;
    void OnStorageStatus(const Uuid& id, uint32_t gigabytes) override;
    void OnStorageInputs(const Uuid& id, uint32_t inputs) override;
    void OnDeviceConnectStateChange(const ConnectionKey& key, EConnectedState state,
                                    uint32_t unused, TimePoint when) override;
    void OnRecordingDownloaded(const Uuid& id, const boost::filesystem::path& file,
                               kiv::ERecordingType type, TimePoint start, TimePoint end,
                               uint32_t inputNumber, const std::string& inputName) override;
    void OperationSucceeded(const Uuid& id) override;
    void OperationFailed(const Uuid& id, int32_t errorCode, TimePoint failedClipStart) override;
    void OnDiskSpaceReserved(Uuid id, const boost::filesystem::path& temporaryDirectory,
                             const boost::filesystem::path& outputDirectory) override;
    void OnDeviceDeleted(uint32_t ownerId, uint32_t number) override;
    void OnDiskSpaceRefused(const Uuid& id, const std::string& reason) override;

    // Rewrites the state file as a shutdown at `now` would. Called about once a minute by the
    // plug-in's worker.
    void Checkpoint(TimePoint now);
    // Writes the state file now if a change has not been written yet; otherwise does nothing.
    void Flush();
    // Called by the worker about ten times a second: ends stalled runs, starts operations
    // whose back-off is over, and writes changes that are due.
    void Tick();

    // Read-only views of the engine's state.
    bool Idle() const { return idle; }
    bool DeviceIsConnected(const DeviceKey& key) const;
    bool DeviceIsCapable(const DeviceKey& key) const;
    std::vector<SRetrieveOperation> Operations() const;
    std::vector<DisconnectRecord> DisconnectRecords() const;
    // Recordings that still wait for their final name.
    const std::vector<SStagedRecording>& StagedRecordings() const { return staged; }
    // Whether the operation waits for its back-off to end.
    bool WaitsToRetry(const Uuid& id) const;

  private:
    using OperationList = std::list<SRetrieveOperation>;
    using OperationPos = OperationList::iterator;
    using RecordList = std::list<DisconnectRecord>;
    using RecordPos = RecordList::iterator;

    using SteadyTime = std::chrono::steady_clock::time_point;

    // What the engine knows of an operation's current and earlier runs (not saved).
    struct Run {
        bool running = false;  // status request sent; not yet ended, failed or cut short
        bool cleaned = false;  // this run's reservation has cleared what earlier runs left
        SteadyTime lastHeard{};
        // The earliest start of a fetched clip of this run whose recording was not stored,
        // and the downloads kept for such clips.
        bool unstored = false;
        TimePoint firstUnstored;
        std::vector<boost::filesystem::path> keptDownloads;
        // Server-side failures: when it may run again, and the next wait.
        SteadyTime retryAfter{};
        std::chrono::milliseconds nextBackOff{0};
    };

    void AppendOperation(const SRetrieveOperation& operation);
    OperationPos FindOperation(const Uuid& id);
    OperationPos FirstOperationOf(const DeviceKey& device);
    void EraseOperation(OperationPos position);
    void StartNextOperation();
    bool MayStart(const SRetrieveOperation& operation, SteadyTime now) const;
    // Moves the gap start past the clips stored contiguously from it.
    void SkipStoredClips(SRetrieveOperation& operation);
    void RequestDiskSpace(const SRetrieveOperation& operation, uint32_t gigabytes);
    void EndOperation(OperationPos position);
    // The end of a run that does not end the operation: the kept downloads go, the reservation
    // is given back, and the gap start moves to `retryFrom` (when it lies in the gap).
    void EndRun(OperationPos operation, TimePoint retryFrom);
    // A failure of the operation: counted, then a retry from `retryFrom` or, beyond the retry
    // limit, the end of the operation with `reason` logged.
    void RetryOrGiveUp(OperationPos operation, TimePoint retryFrom, const std::string& reason);
    // A failure of the server: not counted; the operation waits, then runs from `retryFrom`.
    void RetryLater(OperationPos operation, TimePoint retryFrom, const std::string& reason);
    void Heard(const Uuid& id);

    void AppendRecord(const DisconnectRecord& record);
    RecordPos FindRecord(const ConnectionKey& key);
    void EraseRecord(RecordPos position);
    void AddConnected(const DeviceKey& device, uint32_t channel);
    bool RemoveConnected(const DeviceKey& device);

    // The disconnect records a shutdown at `now` would write.
    std::vector<DisconnectRecord> ShutdownRecords(TimePoint now) const;
    // Writes the state, then gives the staged recordings it holds their final names. Returns
    // the error text of a failed write, or an empty text.
    std::string SaveState(TimePoint now);
    void SaveIfChanged();
    void PublishStaged();
    bool HasStaged(const Uuid& id) const;

    IKivServer& server;
    IPersistentStore& store;
    std::set<DeviceKey> capableDevices;
    // Connect reports not yet matched by a disconnect report, per device, and the channel of
    // the latest of them.
    struct ConnectedDevice {
        uint32_t reports = 0;
        uint32_t channel = 0;
    };
    std::map<DeviceKey, ConnectedDevice> connectedDevices;
    // Open gaps in order of creation, with an index by connection key (records of one key
    // in order of creation).
    RecordList disconnectRecords;
    std::multimap<ConnectionKey, RecordPos> recordsByKey;
    // Operations in order of creation; the first one is the current one.
    OperationList operations;
    std::multimap<Uuid, OperationPos> operationsById;
    std::multimap<DeviceKey, OperationPos> operationsByDevice;
    bool idle = true;
    std::map<Uuid, Run> runs;
    std::vector<SStagedRecording> staged;
    // Ended operations whose staging directories go once their recordings are published.
    std::vector<std::pair<Uuid, std::vector<SOperationDirectories>>> endedStaging;
    // Operations given up since the list was last empty.
    unsigned givenUp = 0;
    // Gaps, operations or connected devices changed since the state file was last written.
    bool stateChanged = false;
    SteadyClock steadyClock;
    Timing timing;
    // When the last write of the state file was tried, and how the last one failed.
    SteadyTime lastWrite;
    bool written = false;
    std::string lastWriteError;
};

}  // namespace rimvault
