// The engine's gaps, the sequence of its documents, and completion, failure and retry of
// its operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rimvaultpi/rimvault/RimvaultEngineFixture.h"

namespace rimvault {
namespace {

using namespace enginetest;

// ---- gaps ---------------------------------------------------------------------------------

TEST_F(RimvaultEngine, ClosedGapBecomesAnOperationAndStarts) {
    Start();
    Capable(3);
    Connect(3, T - 600);
    Disconnect(3, T);
    poster.Clear();
    Connect(3, T + 1800);

    const std::vector<SRetrieveOperation> operations = engine->Operations();
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0].device, (DeviceKey{kOwner, 3}));
    EXPECT_EQ(operations[0].gapStart, FromSeconds(T - 10));
    EXPECT_EQ(operations[0].gapEnd, FromSeconds(T + 1800));
    EXPECT_EQ(operations[0].attempts, 1);  // created with 0, started at once
    EXPECT_FALSE(engine->Idle());
    const std::string id = UuidText(operations[0].id);
    EXPECT_EQ(Posted(true),
              (std::vector<std::string>{
                  "log 25 Rimvault - operation starting.",
                  "rimvault 2 " + S(T + 3600),
                  "log 25 Rimvault - creating operation id " + id + " for device 2097152 3",
                  "log 25 Rimvault - requesting device storage info for 2097152 3 from "
                  "2016-03-01T09:59:50Z to 2016-03-01T10:30:00Z",
                  Status(id, 3, T - 10, T + 1800),
              }));
    EXPECT_TRUE(engine->DisconnectRecords().empty());
    EXPECT_TRUE(engine->DeviceIsConnected(DeviceKey{kOwner, 3}));
}

TEST_F(RimvaultEngine, SecondDisconnectKeepsTheFirstGapStart) {
    Start();
    Capable(3);
    Disconnect(3, T);
    Disconnect(3, T + 300);
    Connect(3, T + 1800);
    ASSERT_EQ(engine->Operations().size(), 1u);
    EXPECT_EQ(engine->Operations()[0].gapStart, FromSeconds(T - 10));
}

TEST_F(RimvaultEngine, ReconnectOnAnotherChannelClosesNoGap) {
    Start();
    Capable(3);
    Disconnect(3, T, 1);
    Connect(3, T + 1800, 2);
    EXPECT_TRUE(engine->Operations().empty());
    ASSERT_EQ(engine->DisconnectRecords().size(), 1u);
    EXPECT_EQ(engine->DisconnectRecords()[0].key, (ConnectionKey{kOwner, 3, 0, 1}));
    EXPECT_TRUE(engine->DeviceIsConnected(DeviceKey{kOwner, 3}));
}

TEST_F(RimvaultEngine, DeviceNeverReportedCapableIsIgnored) {
    Start();
    Connect(3, T - 600);
    Disconnect(3, T);
    Connect(3, T + 1800);
    EXPECT_FALSE(engine->DeviceIsConnected(DeviceKey{kOwner, 3}));
    EXPECT_TRUE(engine->DisconnectRecords().empty());
    EXPECT_TRUE(engine->Operations().empty());
    EXPECT_TRUE(Posted().empty());
}

TEST_F(RimvaultEngine, DisconnectWithoutTimeOpensTheGapNow) {
    Start();
    Capable(3);
    Channel(3, 2, "");
    ASSERT_EQ(engine->DisconnectRecords().size(), 1u);
    EXPECT_EQ(engine->DisconnectRecords()[0].disconnectedAt, now - std::chrono::seconds(10));
}

TEST_F(RimvaultEngine, DisconnectDuringCurrentAndLaterOperations) {
    Start();
    const std::string a = GapClosed(1);
    const std::string b = GapClosed(2, 60);
    EXPECT_EQ(engine->Operations()[1].attempts, 0);  // waits behind the first
    poster.Clear();

    // The device of a later operation goes away: logged, nothing else.
    Disconnect(2, T + 4000);
    EXPECT_EQ(Posted(true),
              std::vector<std::string>{"log 25 Rimvault - disconnect during operation " + b +
                                       " for device 2097152 2"});
    Connect(2, T + 4100);  // a third operation for device 2, behind the others
    ASSERT_EQ(engine->Operations().size(), 3u);
    EXPECT_TRUE(Posted().empty());

    // The device of the current operation goes away: the next one whose device is connected
    // starts.
    Disconnect(1, T + 5000);
    EXPECT_EQ(
        Posted(true),
        (std::vector<std::string>{
            "log 25 Rimvault - disconnect during current operation " + a + " for device 2097152 1",
            "log 25 Rimvault - requesting device storage info for 2097152 2 from "
            "2016-03-01T10:00:50Z to 2016-03-01T10:31:00Z",
            Status(b, 2, T + 60 - 10, T + 1860),
        }));
    EXPECT_EQ(engine->Operations()[0].attempts, 1);
    EXPECT_EQ(engine->Operations()[1].attempts, 1);
    EXPECT_EQ(engine->Operations()[2].attempts, 0);
}

