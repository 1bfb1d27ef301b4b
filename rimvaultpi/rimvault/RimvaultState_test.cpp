// The engine's persisted state, clips stored exactly once, and failures on the server's side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rimvaultpi/rimvault/RimvaultEngineFixture.h"

namespace rimvault {
namespace {

using namespace enginetest;

// ---- persisted state ----------------------------------------------------------------------

TEST_F(RimvaultEngine, StartWithoutStateFile) {
    Start();
    EXPECT_EQ(Posted(true),
              (std::vector<std::string>{
                  "log 25 Rimvault - reading saved state and loading.",
                  "log 25 Rimvault - no saved state; starting empty.",
              }));
    EXPECT_TRUE(engine->Operations().empty());
    EXPECT_FALSE(fs::exists(store.Path()));
    // A connected device is written as a gap from the write, so that a crash keeps its outage.
    Capable(1);
    EXPECT_FALSE(fs::exists(store.Path()));
    Connect(1, T);
    ASSERT_EQ(StoredRecords().size(), 1u);
    EXPECT_EQ(StoredRecords()[0].disconnectedAt, now);
}

TEST_F(RimvaultEngine, StartRestoresTheStateAndLeavesTheFileAsItIs) {
    std::vector<DisconnectRecord> records = {
        DisconnectRecord{ConnectionKey{kOwner, 5, 0, 0}, FromSeconds(T - 50)}};
    std::vector<SRetrieveOperation> operations(2);
    operations[0].device = DeviceKey{kOwner, 1};
    operations[0].id = ParseGuid("11111111-2222-4333-8444-555555555555");
    operations[0].gapStart = FromSeconds(T - 10);
    operations[0].gapEnd = FromSeconds(T + 1800);
    operations[0].attempts = 1;
    operations[1] = operations[0];
    operations[1].device = DeviceKey{kOwner, 2};
    operations[1].id = ParseGuid("21111111-2222-4333-8444-555555555555");
    Save(records, operations);
    const std::string saved = ReadText(store.Path());

    Start();
    EXPECT_EQ(Posted(true),
              std::vector<std::string>{"log 25 Rimvault - reading saved state and loading."});
    ASSERT_EQ(engine->Operations().size(), 2u);
    EXPECT_EQ(engine->Operations()[1].id, operations[1].id);
    ASSERT_EQ(engine->DisconnectRecords().size(), 1u);
    EXPECT_EQ(ReadText(store.Path()), saved);

    // The restored gap closes on channel 0 and becomes the third operation; the first
    // operation of the list (device 1 not connected) is skipped, nothing starts.
    Capable(5);
    Connect(5, T + 100, 0);
    ASSERT_EQ(engine->Operations().size(), 3u);
    EXPECT_EQ(engine->Operations()[2].gapStart, FromSeconds(T - 50));
    EXPECT_EQ(Posted(), std::vector<std::string>{Status(OperationId(2), 5, T - 50, T + 100)});
}

TEST_F(RimvaultEngine, RestoredOperationStartsWhenItsDeviceConnects) {
    std::vector<DisconnectRecord> records;
    std::vector<SRetrieveOperation> operations(1);
    operations[0].device = DeviceKey{kOwner, 1};
    operations[0].id = ParseGuid("11111111-2222-4333-8444-555555555555");
    operations[0].gapStart = FromSeconds(T - 10);
    operations[0].gapEnd = FromSeconds(T + 1800);
    operations[0].attempts = 1;
    Save(records, operations);

    Start();
    Capable(1);
    poster.Clear();
    Connect(1, T + 4000, 3);  // no gap of this channel is open
    EXPECT_EQ(Posted(), std::vector<std::string>{
                            Status("11111111-2222-4333-8444-555555555555", 1, T - 10, T + 1800)});
    EXPECT_EQ(engine->Operations()[0].attempts, 2);
    // Written without the run under way: a crash now uses up no try.
    EXPECT_EQ(StoredOperations().at(0).attempts, 1);
}

TEST_F(RimvaultEngine, ShutdownTurnsConnectedDevicesIntoGaps) {
    Start();
    Capable(3);
    Capable(4);
    Capable(6);
    Connect(3, T);
    Connect(4, T);
    Connect(4, T, 2);  // connected twice: still one gap
    Disconnect(6, T);
    Capable(7);
    Disconnect(7, T, 0);
    Connect(7, T + 60, 5);  // connected, with a gap already open that starts earlier
    now = FromSeconds(T + 7200);
    poster.Clear();
    Stop();
    EXPECT_EQ(Posted(true).at(0), "log 25 Rimvault - saving state and unloading.");

    // Each gap keeps the channel that reported it: a connected device's gap from the shutdown
    // has the channel of its latest connect report.
    const std::vector<DisconnectRecord> stored = StoredRecords();
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[0].key, (ConnectionKey{kOwner, 3, 0, 1}));
    EXPECT_EQ(stored[0].disconnectedAt, FromSeconds(T + 7200));
    EXPECT_EQ(stored[1].key, (ConnectionKey{kOwner, 4, 0, 2}));
    EXPECT_EQ(stored[1].disconnectedAt, FromSeconds(T + 7200));
    EXPECT_EQ(stored[2].key, (ConnectionKey{kOwner, 6, 0, 1}));
    EXPECT_EQ(stored[2].disconnectedAt, FromSeconds(T - 10));
    EXPECT_EQ(stored[3].key, (ConnectionKey{kOwner, 7, 0, 0}));
    EXPECT_EQ(stored[3].disconnectedAt, FromSeconds(T - 10));
    EXPECT_EQ(stored[4].key, (ConnectionKey{kOwner, 7, 0, 5}));
    EXPECT_EQ(stored[4].disconnectedAt, FromSeconds(T + 7200));

