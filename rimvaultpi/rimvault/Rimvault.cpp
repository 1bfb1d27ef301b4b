#include "rimvaultpi/rimvault/Rimvault.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace rimvault {

namespace {

// A disconnect report stands for a gap that began this long before the reported time.
constexpr std::chrono::seconds kDisconnectLead(10);
// An operation is given up when a failure brings its attempts above this.
constexpr int32_t kRetryLimit = 2;

std::string DeviceText(const DeviceKey& device) {
    return std::to_string(device.ownerId) + " " + std::to_string(device.number);
}

}  // namespace

CRimvault::CRimvault(IKivServer& server, IPersistentStore& store, SteadyClock steadyClock,
                     Timing timing)
    : server(server), store(store), steadyClock(std::move(steadyClock)), timing(timing) {
    if (!this->steadyClock) this->steadyClock = [] { return std::chrono::steady_clock::now(); };
    server.LogInfo("Rimvault - reading saved state and loading.");
    SRimvaultState state;
    try {
        const SStateReadReport report = store.ReadRimvaultState(state);
        if (report.missing) server.LogInfo("Rimvault - no saved state; starting empty.");
        for (const std::string& note : report.notes) server.LogInfo("Rimvault - " + note);
        for (const std::string& problem : report.problems) {
            server.LogError("Rimvault - Error '" + problem + "' reading Rim Vault persisted state.");
        }
    } catch (const std::exception& error) {
        server.LogError(std::string("Rimvault - Error '") + error.what() +
                        "' reading Rim Vault persisted state.");
    }
    // Whatever was read before an error is kept.
    for (const DisconnectRecord& record : state.disconnectRecords) AppendRecord(record);
    for (const SRetrieveOperation& operation : state.operations) AppendOperation(operation);
    staged = std::move(state.stagedRecordings);
    stateChanged = false;

    // Recordings staged before a crash or stop: the file says their clips are stored, so they
    // get their final names now. The staging directories of operations that have ended go.
    if (!staged.empty()) {
        std::vector<std::pair<Uuid, std::vector<SOperationDirectories>>> ended;
        for (const SStagedRecording& recording : staged) {
            if (FindOperation(recording.operation) != operations.end()) continue;
            // The staging directory lies right below the output directory.
            const boost::filesystem::path output =
                boost::filesystem::path(recording.staged).parent_path().parent_path();
            ended.push_back({recording.operation, {SOperationDirectories{"", output.string()}}});
        }
        endedStaging = std::move(ended);
        PublishStaged();
        stateChanged = true;
    }
}