TEST_F(RimvaultEngine, NoStartableOperationMakesTheEngineIdle) {
    Start();
    const std::string a = GapClosed(1);
    poster.Clear();
    Disconnect(1, T + 4000);
    EXPECT_TRUE(engine->Idle());
    EXPECT_TRUE(Posted().empty());

    // The gap closes: a second operation; the first in the list starts.
    Connect(1, T + 4100);
    ASSERT_EQ(engine->Operations().size(), 2u);
    EXPECT_EQ(Posted(), std::vector<std::string>{Status(a, 1, T - 10, T + 1800)});
    EXPECT_EQ(engine->Operations()[0].attempts, 2);
    EXPECT_EQ(engine->Operations()[1].attempts, 0);
}

TEST_F(RimvaultEngine, DeletedDevices) {
    Start();
    const std::string a = GapClosed(1);
    Capable(2);
    Disconnect(2, T);
    Connect(2, T + 100, 5);  // connected, while its gap on channel 1 stays open

    // A connected device leaves both sets; its records and operations stay.
    Send(Device(1, "", " ipAddress=\"\""));
    EXPECT_FALSE(engine->DeviceIsCapable(DeviceKey{kOwner, 1}));
    EXPECT_FALSE(engine->DeviceIsConnected(DeviceKey{kOwner, 1}));
    EXPECT_EQ(engine->Operations().size(), 1u);

    Send(Device(2, "", " ipAddress=\"\""));
    EXPECT_FALSE(engine->DeviceIsConnected(DeviceKey{kOwner, 2}));
    EXPECT_EQ(engine->DisconnectRecords().size(), 1u);

    // A device that is not connected loses its channel-0 record.
    Capable(4);
    Disconnect(4, T, 0);
    Send(Device(4, "", " ipAddress=\"\""));
    EXPECT_EQ(engine->DisconnectRecords().size(), 1u);
    EXPECT_EQ(engine->DisconnectRecords()[0].key.number, 2u);
}

// ---- sequencing ---------------------------------------------------------------------------

TEST_F(RimvaultEngine, StatusReservationAndRetrieval) {
    Start();
    const std::string a = GapClosed(1);
    const std::string b = GapClosed(2, 60);
    poster.Clear();

    // An answer for an operation that waits in the list is acted on too.
    StatusAnswer(2, b, 1024);
    EXPECT_EQ(Posted(true), (std::vector<std::string>{
                                "log 25 Rimvault - requesting disk space reservation of 2 GB for "
                                "operation " +
                                    b + " device 2097152 2",
                                "reserve " + b + " 2"}));

    Reserved(a, fs::path(dir.path()) / "tmp a", fs::path(dir.path()) / "out");
    EXPECT_EQ(Posted(true), (std::vector<std::string>{
                                "log 25 Rimvault - requesting recordings from 2097152 1 gap start "
                                "time2016-03-01T09:59:50Z gap end time 2016-03-01T10:30:00Z",
                                "retrieve " + a + " 2097152 1 " + S(T - 10) + " " + S(T + 1800) +
                                    " \"" + (fs::path(dir.path()) / "tmp a").string() + "\""}));
    EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / "tmp a"));
}

TEST_F(RimvaultEngine, AnswersForUnknownOperations) {
    Start();
    Capable(1);
    poster.Clear();
    const std::string unknown = "11111111-2222-4333-8444-555555555555";
    StatusAnswer(1, unknown, 10);
    Reserved(unknown, fs::path(dir.path()) / "t", fs::path(dir.path()) / "o");
    Succeeded(1, unknown);
    Failed(1, unknown, "");
    std::ofstream(dir / "x.mp4") << "x";
    Downloaded(1, unknown, fs::path(dir.path()) / "x.mp4");
    EXPECT_EQ(
        Posted(true),
        (std::vector<std::string>{
            "log 75 Rimvault - operation " + unknown + " not found.",
            "log 75 Rimvault - operation " + unknown + " in disk space response was not found.",
            "log 25 Rimvault - done signal for unknown operation.",
            "log 25 Rimvault - operation failed received for unknown operation.",
        }));
    EXPECT_TRUE(conversions.empty());
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "x.mp4"));
}