    // After the restart, the reconnects on the same channels close the gap from the shutdown
    // and the gap that was open before it; another channel closes nothing.
    Start();
    Capable(3);
    Capable(6);
    Connect(3, T + 9000, 0);
    EXPECT_TRUE(engine->Operations().empty());
    Connect(3, T + 9000, 1);
    Connect(6, T + 9100, 1);
    ASSERT_EQ(engine->Operations().size(), 2u);
    EXPECT_EQ(engine->Operations()[0].gapStart, FromSeconds(T + 7200));
    EXPECT_EQ(engine->Operations()[0].gapEnd, FromSeconds(T + 9000));
    EXPECT_EQ(engine->Operations()[1].device, (DeviceKey{kOwner, 6}));
    EXPECT_EQ(engine->Operations()[1].gapStart, FromSeconds(T - 10));
}

TEST_F(RimvaultEngine, StateFileIsCurrentAfterEveryChange) {
    Start();
    Capable(1);
    Capable(2);
    Connect(2, T);
    Disconnect(1, T);
    // As if the process died now: the gap is on disk.
    ASSERT_EQ(StoredRecords().size(), 2u);
    EXPECT_EQ(StoredRecords()[0].key, (ConnectionKey{kOwner, 1, 0, 1}));
    EXPECT_EQ(StoredRecords()[0].disconnectedAt, FromSeconds(T - 10));
    EXPECT_EQ(StoredRecords()[1].key.number, 2u);  // connected: a gap from the write
    EXPECT_EQ(StoredRecords()[1].disconnectedAt, now);

    Connect(1, T + 1800);
    ASSERT_EQ(StoredOperations().size(), 1u);
    EXPECT_EQ(StoredOperations()[0].attempts, 0);  // its run under way is not counted
    EXPECT_EQ(StoredOperations()[0].gapStart, FromSeconds(T - 10));

    // The periodic checkpoint moves the connected devices' gaps to its time.
    engine->Checkpoint(FromSeconds(T + 5000));
    ASSERT_EQ(StoredRecords().size(), 2u);
    EXPECT_EQ(StoredRecords()[0].disconnectedAt, FromSeconds(T + 5000));
    EXPECT_EQ(StoredRecords()[1].disconnectedAt, FromSeconds(T + 5000));

    // A second engine started from the file (after a crash) has the pending operation.
    RecordingPoster otherPoster;
    CKivServerImpl otherServer(otherPoster.Poster());
    CXmlStore otherStore(store.Path(), [this] { return now; });
    {
        CRimvault restarted(otherServer, otherStore);
        ASSERT_EQ(restarted.Operations().size(), 1u);
        EXPECT_EQ(restarted.Operations()[0].id, engine->Operations()[0].id);
    }

    const std::string id = OperationId(0);
    Succeeded(1, id);
    EXPECT_TRUE(StoredOperations().empty());
}

TEST_F(RimvaultEngine, BurstsOfChangesAreWrittenTogether) {
    step = std::chrono::steady_clock::duration::zero();
    Start();
    Capable(1);
    Capable(2);
    Disconnect(1, T);  // the first change is written at once
    ASSERT_EQ(StoredRecords().size(), 1u);
    Disconnect(2, T);  // within the interval: noted only
    EXPECT_EQ(StoredRecords().size(), 1u);
    engine->Flush();
    EXPECT_EQ(StoredRecords().size(), 2u);

    Connect(1, T + 100);
    EXPECT_TRUE(StoredOperations().empty());
    steady += SEngineTiming().saveInterval;
    Connect(2, T + 100);  // after the interval: both reconnects are written
    EXPECT_EQ(StoredOperations().size(), 2u);
    ASSERT_EQ(StoredRecords().size(), 2u);  // connected devices, as gaps from the write
    EXPECT_EQ(StoredRecords()[0].disconnectedAt, now);

    Disconnect(1, T + 200);
    EXPECT_EQ(StoredRecords()[0].disconnectedAt, now);
    engine->Checkpoint(FromSeconds(T + 5000));  // also writes what was noted
    ASSERT_EQ(StoredRecords().size(), 2u);
    EXPECT_EQ(StoredRecords()[0].disconnectedAt, FromSeconds(T + 190));
    EXPECT_EQ(StoredRecords()[1].disconnectedAt, FromSeconds(T + 5000));

    // Nothing noted: flushing writes nothing.
    fs::remove(store.Path());
    engine->Flush();
    EXPECT_FALSE(fs::exists(store.Path()));
    Disconnect(2, T + 200);
    Stop();  // the destructor writes what was noted
    ASSERT_EQ(StoredRecords().size(), 2u);
    EXPECT_EQ(StoredRecords()[1].disconnectedAt, FromSeconds(T + 190));
}

TEST_F(RimvaultEngine, FailedWriteIsLogged) {
    Start();
    Capable(1);
    fs::create_directory(store.Path() + ".tmp");
    poster.Clear();
    Disconnect(1, T);
    ASSERT_EQ(poster.Logs().size(), 1u);
    EXPECT_EQ(poster.Logs()[0], "75 Rimvault - Error 'cannot create '" + store.Path() +
                                    ".tmp': Is a directory' writing Rim Vault persisted state.");
    // The write is tried again at the next checkpoint.
    fs::remove(store.Path() + ".tmp");
    engine->Checkpoint(now);
    EXPECT_EQ(StoredRecords().size(), 1u);
}

// ---- exactly once -------------------------------------------------------------------------

// A clip reported again (a duplicate answer, a retry, a run after a restart) is not converted
// again; its download is deleted. A run after a restart asks only for what follows the clips
// stored contiguously from the gap start.
TEST_F(RimvaultEngine, StoredClipIsNeverConvertedTwice) {
    Start();
    const std::string a = GapClosed(1);
    StatusAnswer(1, a, 100);  // one input holds recordings
    const fs::path temporary = fs::path(dir.path()) / ("tmp-" + a);
    Reserved(a, temporary, fs::path(dir.path()) / "out");
    Clip(1, a, temporary, T - 30, T + 60);  // begins before the gap start
    Clip(1, a, temporary, T + 60, T + 120);
    Clip(1, a, temporary, T + 300, T + 360);  // not contiguous with the first two
    ASSERT_EQ(conversions.size(), 3u);
    poster.Clear();

    const fs::path again = Clip(1, a, temporary, T + 60, T + 120);  // a duplicate answer
    EXPECT_EQ(conversions.size(), 3u);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(poster.Logs(),
              std::vector<std::string>{
                  "25 Rimvault - recording from 2016-03-01T10:01:00Z to 2016-03-01T10:02:00Z of "
                  "input 1 of operation " +
                  a + " is stored already; its download was deleted."});

    // A second camera with two inputs, of which only the first has clips stored.
    const std::string b = GapClosed(2, 60);
    Send(Device(2, "<Storage GUID=\"" + b +
                       "\"><Input><Context Number=\"0\" Recordings=\"1\" TotalSize=\"10\" "
                       "OldestStart=\"1\" NewestEnd=\"2\"/></Input><Input><Context Number=\"0\" "
                       "Recordings=\"1\" TotalSize=\"10\" OldestStart=\"1\" NewestEnd=\"2\"/>"
                       "</Input></Storage>"));
    Reserved(b, fs::path(dir.path()) / ("tmp-" + b), fs::path(dir.path()) / "out");
    Clip(2, b, fs::path(dir.path()) / ("tmp-" + b), T, T + 600);

    // A crash: the clips are in the state file with their operations.
    Stop();
    const std::vector<SRetrieveOperation> saved = StoredOperations();
    ASSERT_EQ(saved.size(), 2u);
    ASSERT_EQ(saved[0].storedClips.size(), 3u);
    EXPECT_EQ(saved[0].storedClips[0].inputName, "Door");
    EXPECT_EQ(saved[0].attempts, 0);  // the run cut short by the stop used up no try

    Start();
    Capable(1);
    Capable(2);
    poster.Clear();
    Connect(1, T + 4000, 7);
    Connect(2, T + 4000, 7);
    EXPECT_EQ(Posted(true),
              (std::vector<std::string>{
                  "log 25 Rimvault - 2 recording(s) of operation " + a +
                      " are stored already; asking only from 2016-03-01T10:02:00Z.",
                  "log 25 Rimvault - requesting device storage info for 2097152 1 from "
                  "2016-03-01T10:02:00Z to 2016-03-01T10:30:00Z",
                  Status(a, 1, T + 120, T + 1800)}));
    const size_t converted = conversions.size();
    Reserved(a, temporary, fs::path(dir.path()) / "out");
    const fs::path repeated = Clip(1, a, temporary, T + 300, T + 360);
    Clip(1, a, temporary, T + 400, T + 460);
    EXPECT_EQ(conversions.size(), converted + 1);
    EXPECT_FALSE(fs::exists(repeated));

    // The second input of b has nothing stored: b asks for its whole gap again.
    poster.Clear();
    Succeeded(1, a);
    EXPECT_EQ(Posted().back(), Status(b, 2, T + 50, T + 1860));
}

// The recording of a converted clip keeps its staging name until a state write holds the clip;
// then it gets its final name. A restart gives recordings staged before a crash their names.
TEST_F(RimvaultEngine, StagedRecordingIsPublishedAfterTheStateHoldsItsClip) {
    stageRecordings = true;
    step = std::chrono::steady_clock::duration::zero();
    Start();
    const std::string a = GapClosed(1);
    const fs::path output = fs::path(dir.path()) / "out";
    Reserved(a, fs::path(dir.path()) / ("tmp-" + a), output);
    steady += std::chrono::seconds(5);
    Clip(1, a, fs::path(dir.path()) / ("tmp-" + a), T, T + 60);  // written at once: staged, then published
    EXPECT_TRUE(fs::exists(output / "rec1.ps"));
    EXPECT_TRUE(fs::exists(output / "rec1.psi"));
    EXPECT_TRUE(engine->StagedRecordings().empty());

    Clip(1, a, fs::path(dir.path()) / ("tmp-" + a), T + 60, T + 120);  // within a second: only noted
    const fs::path staging = output / (".rimvault-" + a);
    EXPECT_TRUE(fs::exists(staging / "rec2.ps"));
    EXPECT_FALSE(fs::exists(output / "rec2.ps"));
    ASSERT_EQ(engine->StagedRecordings().size(), 1u);
    EXPECT_EQ(StoredOperations().at(0).storedClips.size(), 1u);
    engine->Tick();  // not yet due
    EXPECT_FALSE(fs::exists(output / "rec2.ps"));

    // As if the process died now and the write had happened: a restart publishes it.
    engine->Checkpoint(now);
    ASSERT_EQ(Stored().stagedRecordings.size(), 1u);
    EXPECT_TRUE(fs::exists(output / "rec2.ps"));
    fs::rename(output / "rec2.ps", staging / "rec2.ps");
    fs::rename(output / "rec2.psi", staging / "rec2.psi");
    RecordingPoster otherPoster;
    CKivServerImpl otherServer(otherPoster.Poster());
    CXmlStore otherStore(store.Path(), [this] { return now; });
    {
        CRimvault restarted(otherServer, otherStore);
        EXPECT_TRUE(fs::exists(output / "rec2.ps"));
        EXPECT_TRUE(fs::exists(output / "rec2.psi"));
        EXPECT_FALSE(fs::exists(staging / "rec2.ps"));
    }

    // The operation ends: its staging and temporary directories go.
    steady += std::chrono::seconds(5);
    Succeeded(1, a);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / ("tmp-" + a)));
    EXPECT_TRUE(fs::exists(output / "rec1.ps"));
}