CRimvault::~CRimvault() {
    try {
        server.LogInfo("Rimvault - saving state and unloading.");
        std::string error = SaveState(store.Now());
        // Once more without the recordings that write let us publish.
        if (error.empty() && stateChanged) error = SaveState(store.Now());
        // Nobody may deliver the log document any more at shutdown.
        if (!error.empty()) {
            server.AlertSystemLog("Rimvault - Error '" + error +
                                  "' writing Rim Vault persisted state.");
        }
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

// ---- device tracking and gaps -------------------------------------------------------------

void CRimvault::OnCapableDevice(uint32_t ownerId, uint32_t number) {
    capableDevices.insert(DeviceKey{ownerId, number});
}

void CRimvault::OnDeviceConnectStateChange(const ConnectionKey& key, EConnectedState state,
                                           uint32_t /*unused*/, TimePoint when) {
    const DeviceKey device = key.Device();
    if (!DeviceIsCapable(device)) return;
    // A report without a time arrives as a time before 1970; a gap that far back would fetch
    // the camera's whole storage, so such a report counts as happening now.
    if (when < TimePoint()) when = store.Now();

    const RecordPos record = FindRecord(key);
    if (record != disconnectRecords.end()) {
        // A second disconnect report keeps the first gap start.
        if (state != CONNECTED) return;
        if (operations.empty()) {
            givenUp = 0;
            server.LogInfo("Rimvault - operation starting.");
            server.SendRimvaultStarting(store.Now());
        }
        SRetrieveOperation operation;
        operation.device = device;
        operation.id = server.CreateOperation(device.ownerId, device.number);
        operation.gapStart = record->disconnectedAt;
        operation.gapEnd = when;
        operation.attempts = 0;
        server.LogInfo("Rimvault - creating operation id " + UuidText(operation.id) +
                       " for device " + DeviceText(device));
        AppendOperation(operation);
        EraseRecord(record);
        AddConnected(device, key.channel);
        if (idle) StartNextOperation();
        SaveIfChanged();
        return;
    }

    if (state == DISCONNECTED) {
        bool current = false;
        const OperationPos operation = FirstOperationOf(device);
        if (operation != operations.end()) {
            current = operation->id == operations.front().id;
            server.LogInfo(std::string("Rimvault - disconnect during ") +
                           (current ? "current " : "") + "operation " + UuidText(operation->id) +
                           " for device " + DeviceText(device));
        }
        RemoveConnected(device);
        // The device's runs are cut short; its operations start again when it is back.
        const auto ofDevice = operationsByDevice.equal_range(device);
        for (auto it = ofDevice.first; it != ofDevice.second; ++it) {
            const auto run = runs.find(it->second->id);
            if (run != runs.end()) run->second.running = false;
        }
        AppendRecord(DisconnectRecord{key, when - kDisconnectLead});
        if (current) StartNextOperation();
        SaveIfChanged();
        return;
    }

    if (state == CONNECTED) {
        AddConnected(device, key.channel);
        stateChanged = true;  // it is written as a gap that starts at the next write
        // Operations restored at start wait for their device; start one as soon as its device
        // is back, whichever channel reports it.
        if (idle && FirstOperationOf(device) != operations.end()) StartNextOperation();
        SaveIfChanged();
    }
}

void CRimvault::OnDeviceDeleted(uint32_t ownerId, uint32_t number) {
    const DeviceKey device{ownerId, number};
    capableDevices.erase(device);
    if (RemoveConnected(device)) {
        // It no longer appears as a gap in the next write.
        stateChanged = true;
    } else {
        const RecordPos record = FindRecord(ConnectionKey{ownerId, number, 0, 0});
        if (record != disconnectRecords.end()) EraseRecord(record);
    }
    SaveIfChanged();
}

bool CRimvault::DeviceIsConnected(const DeviceKey& key) const {
    return connectedDevices.count(key) != 0;
}

bool CRimvault::DeviceIsCapable(const DeviceKey& key) const {
    return capableDevices.count(key) != 0;
}

void CRimvault::AddConnected(const DeviceKey& device, uint32_t channel) {
    ConnectedDevice& connected = connectedDevices[device];
    ++connected.reports;
    connected.channel = channel;
}

bool CRimvault::RemoveConnected(const DeviceKey& device) {
    const auto found = connectedDevices.find(device);
    if (found == connectedDevices.end()) return false;
    if (--found->second.reports == 0) connectedDevices.erase(found);
    return true;
}

// ---- sequencing ---------------------------------------------------------------------------

void CRimvault::StartNextOperation() {
    if (operations.empty()) return;
    const SteadyTime now = steadyClock();
    OperationPos operation = operations.begin();
    while (operation != operations.end() && !MayStart(*operation, now)) ++operation;
    if (operation == operations.end()) {
        idle = true;
        return;
    }
    // An operation already under way is not asked for again: a second run would reserve and
    // fetch its clips a second time, and count a start that never failed.
    Run& run = runs[operation->id];
    if (run.running) {
        idle = false;
        return;
    }
    run.running = true;
    run.cleaned = false;
    run.lastHeard = now;
    SkipStoredClips(*operation);
    server.LogInfo("Rimvault - requesting device storage info for " +
                   DeviceText(operation->device) + " from " + FormatUtc(operation->gapStart) +
                   " to " + FormatUtc(operation->gapEnd));
    server.SendStatusRequest(operation->id, operation->device.ownerId, operation->device.number,
                             operation->gapStart, operation->gapEnd);
    ++operation->attempts;
    idle = false;
    stateChanged = true;
}

bool CRimvault::MayStart(const SRetrieveOperation& operation, SteadyTime now) const {
    if (!DeviceIsConnected(operation.device)) return false;
    const auto run = runs.find(operation.id);
    return run == runs.end() || run->second.running || run->second.retryAfter <= now;
}

void CRimvault::SkipStoredClips(SRetrieveOperation& operation) {
    // Only when every input's clips are known: a camera with two inputs may deliver all of the
    // first input's clips before any of the second's.
    if (operation.storedClips.empty() || operation.inputs == 0) return;
    std::map<std::pair<uint32_t, std::string>, std::vector<const SStoredClip*>> byInput;
    for (const SStoredClip& clip : operation.storedClips) {
        byInput[{clip.inputNumber, clip.inputName}].push_back(&clip);
    }
    if (byInput.size() < operation.inputs) return;
    // Per input, the end of its clips stored contiguously from the gap start; the earliest of
    // these is where the camera must be asked from.
    TimePoint from = operation.gapEnd;
    size_t skipped = 0;
    for (auto& entry : byInput) {
        std::vector<const SStoredClip*>& clips = entry.second;
        std::sort(clips.begin(), clips.end(),
                  [](const SStoredClip* a, const SStoredClip* b) { return a->start < b->start; });
        TimePoint end = operation.gapStart;
        for (const SStoredClip* clip : clips) {
            if (clip->start > end) break;
            if (clip->stop > end) {
                end = clip->stop;
                ++skipped;
            }
        }
        from = std::min(from, end);
    }
    if (from >= operation.gapEnd || from <= operation.gapStart) return;
    server.LogInfo("Rimvault - " + std::to_string(skipped) + " recording(s) of operation " +
                   UuidText(operation.id) + " are stored already; asking only from " +
                   FormatUtc(from) + ".");
    operation.gapStart = from;
    // Clips that end before the new start cannot be reported for it any more.
    operation.storedClips.erase(
        std::remove_if(operation.storedClips.begin(), operation.storedClips.end(),
                       [from](const SStoredClip& clip) { return clip.stop < from; }),
        operation.storedClips.end());
    stateChanged = true;
}

bool CRimvault::WaitsToRetry(const Uuid& id) const {
    const auto run = runs.find(id);
    return run != runs.end() && !run->second.running && run->second.retryAfter > steadyClock();
}

void CRimvault::Heard(const Uuid& id) {
    const auto run = runs.find(id);
    if (run != runs.end()) run->second.lastHeard = steadyClock();
}

void CRimvault::OnStorageInputs(const Uuid& id, uint32_t inputs) {
    const OperationPos operation = FindOperation(id);
    if (operation == operations.end() || inputs <= operation->inputs) return;
    operation->inputs = inputs;
    stateChanged = true;
}

void CRimvault::OnStorageStatus(const Uuid& id, uint32_t gigabytes) {
    const OperationPos operation = FindOperation(id);
    if (operation == operations.end()) {
        server.LogError("Rimvault - operation " + UuidText(id) + " not found.");
        return;
    }
    Heard(id);
    RequestDiskSpace(*operation, gigabytes);
}

void CRimvault::RequestDiskSpace(const SRetrieveOperation& operation, uint32_t gigabytes) {
    server.LogInfo("Rimvault - requesting disk space reservation of " + std::to_string(gigabytes) +
                   " GB for operation " + UuidText(operation.id) + " device " +
                   DeviceText(operation.device));
    server.ReserveDiskSpace(operation.id, gigabytes);
}

void CRimvault::OnDiskSpaceReserved(Uuid id, const boost::filesystem::path& temporaryDirectory,
                                    const boost::filesystem::path& outputDirectory) {
    const OperationPos operation = FindOperation(id);
    if (operation == operations.end()) {
        server.LogError("Rimvault - operation " + UuidText(id) +
                        " in disk space response was not found.");
        return;
    }
    Heard(id);
    const SOperationDirectories directories{temporaryDirectory.string(), outputDirectory.string()};
    if (std::find(operation->directories.begin(), operation->directories.end(), directories) ==
        operation->directories.end()) {
        operation->directories.push_back(directories);
        stateChanged = true;
    }
    // Nothing is fetched before the state file holds the operation and these directories:
    // after a crash, only the operations it holds get their downloads and staged recordings
    // cleared. The write also gives recordings staged and recorded their final names.
    Run& run = runs[id];
    if (stateChanged || (!run.cleaned && HasStaged(id))) SaveState(store.Now());
    // The first reservation of a run clears what earlier runs left behind: downloads kept
    // after a failed conversion, and staged recordings of a conversion a crash cut short.
    if (!run.cleaned) {
        run.cleaned = true;
        if (!HasStaged(id)) server.RemoveStagingDirectories(id, operation->directories);
        server.RemoveDownloads(id, operation->directories);
    }
    server.LogInfo("Rimvault - requesting recordings from " + DeviceText(operation->device) +
                   " gap start time" + FormatUtc(operation->gapStart) + " gap end time " +
                   FormatUtc(operation->gapEnd));
    server.SendRetrievalRequest(id, operation->device.ownerId, operation->device.number,
                                operation->gapStart, operation->gapEnd, temporaryDirectory,
                                outputDirectory);
    SaveIfChanged();
}

void CRimvault::OnDiskSpaceRefused(const Uuid& id, const std::string& reason) {
    const OperationPos operation = FindOperation(id);
    if (operation == operations.end()) {
        server.LogError("Rimvault - operation " + UuidText(id) +
                        " in disk space refusal was not found.");
        return;
    }
    RetryLater(operation, operation->gapStart, "the disk space reservation was refused (" +
                                                   reason + ")");
    SaveIfChanged();
}

// ---- completion, failure and retry --------------------------------------------------------

void CRimvault::OnRecordingDownloaded(const Uuid& id, const boost::filesystem::path& file,
                                      kiv::ERecordingType type, TimePoint start, TimePoint end,
                                      uint32_t inputNumber, const std::string& inputName) {
    const OperationPos operation = FindOperation(id);
    if (operation == operations.end()) return;
    Heard(id);
    const DeviceKey device = operation->device;
    const SStoredClip clip{start, end, inputNumber, inputName};
    // A clip reported without its times cannot be told from another: it is never taken for
    // one stored already, and not recorded.
    const bool identified = WholeSeconds(start) < WholeSeconds(end);
    for (const SStoredClip& stored : operation->storedClips) {
        if (!identified) break;
        if (!SameClip(stored, clip)) continue;
        server.LogInfo("Rimvault - recording from " + FormatUtc(start) + " to " + FormatUtc(end) +
                       " of input " + std::to_string(inputNumber) + " of operation " +
                       UuidText(id) + " is stored already; its download was deleted.");
        server.DiscardDownload(id, file);
        return;
    }
    const SClipOutcome outcome =
        server.DecontainerizeAndStore(id, device.ownerId, device.number, file, inputName, start,
                                      end, type);
    switch (outcome.outcome) {
        case EClipOutcome::stored:
            if (identified) operation->storedClips.push_back(clip);
            if (!outcome.staged.staged.empty()) staged.push_back(outcome.staged);
            stateChanged = true;
            break;
        case EClipOutcome::unusable:
        case EClipOutcome::refused:
            break;
        case EClipOutcome::notStored: {
            // The operation must not end as a success while this clip's video is not stored:
            // its success answer becomes a later retry from the earliest such clip.
            server.LogError("Rimvault - recording from " + FormatUtc(start) + " of operation " +
                            UuidText(id) + " for device " + DeviceText(device) +
                            " was not stored.");
            Run& run = runs[id];
            if (!run.unstored || start < run.firstUnstored) run.firstUnstored = start;
            run.unstored = true;
            run.keptDownloads.push_back(file);
            break;
        }
    }
    SaveIfChanged();
}

void CRimvault::OperationSucceeded(const Uuid& id) {
    const OperationPos operation = FindOperation(id);
    if (operation == operations.end()) {
        server.LogInfo("Rimvault - done signal for unknown operation.");
        return;
    }
    const auto run = runs.find(id);
    if (run != runs.end() && run->second.unstored) {
        server.LogError("Rimvault - retrieve operation " + UuidText(id) + " for device " +
                        DeviceText(operation->device) +
                        " completed, but not every recording was stored.");
        RetryLater(operation, run->second.firstUnstored, "a recording could not be stored");
    } else {
        server.LogInfo("Rimvault - retrieve operation " + UuidText(id) + " for device " +
                       DeviceText(operation->device) + " completed successfully.");
        EndOperation(operation);
    }
    SaveIfChanged();
}

void CRimvault::OperationFailed(const Uuid& id, int32_t errorCode, TimePoint failedClipStart) {
    const OperationPos operation = FindOperation(id);
    if (operation == operations.end()) {
        server.LogInfo("Rimvault - operation failed received for unknown operation.");
        return;
    }
    server.LogError("Rimvault - retrieve operation " + UuidText(id) + " for device " +
                    DeviceText(operation->device) + " completed with error " +
                    std::to_string(errorCode));
    // A clip of this run that was fetched but not stored is fetched again too.
    const auto run = runs.find(id);
    if (run != runs.end() && run->second.unstored && run->second.firstUnstored < failedClipStart) {
        failedClipStart = run->second.firstUnstored;
    }
    RetryOrGiveUp(operation, failedClipStart,
                  "the device answered with error " + std::to_string(errorCode));
    SaveIfChanged();
}

void CRimvault::EndRun(OperationPos operation, TimePoint retryFrom) {
    const Uuid id = operation->id;
    Run& run = runs[id];
    // Downloads kept for clips that could not be stored are fetched again by the next run.
    for (const boost::filesystem::path& file : run.keptDownloads) server.DiscardDownload(id, file);
    run.keptDownloads.clear();
    run.unstored = false;
    run.running = false;
    // A clip time that is missing (-1 s) or outside the gap would widen the retrieval, so the
    // gap start only moves forward.
    if (retryFrom >= operation->gapStart && retryFrom <= operation->gapEnd) {
        operation->gapStart = retryFrom;
    }
    server.CancelDiskSpaceReservation(id);
    stateChanged = true;
}

void CRimvault::RetryOrGiveUp(OperationPos operation, TimePoint retryFrom,
                              const std::string& reason) {
    ++operation->attempts;
    if (operation->attempts > kRetryLimit) {
        server.LogError("Rimvault - operation " + UuidText(operation->id) + " for device " +
                        DeviceText(operation->device) + " exceeded the retry limit. Last failure: " +
                        reason + "; it is not tried again.");
        ++givenUp;
        EndOperation(operation);
        return;
    }
    EndRun(operation, retryFrom);
    StartNextOperation();
}

void CRimvault::RetryLater(OperationPos operation, TimePoint retryFrom,
                           const std::string& reason) {
    // The run ends without a failure: it gives back the try its start counted, so that no
    // amount of waiting brings the operation nearer to the retry limit.
    const auto current = runs.find(operation->id);
    if (current != runs.end() && current->second.running && operation->attempts > 0) {
        --operation->attempts;
    }
    EndRun(operation, retryFrom);
    Run& run = runs[operation->id];
    if (run.nextBackOff.count() == 0) run.nextBackOff = timing.firstBackOff;
    const std::chrono::milliseconds wait = run.nextBackOff;
    run.retryAfter = steadyClock() + wait;
    run.nextBackOff = std::min(wait * 2, timing.lastBackOff);
    server.LogError("Rimvault - operation " + UuidText(operation->id) + " for device " +
                    DeviceText(operation->device) + " is tried again in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                    " s: " + reason + ". This does not count as a failed try.");
    StartNextOperation();
}

void CRimvault::EndOperation(OperationPos position) {
    const Uuid id = position->id;
    const auto run = runs.find(id);
    if (run != runs.end()) {
        for (const boost::filesystem::path& file : run->second.keptDownloads) {
            server.DiscardDownload(id, file);
        }
    }
    // The downloads go before the reservation is given back.
    server.RemoveDownloads(id, position->directories);
    server.CancelDiskSpaceReservation(id);
    // Its staged recordings get their final names after the next write; then its staging
    // directories go.
    if (HasStaged(id)) {
        endedStaging.push_back({id, position->directories});
    } else {
        server.RemoveStagingDirectories(id, position->directories);
    }
    EraseOperation(position);
    if (!operations.empty()) {
        StartNextOperation();
        return;
    }
    idle = true;
    server.SendRimvaultDone(kiv::rimvault::RIMVAULT_DONE, store.Now());
    if (givenUp == 0) {
        server.LogInfo("Rimvault - all operations completed successfully.");
    } else {
        server.LogError("Rimvault - all operations ended; " + std::to_string(givenUp) +
                        " of them were given up after the retry limit.");
    }
    givenUp = 0;
}

void CRimvault::Tick() {
    const SteadyTime now = steadyClock();
    // A run that hears nothing for too long counts as failed, from its first clip not stored.
    std::vector<Uuid> stalled;
    bool retryDue = false;
    for (const auto& entry : runs) {
        const Run& run = entry.second;
        if (run.running && now - run.lastHeard >= timing.stallTimeout) stalled.push_back(entry.first);
        if (!run.running && run.retryAfter != SteadyTime() && run.retryAfter <= now) retryDue = true;
    }
    for (const Uuid& id : stalled) {
        const OperationPos operation = FindOperation(id);
        if (operation == operations.end()) continue;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(timing.stallTimeout).count();
        server.LogError("Rimvault - operation " + UuidText(id) + " for device " +
                        DeviceText(operation->device) + " heard nothing for " +
                        std::to_string(seconds) + " s; it counts as failed.");
        RetryOrGiveUp(operation, operation->gapStart,
                      "no answer for " + std::to_string(seconds) + " s");
    }
    if (retryDue) {
        for (auto& entry : runs) {
            if (entry.second.retryAfter <= now) entry.second.retryAfter = SteadyTime();
        }
        if (idle) StartNextOperation();
    }
    SaveIfChanged();
}

// ---- lists --------------------------------------------------------------------------------

void CRimvault::AppendOperation(const SRetrieveOperation& operation) {
    const OperationPos position = operations.insert(operations.end(), operation);
    // Equal keys keep insertion order, so the first entry of a key is the first in the list.
    operationsById.emplace(operation.id, position);
    operationsByDevice.emplace(operation.device, position);
    stateChanged = true;
}

CRimvault::OperationPos CRimvault::FindOperation(const Uuid& id) {
    const auto found = operationsById.find(id);
    return found == operationsById.end() ? operations.end() : found->second;
}

CRimvault::OperationPos CRimvault::FirstOperationOf(const DeviceKey& device) {
    const auto found = operationsByDevice.find(device);
    return found == operationsByDevice.end() ? operations.end() : found->second;
}

namespace {

template <typename Index, typename Key, typename Position>
void EraseFromIndex(Index& index, const Key& key, Position position) {
    auto range = index.equal_range(key);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second == position) {
            index.erase(entry);
            return;
        }
    }
}

}  // namespace

void CRimvault::EraseOperation(OperationPos position) {
    runs.erase(position->id);
    EraseFromIndex(operationsById, position->id, position);
    EraseFromIndex(operationsByDevice, position->device, position);
    operations.erase(position);
    stateChanged = true;
}

void CRimvault::AppendRecord(const DisconnectRecord& record) {
    const RecordPos position = disconnectRecords.insert(disconnectRecords.end(), record);
    recordsByKey.emplace(record.key, position);
    stateChanged = true;
}

CRimvault::RecordPos CRimvault::FindRecord(const ConnectionKey& key) {
    const auto found = recordsByKey.find(key);
    return found == recordsByKey.end() ? disconnectRecords.end() : found->second;
}

void CRimvault::EraseRecord(RecordPos position) {
    EraseFromIndex(recordsByKey, position->key, position);
    disconnectRecords.erase(position);
    stateChanged = true;
}

std::vector<SRetrieveOperation> CRimvault::Operations() const {
    return std::vector<SRetrieveOperation>(operations.begin(), operations.end());
}

std::vector<DisconnectRecord> CRimvault::DisconnectRecords() const {
    return std::vector<DisconnectRecord>(disconnectRecords.begin(), disconnectRecords.end());
}

// ---- persisted state ----------------------------------------------------------------------

std::vector<DisconnectRecord> CRimvault::ShutdownRecords(TimePoint now) const {
    std::vector<DisconnectRecord> records(disconnectRecords.begin(), disconnectRecords.end());
    for (const auto& entry : connectedDevices) {
        // Keyed by the channel that reported the device connected, so that the same channel's
        // report after the restart closes the gap.
        const ConnectionKey key{entry.first.ownerId, entry.first.number, 0, entry.second.channel};
        // One gap per connected device; an open gap of the same key already starts earlier.
        if (recordsByKey.count(key) == 0) records.push_back(DisconnectRecord{key, now});
    }
    return records;
}

std::string CRimvault::SaveState(TimePoint now) {
    written = true;
    lastWrite = steadyClock();
    SRimvaultState state;
    state.disconnectRecords = ShutdownRecords(now);
    state.operations = Operations();
    // A run cut short by a crash or a stop must not use up a try: the start of a run under way
    // is not counted in what is written.
    for (SRetrieveOperation& operation : state.operations) {
        const auto run = runs.find(operation.id);
        if (run != runs.end() && run->second.running) --operation.attempts;
    }
    state.stagedRecordings = staged;
    try {
        store.WriteRimvaultState(state);
    } catch (const std::exception& error) {
        // A failure that lasts is logged once, not once a second.
        if (lastWriteError != error.what()) {
            lastWriteError = error.what();
            server.LogError(std::string("Rimvault - Error '") + error.what() +
                            "' writing Rim Vault persisted state.");
        }
        return error.what();
    }
    if (!lastWriteError.empty()) server.LogInfo("Rimvault - the state file is written again.");
    lastWriteError.clear();
    stateChanged = false;
    PublishStaged();
    return std::string();
}

void CRimvault::PublishStaged() {
    std::vector<SStagedRecording> left;
    for (const SStagedRecording& recording : staged) {
        if (!server.PublishRecording(recording)) left.push_back(recording);
    }
    // The file still lists the recordings just published (publishing them again would do
    // nothing); the next write leaves them out.
    if (left.size() != staged.size()) stateChanged = true;
    staged = std::move(left);
    std::vector<std::pair<Uuid, std::vector<SOperationDirectories>>> waiting;
    for (auto& entry : endedStaging) {
        if (HasStaged(entry.first)) {
            waiting.push_back(std::move(entry));
        } else {
            server.RemoveStagingDirectories(entry.first, entry.second);
        }
    }
    endedStaging = std::move(waiting);
}

bool CRimvault::HasStaged(const Uuid& id) const {
    for (const SStagedRecording& recording : staged) {
        if (recording.operation == id) return true;
    }
    return false;
}

void CRimvault::SaveIfChanged() {
    if (!stateChanged) return;
    if (written && steadyClock() - lastWrite < timing.saveInterval) return;  // noted only
    SaveState(store.Now());
}

void CRimvault::Flush() {
    if (stateChanged) SaveState(store.Now());
}

void CRimvault::Checkpoint(TimePoint now) { SaveState(now); }

}  // namespace rimvault