// ---- completion, failure and retry --------------------------------------------------------

TEST_F(RimvaultEngine, RetryCountingAndTheLimit) {
    Start();
    const std::string a = GapClosed(1);
    EXPECT_EQ(engine->Operations()[0].attempts, 1);
    poster.Clear();

    Failed(1, a, " FailedClipStartTime=\"" + S(T + 720) + "\"");  // 10:12:00
    EXPECT_EQ(engine->Operations()[0].attempts, 3);  // 2 by the failure, 3 by the restart
    EXPECT_EQ(engine->Operations()[0].gapStart, FromSeconds(T + 720));
    EXPECT_EQ(Posted(true),
              (std::vector<std::string>{
                  "log 75 Rimvault - retrieve operation " + a +
                      " for device 2097152 1 completed with error -7",
                  "cancel " + a,
                  "log 25 Rimvault - requesting device storage info for 2097152 1 from "
                  "2016-03-01T10:12:00Z to 2016-03-01T10:30:00Z",
                  Status(a, 1, T + 720, T + 1800),
              }));

    Failed(1, a, " FailedClipStartTime=\"" + S(T + 900) + "\"");
    EXPECT_TRUE(engine->Operations().empty());
    EXPECT_TRUE(engine->Idle());
    EXPECT_EQ(Posted(true), (std::vector<std::string>{
                                "log 75 Rimvault - retrieve operation " + a +
                                    " for device 2097152 1 completed with error -7",
                                "log 75 Rimvault - operation " + a +
                                    " for device 2097152 1 exceeded the retry limit. Last "
                                    "failure: the device answered with error -7; it is not "
                                    "tried again.",
                                "cancel " + a,
                                "rimvault 3 " + S(T + 3600),
                                // Not reported as a success.
                                "log 75 Rimvault - all operations ended; 1 of them were given "
                                "up after the retry limit.",
                            }));
}

TEST_F(RimvaultEngine, StartsCutShortByADisconnectCount) {
    Start();
    const std::string a = GapClosed(1);
    Disconnect(1, T + 4000);  // the start is cut short
    Connect(1, T + 4100);     // a second operation; the first one starts again
    EXPECT_EQ(engine->Operations()[0].attempts, 2);
    poster.Clear();
    Failed(1, a, "");  // 3: beyond the limit
    EXPECT_EQ(Posted(), (std::vector<std::string>{"cancel " + a,
                                                  Status(OperationId(0), 1, T + 3990, T + 4100)}));
}

TEST_F(RimvaultEngine, FailedClipTimeMovesTheGapStartOnlyForwardWithinTheGap) {
    const struct {
        const char* name;
        std::string clip;
        int64_t expectedStart;
    } cases[] = {
        {"inside the gap", " FailedClipStartTime=\"" + S(T + 720) + "\"", T + 720},
        {"at the gap end", " FailedClipStartTime=\"" + S(T + 1800) + "\"", T + 1800},
        {"missing", "", T - 10},
        {"-1", " FailedClipStartTime=\"-1\"", T - 10},
        {"before the gap", " FailedClipStartTime=\"" + S(T - 3600) + "\"", T - 10},
        {"after the gap", " FailedClipStartTime=\"" + S(T + 1801) + "\"", T - 10},
    };
    Start();
    uint32_t number = 1;
    for (const auto& c : cases) {
        const std::string id = GapClosed(number);
        poster.Clear();
        Failed(number, id, c.clip);
        EXPECT_EQ(Posted().back(), Status(id, number, c.expectedStart, T + 1800)) << c.name;
        Succeeded(number, id);
        ++number;
    }
}