// After a crash only the operations in the state file get their downloads and staged recordings
// cleared, so an operation and its directories are written before anything is fetched into
// them, even within a second of the last write.
TEST_F(RimvaultEngine, OperationIsWrittenBeforeItsRetrieval) {
    stageRecordings = true;
    step = std::chrono::steady_clock::duration::zero();  // every write within the interval
    Start();
    const std::string a = GapClosed(1);
    ASSERT_TRUE(StoredOperations().empty());  // noted only
    StatusAnswer(1, a, 100);
    const fs::path temporary = fs::path(dir.path()) / ("tmp-" + a);
    const fs::path output = fs::path(dir.path()) / "out";
    poster.Clear();
    Reserved(a, temporary, output);
    ASSERT_EQ(Posted().size(), 1u);  // the retrieval request
    std::vector<SRetrieveOperation> saved = StoredOperations();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(UuidText(saved[0].id), a);
    ASSERT_EQ(saved[0].directories.size(), 1u);
    EXPECT_EQ(saved[0].directories[0].temporary, temporary.string());
    EXPECT_EQ(saved[0].directories[0].output, output.string());

    // A clip converted and staged (only noted), another one fetched; then the process dies:
    // nothing more reaches the file.
    Clip(1, a, temporary, T, T + 60);
    const fs::path staging = output / (".rimvault-" + a);
    ASSERT_TRUE(fs::exists(staging / "rec1.ps"));
    std::ofstream((temporary / "later.mp4").string()) << "mp4";
    fs::create_directory(store.Path() + ".tmp");  // every write fails from here on
    Stop();
    fs::remove(store.Path() + ".tmp");

    // The restart runs the operation again; both are cleared before anything is fetched.
    Start();
    Capable(1);
    Connect(1, T + 4000);
    StatusAnswer(1, a, 100);
    Reserved(a, temporary, output);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(output / "rec1.ps"));  // its clip was never recorded
    EXPECT_FALSE(fs::exists(temporary / "later.mp4"));
}

