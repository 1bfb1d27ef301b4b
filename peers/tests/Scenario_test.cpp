/*
 * Checks scenario reading, clip selection for a gap and path quoting. Each scenario test writes
 * its XML through ScenarioFile into a fresh temporary directory, so relative paths are expected
 * under file.dir(). The tests are table-driven and tag each failed expectation with the input that
 * caused it.
 */
#include "peers/Scenario.h"

#include <gtest/gtest.h>

#include <string>

#include "peers/PeerKit.h"
#include "peers/tests/ScenarioFile.h"

namespace kiv::peers {
namespace {

TEST(E2EPeerScenario, ReadsCamerasTimelineAndStorageRoot) {
    // The late clip is listed before the early one and Disconnected before Connected, so both
    // sorts show in the results.
    ScenarioFile file(R"(<Scenario>
  <DevicePeer ID="3145728">
    <Device Number="4" RimvaultSupported="1" InputName="Yard" EdgeStorage="edge"
            FetchMs="250">
      <Clip File="late.mp4" Start="200" Stop="260"/>
      <Clip File="/abs/early.mp4" Start="100" Stop="160"/>
      <Failure Clip="late.mp4" ErrorCode="9" Count="2"/>
    </Device>
    <Device Number="5" RimvaultSupported="true" Answers="0"/>
    <Timeline>
      <Disconnected At="300" Device="4" Channel="1" Time="1000"/>
      <Connected At="0" Device="4" Time="900"/>
      <Deleted At="400" Device="5"/>
    </Timeline>
  </DevicePeer>
  <StoragePeer Root="disk"/>
</Scenario>)");
    Scenario s;
    std::string error;
    ASSERT_TRUE(LoadScenario(file.path(), s, error)) << error;
    EXPECT_EQ(s.deviceOwner, 3145728u);
    ASSERT_EQ(s.cameras.size(), 2u);
    const Camera& yard = s.cameras[0];
    EXPECT_EQ(yard.number, 4u);
    EXPECT_TRUE(yard.capable);
    EXPECT_TRUE(yard.answers);
    EXPECT_EQ(yard.inputName, "Yard");
    EXPECT_EQ(yard.fetchMs, 250);
    ASSERT_EQ(yard.clips.size(), 2u);  // sorted by start, paths from the edge folder
    // The absolute clip path ignores EdgeStorage.
    EXPECT_EQ(yard.clips[0].file, "/abs/early.mp4");
    // The relative clip is joined under the scenario directory and its EdgeStorage folder.
    EXPECT_EQ(yard.clips[1].file, file.dir() + "/edge/late.mp4");
    ASSERT_TRUE(yard.failure.has_value());
    // The Failure keeps the clip name as written, not the joined path.
    EXPECT_EQ(yard.failure->clip, "late.mp4");
    EXPECT_EQ(yard.failure->errorCode, 9);
    EXPECT_EQ(yard.failure->count, 2);
    // Only the exact text "1" marks a capable camera.
    EXPECT_FALSE(s.cameras[1].capable);
    // Answers="0" turns answering off.
    EXPECT_FALSE(s.cameras[1].answers);
    EXPECT_EQ(s.cameras[1].fetchMs, 0);  // delivers at once
    ASSERT_EQ(s.timeline.size(), 3u);  // ordered by At
    // Connected has At 0, so it comes first although written second.
    EXPECT_EQ(s.timeline[0].kind, Step::kConnected);
    EXPECT_EQ(s.timeline[0].time, 900);
    EXPECT_EQ(s.timeline[1].kind, Step::kDisconnected);
    // Only this step names a Channel; the others keep 0.
    EXPECT_EQ(s.timeline[1].channel, 1u);
    EXPECT_EQ(s.timeline[2].kind, Step::kDeleted);
    // The storage root is resolved against the scenario's directory.
    EXPECT_EQ(s.storageRoot, file.dir() + "/disk");
}

TEST(E2EPeerScenario, RejectsInvalidEntries) {
    // Each entry fails for a different reason: wrong root element, missing Number, Stop before
    // Start, missing File, Failure without Clip, negative FetchMs, Connected without Time, unknown
    // step, malformed XML, negative Refuse and non-integer Refuse.
    const char* cases[] = {
        "<NotAScenario/>",
        "<Scenario><DevicePeer><Device/></DevicePeer></Scenario>",
        "<Scenario><DevicePeer><Device Number='1'><Clip File='a' Start='5' Stop='4'/>"
        "</Device></DevicePeer></Scenario>",
        "<Scenario><DevicePeer><Device Number='1'><Clip Start='1' Stop='4'/>"
        "</Device></DevicePeer></Scenario>",
        "<Scenario><DevicePeer><Device Number='1'><Failure/></Device></DevicePeer></Scenario>",
        "<Scenario><DevicePeer><Device Number='1' FetchMs='-5'/></DevicePeer></Scenario>",
        "<Scenario><DevicePeer><Timeline><Connected At='1' Device='1'/></Timeline>"
        "</DevicePeer></Scenario>",
        "<Scenario><DevicePeer><Timeline><Jumped At='1'/></Timeline></DevicePeer></Scenario>",
        "<Scenario><unclosed>",
        "<Scenario><StoragePeer Refuse='-1'/></Scenario>",
        "<Scenario><StoragePeer Refuse='many'/></Scenario>",
    };
    for (const char* text : cases) {
        ScenarioFile file(text);
        Scenario s;
        std::string error;
        EXPECT_FALSE(LoadScenario(file.path(), s, error)) << text;
        // A rejection must also carry a reason.
        EXPECT_FALSE(error.empty()) << text;
    }
    Scenario s;
    std::string error;
    // A missing file fails at reading, before any element is checked.
    EXPECT_FALSE(LoadScenario("/nonexistent/scenario.xml", s, error));
}

TEST(E2EPeerScenario, ReadsTheStoragePeersRefusalCount) {
    struct Case {
        const char* storagePeer;
        int refusals;
    } cases[] = {
        {"", 0},  // no StoragePeer element
        {"<StoragePeer Root='disk'/>", 0},
        {"<StoragePeer Root='disk' Refuse='0'/>", 0},
        {"<StoragePeer Root='disk' Refuse='2'/>", 2},
        {"<StoragePeer Refuse='1000'/>", 1000},
    };
    for (const Case& c : cases) {
        ScenarioFile file(std::string("<Scenario>") + c.storagePeer + "</Scenario>");
        Scenario s;
        // Even the case without a StoragePeer element must reset this, since LoadScenario replaces
        // `out` with a freshly built Scenario.
        s.storageRefusals = -1;  // must be replaced by the file's count
        std::string error;
        ASSERT_TRUE(LoadScenario(file.path(), s, error)) << c.storagePeer << ": " << error;
        EXPECT_EQ(s.storageRefusals, c.refusals) << c.storagePeer;
    }
}

TEST(E2EPeerScenario, ClipsInGapTakesOnlyOverlappingClips) {
    Camera camera;
    // Clips a [100,160] and b [160,220] touch; a hole lies between b and c [300,360].
    camera.clips = {{"a", 100, 160}, {"b", 160, 220}, {"c", 300, 360}};
    struct Case {
        int32_t from, to;
        std::string expected;
    } cases[] = {
        {0, 1000, "abc"},  {160, 300, "b"},  // a ends where the gap starts, c starts where it ends
        {159, 301, "abc"}, {220, 300, ""},   // the hole between b and c
        {170, 171, "b"},                     // a gap inside one clip
        {400, 500, ""},
    };
    // For {160, 300}: a fails 160 > 160 and c fails 300 < 300, leaving only b.
    for (const Case& c : cases) {
        std::string names;
        // The file names are concatenated in clip order, so "abc" also checks the order.
        for (const Clip* clip : ClipsInGap(camera, c.from, c.to)) names += clip->file;
        EXPECT_EQ(names, c.expected) << c.from << ".." << c.to;
    }
}

TEST(E2EPeerQuoting, QuotedPathsRoundTrip) {
    struct Case {
        std::string path, quoted;
    } cases[] = {
        {"/tmp/a.mp4", "\"/tmp/a.mp4\""},
        {"/tmp/with space/a.mp4", "\"/tmp/with space/a.mp4\""},
        {"/tmp/q\"uote&amp", "\"/tmp/q&\"uote&&amp\""},
        {"", "\"\""},
    };
    // Each case is checked in both directions: quoting gives the expected text and unquoting it
    // gives the path back.
    for (const Case& c : cases) {
        EXPECT_EQ(QuotePath(c.path), c.quoted);
        EXPECT_EQ(UnquotePath(c.quoted), c.path);
    }
    // Unquoted text ends at the first blank.
    EXPECT_EQ(UnquotePath("/tmp/a b"), "/tmp/a");
    // A missing closing quote ends the text; a trailing "&" is kept.
    EXPECT_EQ(UnquotePath("\"/tmp/x&"), "/tmp/x&");
}

}  // namespace
}  // namespace kiv::peers