TEST_F(RimvaultEngine, SuccessOfAnOperationThatIsNotInProgress) {
    Start();
    const std::string a = GapClosed(1);
    const std::string b = GapClosed(2, 60);
    poster.Clear();
    Succeeded(2, b);
    ASSERT_EQ(engine->Operations().size(), 1u);
    // The first startable operation is under way already: it is not asked for again.
    EXPECT_EQ(Posted(true),
              (std::vector<std::string>{"log 25 Rimvault - retrieve operation " + b +
                                            " for device 2097152 2 completed successfully.",
                                        "cancel " + b}));
    EXPECT_EQ(engine->Operations()[0].attempts, 1);
    EXPECT_FALSE(engine->Idle());
}

// A camera drops in the middle of its retrieval, so the next operation starts; the dropped
// camera's plug-in then reports the interrupted retrieval as failed. The operation under way
// must not be asked for a second time (its clips would be fetched and stored twice), and its
// attempts must not grow.
TEST_F(RimvaultEngine, FailureOfADroppedOperationLeavesTheOneUnderWay) {
    Start();
    const std::string a = GapClosed(1);
    const std::string b = GapClosed(2, 60);
    Disconnect(1, T + 5000);  // a is cut short, b starts
    ASSERT_EQ(engine->Operations()[1].attempts, 1);
    poster.Clear();

    Failed(1, a, "");
    EXPECT_EQ(Posted(), std::vector<std::string>{"cancel " + a});
    EXPECT_EQ(engine->Operations()[1].attempts, 1);

    // b's own first failure is a retry, not the end of b.
    Failed(2, b, "");
    EXPECT_EQ(Posted(), (std::vector<std::string>{"cancel " + b, Status(b, 2, T + 50, T + 1860)}));
    EXPECT_EQ(engine->Operations()[1].attempts, 3);

    // a starts again once its camera is back and b has ended.
    Connect(1, T + 6000);
    Succeeded(2, b);
    EXPECT_EQ(Posted().back(), Status(a, 1, T - 10, T + 1800));
}

TEST_F(RimvaultEngine, ThreeDownloadsThenSuccess) {
    Start();
    const std::string a = GapClosed(1);
    const std::string b = GapClosed(2, 60);
    const fs::path temporary = fs::path(dir.path()) / "tmp";
    const fs::path output = fs::path(dir.path()) / "out";
    Reserved(a, temporary, output);
    poster.Clear();

    for (int64_t i = 0; i < 3; ++i) {
        Clip(1, a, temporary, T + 60 * i, T + 60 * (i + 1));
    }
    ASSERT_EQ(conversions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const int64_t start = T + 60 * static_cast<int64_t>(i);
        EXPECT_EQ(conversions[i].source_path, (temporary / ("clip" + S(start) + ".mp4")).string());
        EXPECT_EQ(conversions[i].output_root, output.string());
        EXPECT_EQ(conversions[i].staging_directory, output.string() + "/.rimvault-" + a);
        EXPECT_EQ(conversions[i].source, kOwner);
        EXPECT_EQ(conversions[i].device, 1);
        EXPECT_EQ(conversions[i].start_time, static_cast<uint32_t>(start));
        EXPECT_EQ(conversions[i].end_time, static_cast<uint32_t>(start + 60));
        EXPECT_EQ(conversions[i].input_name, "Door");
        EXPECT_EQ(conversions[i].record_flags, 0x80);
    }
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(engine->Operations().size(), 2u);

    Succeeded(1, a);
    EXPECT_EQ(Posted(), (std::vector<std::string>{"cancel " + a, Status(b, 2, T + 50, T + 1860)}));

    Succeeded(2, b);
    EXPECT_EQ(Posted(), (std::vector<std::string>{"cancel " + b, "rimvault 3 " + S(T + 3600)}));
    EXPECT_TRUE(engine->Idle());
}