// ---- failures of the server ---------------------------------------------------------------

// A clip that could not be stored or a refused reservation is no failure of the camera: the
// operation waits (1 minute, doubling), other operations go on, and no try is used up.
TEST_F(RimvaultEngine, ServerSideFailuresWaitAndUseNoTry) {
    step = std::chrono::steady_clock::duration::zero();
    Start();
    const std::string a = GapClosed(1);
    const std::string b = GapClosed(2, 60);
    const fs::path temporary = fs::path(dir.path()) / ("tmp-" + a);
    Reserved(a, temporary, fs::path(dir.path()) / "out");
    conversionResult = 1;  // a full disk: the conversion fails and keeps the MP4
    const fs::path kept = Clip(1, a, temporary, T, T + 60);
    conversionResult = 0;
    EXPECT_TRUE(fs::exists(kept));
    poster.Clear();
    Succeeded(1, a);
    EXPECT_EQ(Posted(true),
              (std::vector<std::string>{
                  "log 75 Rimvault - retrieve operation " + a +
                      " for device 2097152 1 completed, but not every recording was stored.",
                  "cancel " + a,
                  "log 75 Rimvault - operation " + a +
                      " for device 2097152 1 is tried again in 60 s: a recording could not be "
                      "stored. This does not count as a failed try.",
                  "log 25 Rimvault - requesting device storage info for 2097152 2 from "
                  "2016-03-01T10:00:50Z to 2016-03-01T10:31:00Z",
                  Status(b, 2, T + 50, T + 1860)}));
    EXPECT_FALSE(fs::exists(kept));  // fetched again by the next run
    EXPECT_EQ(engine->Operations()[0].attempts, 0);  // the run that waits gave its try back
    EXPECT_TRUE(engine->WaitsToRetry(engine->Operations()[0].id));

    // b ends before a's wait is over: nothing can start yet.
    Succeeded(2, b);
    EXPECT_TRUE(engine->Idle());
    poster.Clear();
    steady += std::chrono::seconds(59);
    engine->Tick();
    EXPECT_TRUE(Posted().empty());
    steady += std::chrono::seconds(1);
    engine->Tick();
    EXPECT_EQ(Posted(), std::vector<std::string>{Status(a, 1, T, T + 1800)});

    // A refused reservation: the next wait is twice as long, up to an hour.
    const std::vector<int> waits = {120, 240, 480, 960, 1920, 3600, 3600};
    for (int wait : waits) {
        poster.Clear();
        Send("<Kivrec><Storage><Reservation GUID=\"" + a +
             "\" Refused=\"1\" Reason=\"not enough disk space\"/></Storage></Kivrec>");
        const std::vector<std::string> logs = poster.Logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0], "75 Rimvault - operation " + a + " for device 2097152 1 is tried again in " +
                               S(wait) +
                               " s: the disk space reservation was refused (not enough disk "
                               "space). This does not count as a failed try.");
        steady += std::chrono::seconds(wait);
        engine->Tick();
        EXPECT_EQ(Posted().back(), Status(a, 1, T, T + 1800));
    }
    EXPECT_EQ(engine->Operations()[0].attempts, 1);  // only the run under way
    EXPECT_EQ(StoredOperations().at(0).attempts, 0);  // which the file does not count
}