// A clip whose recording could not be written (the converter failed and kept the MP4) must be
// fetched again: the operation's success becomes a later retry from that clip, which uses up no
// try, and a failure retries from the earlier of the two. The kept download goes when the next
// run starts. A clip the converter failed on and deleted is not fetched again.
TEST_F(RimvaultEngine, RecordingNotStoredIsFetchedAgain) {
    const struct {
        const char* name;
        bool keepFile;       // the converter kept the MP4 after failing
        bool failureAnswer;  // the device answers with a failure at 10:12:00 instead of success
        int32_t attempts;    // after the retry has started
    } cases[] = {
        {"kept, success answer", true, false, 1},
        {"kept, failure answer", true, true, 3},
        {"deleted, success answer", false, false, 0},
    };
    Start();
    uint32_t number = 1;
    for (const auto& c : cases) {
        const std::string id = GapClosed(number);
        const fs::path temporary = fs::path(dir.path()) / ("tmp" + S(number));
        Reserved(id, temporary, fs::path(dir.path()) / "out");
        poster.Clear();
        const fs::path clip = temporary / "clip.mp4";
        std::ofstream(clip.string()) << "mp4";
        conversionResult = 1;
        conversionKeepsSource = c.keepFile;
        Downloaded(number, id, clip);  // a clip from 10:00:00
        conversionResult = 0;
        const std::string device = "2097152 " + S(number);
        if (!c.keepFile) {
            EXPECT_TRUE(Posted(true).empty()) << c.name;
            Succeeded(number, id);
            EXPECT_TRUE(engine->Operations().empty()) << c.name;
            ++number;
            continue;
        }
        EXPECT_EQ(
            Posted(true),
            (std::vector<std::string>{"log 75 Rimvault - recording from 2016-03-01T10:00:00Z of "
                                      "operation " +
                                      id + " for device " + device + " was not stored."}))
            << c.name;
        if (c.failureAnswer) {
            Failed(number, id, " FailedClipStartTime=\"" + S(T + 720) + "\"");
        } else {
            Succeeded(number, id);
        }
        const std::vector<std::string> posted = Posted(true);
        ASSERT_GE(posted.size(), 3u) << c.name;
        EXPECT_EQ(posted[0], c.failureAnswer
                                 ? "log 75 Rimvault - retrieve operation " + id + " for device " +
                                       device + " completed with error -7"
                                 : "log 75 Rimvault - retrieve operation " + id + " for device " +
                                       device + " completed, but not every recording was stored.")
            << c.name;
        EXPECT_EQ(posted[1], "cancel " + id) << c.name;
        EXPECT_EQ(posted.back(), Status(id, number, T, T + 1800)) << c.name;
        ASSERT_EQ(engine->Operations().size(), 1u) << c.name;
        EXPECT_EQ(engine->Operations()[0].attempts, c.attempts) << c.name;
        EXPECT_FALSE(fs::exists(clip)) << c.name;

        // The retry stores everything: the operation ends as a success.
        Succeeded(number, id);
        EXPECT_TRUE(engine->Operations().empty()) << c.name;
        EXPECT_EQ(Posted(true).at(0), "log 25 Rimvault - retrieve operation " + id +
                                          " for device " + device + " completed successfully.")
            << c.name;
        ++number;
    }
}

// A disk that stays full never ends the operation: each run waits longer and none uses up a
// try, so a failure of the device afterwards is still retried.
TEST_F(RimvaultEngine, RecordingNotStoredNeverEndsTheOperation) {
    Start();
    const std::string a = GapClosed(1);
    const fs::path temporary = fs::path(dir.path()) / "tmp";
    const fs::path clip = temporary / "clip.mp4";
    conversionResult = 1;  // a full disk: every conversion fails and keeps its MP4
    for (int round = 0; round < 4; ++round) {
        Reserved(a, temporary, fs::path(dir.path()) / "out");
        std::ofstream(clip.string()) << "mp4";
        Downloaded(1, a, clip);
        Succeeded(1, a);
    }
    ASSERT_EQ(engine->Operations().size(), 1u);
    EXPECT_EQ(engine->Operations()[0].attempts, 1);  // only the run under way counts
    for (const std::string& log : poster.Logs()) {
        EXPECT_EQ(log.find("exceeded the retry limit"), std::string::npos) << log;
    }

    // The first failure of the device is retried; the second one gives the operation up.
    Failed(1, a, "");
    EXPECT_EQ(engine->Operations().size(), 1u);
    Failed(1, a, "");
    EXPECT_TRUE(engine->Operations().empty());
}

TEST_F(RimvaultEngine, DownloadOutsideTheTemporaryDirectoryIsNotConverted) {
    Start();
    const std::string a = GapClosed(1);
    Reserved(a, fs::path(dir.path()) / "tmp", fs::path(dir.path()) / "out");
    std::ofstream(dir / "precious") << "keep";
    poster.Clear();
    Downloaded(1, a, fs::path(dir.path()) / "tmp" / ".." / "precious");
    EXPECT_TRUE(conversions.empty());
    ASSERT_EQ(poster.Logs().size(), 1u);
    EXPECT_EQ(poster.Logs()[0].compare(0, 9, "75 Error "), 0) << poster.Logs()[0];
}

}  // namespace
}  // namespace rimvault