// A run that hears nothing for 10 minutes counts as a failed try; a second one gives the
// operation up, which is then not reported as a success.
TEST_F(RimvaultEngine, StalledRunsCountAsFailures) {
    step = std::chrono::steady_clock::duration::zero();
    Start();
    const std::string a = GapClosed(1);
    poster.Clear();
    steady += std::chrono::minutes(9);
    engine->Tick();
    EXPECT_TRUE(Posted().empty());
    StatusAnswer(1, a, 100);  // an answer: the 10 minutes start again
    steady += std::chrono::minutes(9);
    engine->Tick();
    poster.Clear();
    steady += std::chrono::minutes(1);
    engine->Tick();
    EXPECT_EQ(Posted(true),
              (std::vector<std::string>{
                  "log 75 Rimvault - operation " + a +
                      " for device 2097152 1 heard nothing for 600 s; it counts as failed.",
                  "cancel " + a,
                  "log 25 Rimvault - requesting device storage info for 2097152 1 from "
                  "2016-03-01T09:59:50Z to 2016-03-01T10:30:00Z",
                  Status(a, 1, T - 10, T + 1800)}));
    steady += std::chrono::minutes(10);
    engine->Tick();
    EXPECT_TRUE(engine->Operations().empty());
    const std::vector<std::string> logs = poster.Logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2],
              "75 Rimvault - operation " + a +
                  " for device 2097152 1 exceeded the retry limit. Last failure: no answer for "
                  "600 s; it is not tried again.");
    EXPECT_EQ(logs.back(),
              "75 Rimvault - all operations ended; 1 of them were given up after the retry "
              "limit.");
}

TEST_F(RimvaultEngine, FailedFinalSaveReachesTheSystemLog) {
    Start();
    Capable(1);
    Connect(1, T);
    fs::create_directory(store.Path() + ".tmp");
    Stop();
    ASSERT_EQ(systemLog.size(), 1u);
    EXPECT_EQ(systemLog[0], "Rimvault - Error 'cannot create '" + store.Path() +
                                ".tmp': Is a directory' writing Rim Vault persisted state.");
}

}  // namespace
}  // namespace rimvault
