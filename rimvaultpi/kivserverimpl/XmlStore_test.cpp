// The state file: its records written and read back, invalid and lenient parts, and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/TestSupport.h"
#include "rimvaultpi/kivserverimpl/XmlStoreTestUtil.h"

namespace rimvault {
namespace {

using namespace xmlstoretest;

// The writer stable-sorts by each record's Device() and opens a new Devices group whenever the
// owner changes. So owner 3 comes first, and the two owner-5 records share one group although they
// were not adjacent in the input. The expected text also shows number 1 before number 2 within
// owner 5.
TEST_F(XmlStoreTest, GroupsRecordsByOwnerInOrder) {
    SRimvaultState state;
    // Only the third record has a non-zero channel, so only its line carries Channel="4"; channel
    // 0 is left out.
    state.disconnectRecords = {Record(5, 2, kT + 1000), Record(3, 9, kT + 2000),
                               Record(5, 1, kT + 3000, 4)};
    store.WriteRimvaultState(state);
    EXPECT_EQ(ReadText(store.Path()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Kivrec>\n"
              "    <Devices ID=\"3\">\n"
              "        <Device Number=\"9\" DisconnectTime=\"1600002000\"/>\n"
              "    </Devices>\n"
              "    <Devices ID=\"5\">\n"
              "        <Device Number=\"1\" DisconnectTime=\"1600003000\" Channel=\"4\"/>\n"
              "        <Device Number=\"2\" DisconnectTime=\"1600001000\"/>\n"
              "    </Devices>\n"
              "</Kivrec>\n");
    // The caller's list is left sorted.
    const std::vector<DisconnectRecord>& sorted = state.disconnectRecords;
    // WriteRimvaultState takes the state by reference and sorts its gap list in place.
    EXPECT_EQ(sorted[0].key.ownerId, 3u);
    EXPECT_EQ(sorted[1].key.number, 1u);
    EXPECT_EQ(sorted[2].key.number, 2u);
}

TEST_F(XmlStoreTest, EmptyState) {
    // With no records, no group or list is opened, so the root is written self-closing.
    EXPECT_EQ(Write({}), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kivrec/>\n");
}

TEST_F(XmlStoreTest, Operations) {
    // The GUID is given in capitals and comes back in lowercase through UuidText. The second
    // operation checks a device above 2^31 written as unsigned, a start before kT that is still in
    // range, and a negative attempt count. With no children, each Operation is self-closing.
    EXPECT_EQ(Write({}, {Operation(2097152, 3, "0F5A6C1E-2B3D-4E8F-9A0B-1C2D3E4F5A6B", kT + 1000,
                                   kT + 2000, 1),
                         Operation(327680, 4000000000u, kGuidB, kT - 5, kT + 7, -1)}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Kivrec>\n"
              "    <Operations>\n"
              "        <Operation Devices=\"2097152\" Device=\"3\" "
              "GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" StartTime=\"1600001000\" "
              "EndTime=\"1600002000\" Attempts=\"1\"/>\n"
              "        <Operation Devices=\"327680\" Device=\"4000000000\" "
              "GUID=\"11111111-2222-4333-8444-555555555555\" StartTime=\"1599999995\" "
              "EndTime=\"1600000007\" Attempts=\"-1\"/>\n"
              "    </Operations>\n"
              "</Kivrec>\n");
}

// Clips and directories are children of their operation, staged recordings a list of their
// own after the operations; every attribute value is escaped so that it reads back as it was.
TEST_F(XmlStoreTest, StoredClipsDirectoriesAndStagedRecordings) {
    SRetrieveOperation withChildren = Operation(2097152, 3, kGuidA, kT, kT + 600, 2);
    // The temporary path holds all five XML special characters and three control characters. The
    // expected line shows each as an entity, so the newline, tab and carriage return stay inside
    // the attribute and the element keeps to one line.
    withChildren.directories = {{"/tmp/a&b<c>\"d'\n\t\r", "/out"}};
    withChildren.storedClips = {StoredClip(kT + 10, kT + 70, 1, "gate"),
                                StoredClip(kT + 70, kT + 130, 2)};
    // Output follows the writer's order: gaps, then operations with directories before clips
    // inside each, then staged recordings. The operation without children is self-closing.
    EXPECT_EQ(
        Write({Record(3, 9, kT)}, {withChildren, Operation(7, 1, kGuidB, kT, kT + 1, 0)},
              {StagedRecording(kGuidA, "/out/.s/1.ps", "/out/1.ps")}),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Kivrec>\n"
        "    <Devices ID=\"3\">\n"
        "        <Device Number=\"9\" DisconnectTime=\"1600000000\"/>\n"
        "    </Devices>\n"
        "    <Operations>\n"
        "        <Operation Devices=\"2097152\" Device=\"3\" "
        "GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" StartTime=\"1600000000\" "
        "EndTime=\"1600000600\" Attempts=\"2\">\n"
        "            <Directories Temporary=\"/tmp/a&amp;b&lt;c&gt;&quot;d&apos;&#10;&#9;&#13;\" "
        "Output=\"/out\"/>\n"
        "            <Clip Start=\"1600000010\" Stop=\"1600000070\" Input=\"1\" "
        "InputName=\"gate\"/>\n"
        "            <Clip Start=\"1600000070\" Stop=\"1600000130\" Input=\"2\"/>\n"
        "        </Operation>\n"
        "        <Operation Devices=\"7\" Device=\"1\" "
        "GUID=\"11111111-2222-4333-8444-555555555555\" StartTime=\"1600000000\" "
        "EndTime=\"1600000001\" Attempts=\"0\"/>\n"
        "    </Operations>\n"
        "    <Recordings>\n"
        "        <Recording GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" "
        "Staged=\"/out/.s/1.ps\" Path=\"/out/1.ps\"/>\n"
        "    </Recordings>\n"
        "</Kivrec>\n");
}

// Older readers look only at the gaps and the operations' attributes: without its new parts the
// file is the one written for the state without them.
TEST_F(XmlStoreTest, OlderReadersSeeTheSameGapsAndOperations) {
    SRetrieveOperation withChildren = Operation(2097152, 3, kGuidA, kT, kT + 600, 2);
    withChildren.directories = {{"/tmp/a", "/out"}, {"/tmp/b", "/out2"}};
    withChildren.storedClips = {StoredClip(kT + 10, kT + 70, 1, "gate")};
    SRetrieveOperation plain = withChildren;
    plain.directories.clear();
    plain.storedClips.clear();
    const std::string old = Write({Record(3, 9, kT)}, {plain});
    const std::string now = Write({Record(3, 9, kT)}, {withChildren},
                                  {StagedRecording(kGuidA, "/out/.s/1.ps", "/out/1.ps")});

    tinyxml2::XMLDocument doc;
    // The comparison is byte for byte, so it holds only while XmlWriter's layout matches what
    // tinyxml2's printer produces for the same tree.
    ASSERT_EQ(doc.Parse(now.c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* root = doc.FirstChildElement("Kivrec");
    root->DeleteChild(root->FirstChildElement("Recordings"));
    tinyxml2::XMLElement* operation =
        root->FirstChildElement("Operations")->FirstChildElement("Operation");
    // Checked before deleting, so the test cannot pass with a file that never held the children.
    ASSERT_NE(operation->FirstChildElement("Directories"), nullptr);
    // Removing every child leaves the Operation empty, and the printer then writes it
    // self-closing, like the old file.
    operation->DeleteChildren();
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    EXPECT_EQ(printer.CStr(), old);
}

TEST_F(XmlStoreTest, RoundTrip) {
    // Three owners out of order, a time carrying 900 ms, and the largest channel value.
    std::vector<DisconnectRecord> written = {
        Record(2097152, 3, 1456826390, 2),
        DisconnectRecord{ConnectionKey{2097152, 4, 0, 0},
                         TimePoint(std::chrono::milliseconds(1456826391900))},
        Record(65536, 1, kT, 0xFFFFFFFFu)};  // a report without a channel number
    std::vector<SRetrieveOperation> pending = {
        Operation(2097152, 3, "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b", kT + 100, kT + 200, 2),
        Operation(65536, 1, "11111111-2222-4333-8444-555555555555", kT + 300, kT + 400, 0)};
    SRimvaultState state{written, pending, {}};
    store.WriteRimvaultState(state);
    SStateReadReport report = Read();
    EXPECT_FALSE(report.missing);
    EXPECT_TRUE(report.problems.empty()) << Joined(report.problems);
    EXPECT_TRUE(report.notes.empty());

    const std::vector<DisconnectRecord>& records = read.disconnectRecords;
    ASSERT_EQ(records.size(), 3u);
    // Records come back in the writer's sorted order, so owner 65536 is first and index 0 is
    // written[2].
    EXPECT_EQ(records[0].key, (ConnectionKey{65536, 1, 0, 0xFFFFFFFFu}));
    EXPECT_EQ(records[0].disconnectedAt, FromSeconds(kT));
    // The channel is kept, the encoder (always 0) is not; time points come back in whole
    // seconds.
    EXPECT_EQ(records[1].key, (ConnectionKey{2097152, 3, 0, 2}));
    EXPECT_EQ(records[2].key, (ConnectionKey{2097152, 4, 0, 0}));
    // 1456826391900 ms was written as 1456826391 s; the 900 ms are gone.
    EXPECT_EQ(records[2].disconnectedAt, FromSeconds(1456826391));

    ASSERT_EQ(read.operations.size(), 2u);
    for (size_t i = 0; i < 2; ++i) ExpectSameOperation(read.operations[i], pending[i], 0, 0);

    // Reading appends: a second read doubles the lists.
    Read();
    // 3 + 3 gaps and 2 + 2 operations, since `read` was not cleared between the reads.
    EXPECT_EQ(read.disconnectRecords.size(), 6u);
    EXPECT_EQ(read.operations.size(), 4u);
}

// Paths and input names may hold any byte but NUL; each comes back exactly.
TEST_F(XmlStoreTest, RoundTripOfAwkwardTexts) {
    // Each text is used as a directory, as an input name and in both paths of a staged recording.
    // The empty one also checks that an input name left out of the file reads back as empty.
    const std::vector<std::string> awkward = {
        "/tmp/a&b",
        "<tag>",
        "\"quoted\" 'single'",
        "line\nbreak",
        "tab\there",
        "cr\r\nlf",
        "  spaces at both ends  ",
        "&amp; already escaped",
        "&#10;",
        "]]>",
        "\x01\x1f\x7f",
        "caf\xc3\xa9",
        "not utf-8 \xff\xfe",
        "",
    };
    SRetrieveOperation operation = Operation(2097152, 3, kGuidA, kT, kT + 600, 1);
    std::vector<SStagedRecording> recordings;
    for (size_t i = 0; i < awkward.size(); ++i) {
        operation.directories.push_back({awkward[i], "/out/" + awkward[i]});
        // Starts differ by index; at most kT + 13, they stay before the stop at kT + 60.
        operation.storedClips.push_back(StoredClip(kT + static_cast<int64_t>(i), kT + 60,
                                                   static_cast<uint32_t>(i), awkward[i]));
        recordings.push_back(StagedRecording(kGuidB, "/s/" + awkward[i], awkward[i] + ".ps"));
    }
    const std::string text = Write({}, {operation}, recordings);
    // One element per line, whatever the texts hold: nine lines of structure and 14 entries of
    // each kind.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9 + 3 * 14);

    const SStateReadReport report = Read();
    EXPECT_TRUE(report.problems.empty()) << Joined(report.problems);
    ASSERT_EQ(read.operations.size(), 1u);
    ExpectSameOperation(read.operations[0], operation, awkward.size(), awkward.size());
    ASSERT_EQ(read.stagedRecordings.size(), recordings.size());
    for (size_t i = 0; i < recordings.size(); ++i) {
        ExpectSameRecording(read.stagedRecordings[i], recordings[i]);
    }
}

TEST_F(XmlStoreTest, FractionalSecondsAreTruncated) {
    // kT * 1000 + 900 ms is 900 ms past kT. The attribute shows kT, so the writer drops the
    // fraction instead of rounding up.
    EXPECT_NE(Write({DisconnectRecord{ConnectionKey{1, 2, 0, 0},
                                      TimePoint(std::chrono::milliseconds(kT * 1000 + 900))}})
                  .find("DisconnectTime=\"1600000000\""),
              std::string::npos);
    Read();
    ASSERT_EQ(read.disconnectRecords.size(), 1u);
    EXPECT_EQ(read.disconnectRecords[0].disconnectedAt, FromSeconds(kT));
}

// Owners and device numbers above 2^31 are now read, and so written (as unsigned decimals);
// times before 2000 or past 2^31-1 seconds are not, and neither is anything holding them.
TEST_F(XmlStoreTest, RecordsTheReaderWouldRejectAreNotWritten) {
    SRetrieveOperation withBadChildren = Operation(7, 1, kGuidA, kT, kT + 60, 1);
    // Of these four clips only the last is kept: the first stops at kFirst - 1, the second starts
    // at 0, and the third has a NUL in its input name.
    withBadChildren.storedClips = {StoredClip(kT, kFirst - 1, 1), StoredClip(0, kT, 1),
                                   StoredClip(kT, kT + 1, 1, std::string("a\0b", 3)),
                                   StoredClip(kT, kT + 2, 1)};
    // The first pair is dropped for the NUL in its temporary path; the second is kept.
    withBadChildren.directories = {{std::string("/t\0", 3), "/o"}, {"/t", "/o"}};
    SRetrieveOperation onlyBadChildren = Operation(7, 2, kGuidB, kT, kT + 60, 1);
    // 2147483648 is one past kLastTime, so the clip is dropped, but its operation is still
    // written, without children.
    onlyBadChildren.storedClips = {StoredClip(kT, 2147483648, 1)};
    // Of the ten gaps only four are storable. Owner 0, number 0 and the times 0, -11, kFirst - 1
    // and 2147483648 are left out; kFirst and 2147483647 are the edges that are kept. The four
    // top-level operations fail on owner, number, start and end. Among the recordings, the empty
    // staged path, the empty final path and the NUL are left out.
    const std::string text = Write(
        {Record(0, 1, kT), Record(0x80000000u, 1, kT), Record(7, 0, kT), Record(7, 0x80000000u, kT),
         Record(7, 1, 0), Record(7, 2, -11), Record(7, 4, kFirst - 1), Record(7, 5, 2147483648),
         Record(7, 6, kFirst), Record(7, 7, 2147483647)},
        {Operation(0, 1, kGuidB, kT, kT, 1), Operation(7, 0, kGuidB, kT, kT, 1),
         Operation(7, 1, kGuidB, -5, kT, 1), Operation(7, 1, kGuidB, kT, kFirst - 1, 1),
         withBadChildren, onlyBadChildren},
        {StagedRecording(kGuidA, "", "/out/1.ps"), StagedRecording(kGuidA, "/s/1.ps", ""),
         StagedRecording(kGuidA, std::string("/s\0", 3), "/o"),
         StagedRecording(kGuidA, "/s/2.ps", "/out/2.ps")});
    // The operation whose only clip is left out is written self-closing.
    EXPECT_NE(text.find("Attempts=\"1\"/>"), std::string::npos);

    const SStateReadReport report = Read();
    // Nothing the reader would reject was written, so the read reports no problem.
    EXPECT_TRUE(report.problems.empty()) << Joined(report.problems);
    std::vector<ConnectionKey> keys;
    for (const DisconnectRecord& r : read.disconnectRecords) keys.push_back(r.key);
    // The expected order puts number 0x80000000 after 6 and 7, and owner 0x80000000 after 7. Large
    // values are therefore ordered as unsigned, not as negatives.
    EXPECT_EQ(keys,
              (std::vector<ConnectionKey>{
                  {7, 6, 0, 0}, {7, 7, 0, 0}, {7, 0x80000000u, 0, 0}, {0x80000000u, 1, 0, 0}}));
    ASSERT_EQ(read.operations.size(), 2u);
    ASSERT_EQ(read.operations[0].storedClips.size(), 1u);
    EXPECT_EQ(read.operations[0].storedClips[0].stop, FromSeconds(kT + 2));
    EXPECT_EQ(read.operations[0].directories, (std::vector<SOperationDirectories>{{"/t", "/o"}}));
    EXPECT_TRUE(read.operations[1].storedClips.empty());
    ASSERT_EQ(read.stagedRecordings.size(), 1u);
    EXPECT_EQ(read.stagedRecordings[0].staged, "/s/2.ps");
}

// Each invalid record is left out with one problem naming the file, the line and the reason;
// everything else is kept, and the file stays where it is.
TEST_F(XmlStoreTest, InvalidRecords) {
    // A valid group appended after a bad part shows whether what follows it is still read.
    const std::string gap =
        "<Devices ID=\"3\"><Device Number=\"1\" DisconnectTime=\"1600000000\"/>"
        "</Devices>";
    // With children, the Operation is opened and closed around them; without children, it is
    // self-closing.
    auto op = [](const std::string& attributes, const std::string& children = "") {
        return "<Operations><Operation " + attributes + (children.empty() ? "/>" : ">") + children +
               (children.empty() ? "" : "</Operation>") + "</Operations>";
    };
    // Every attribute an operation must have, without Attempts, which may be missing. Cases add to
    // it or replace part of it.
    const std::string good =
        "Devices=\"7\" Device=\"3\" GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-"
        "1c2d3e4f5a6b\" StartTime=\"1600000000\" EndTime=\"1600000600\"";
    // Replaces the first match only. A text not found in `good` makes find return npos, and
    // replace then throws std::out_of_range.
    auto withGood = [&](const std::string& replaced, const std::string& by) {
        std::string a = good;
        return a.replace(a.find(replaced), replaced.size(), by);
    };
    auto device = [](const std::string& attributes) {
        return "<Devices ID=\"3\"><Device " + attributes + "/></Devices>";
    };
    const struct Case {
        const char* name;
        std::string body;  // inside the root, one line
        const char* problem;
        // Counts read back after the case. Clips and directories are those of the first operation.
        size_t gaps, operations, clips, directories, recordings;
    } cases[] = {
        {"Devices ID not a number",
         "<Devices ID=\"abc\"><Device Number=\"1\" DisconnectTime=\"1600000000\"/></Devices>" + gap,
         "Devices rejected with the gaps it holds: invalid or missing plug-in id (\"abc\")", 1, 0,
         0, 0, 0},
        {"Devices ID negative", "<Devices ID=\"-1\"/>" + gap, "invalid or missing plug-in id", 1, 0,
         0, 0, 0},
        {"Devices ID past 32 bits", "<Devices ID=\"9999999999\"/>" + gap,
         "invalid or missing plug-in id", 1, 0, 0, 0, 0},
        {"Devices ID 0", "<Devices ID=\"0\"/>" + gap, "invalid or missing plug-in id", 1, 0, 0, 0,
         0},
        {"Devices ID in hex", "<Devices ID=\"0x10\"/>", "invalid or missing plug-in id", 0, 0, 0, 0,
         0},
        {"Devices ID with a space", "<Devices ID=\" 3\"/>", "invalid or missing plug-in id", 0, 0,
         0, 0, 0},
        {"Devices without ID", "<Devices/>" + gap, "invalid or missing plug-in id", 1, 0, 0, 0, 0},
        {"Device without Number", device("DisconnectTime=\"1600000000\"") + gap,
         "gap rejected: invalid or missing device number", 1, 0, 0, 0, 0},
        {"element of another name after the first Device is a Device",
         "<Devices ID=\"3\"><Device Number=\"1\" DisconnectTime=\"1600000000\"/><Note "
         "text=\"x\"/></Devices>",
         "gap rejected: invalid or missing device number", 1, 0, 0, 0, 0},
        {"Device Number with a sign", device("Number=\"+1\" DisconnectTime=\"1600000000\""),
         "invalid or missing device number (\"+1\")", 0, 0, 0, 0, 0},
        {"Device Number past 32 bits",
         device("Number=\"4294967296\" DisconnectTime=\"1600000000\""),
         "invalid or missing device number", 0, 0, 0, 0, 0},
        {"DisconnectTime 0", gap + device("Number=\"2\" DisconnectTime=\"0\""),
         "invalid or missing disconnect time (\"0\")", 1, 0, 0, 0, 0},
        {"DisconnectTime before 2000", device("Number=\"2\" DisconnectTime=\"946684799\""),
         "invalid or missing disconnect time", 0, 0, 0, 0, 0},
        {"DisconnectTime past 2^31-1", device("Number=\"2\" DisconnectTime=\"2147483648\""),
         "invalid or missing disconnect time", 0, 0, 0, 0, 0},
        {"DisconnectTime with a fraction", device("Number=\"2\" DisconnectTime=\"1600000000.5\""),
         "invalid or missing disconnect time", 0, 0, 0, 0, 0},
        {"DisconnectTime missing", device("Number=\"2\""), "invalid or missing disconnect time", 0,
         0, 0, 0, 0},
        {"Channel negative", device("Number=\"2\" DisconnectTime=\"1600000000\" Channel=\"-1\""),
         "gap rejected: invalid channel (\"-1\")", 0, 0, 0, 0, 0},
        {"Channel not a number", device("Number=\"2\" DisconnectTime=\"1600000000\" Channel=\"x\""),
         "invalid channel", 0, 0, 0, 0, 0},
        {"GUID with trailing text", op(withGood("5a6b\"", "5a6bX\"")) + gap,
         "operation rejected: invalid or missing GUID", 1, 0, 0, 0, 0},
        {"GUID in braces",
         op(withGood("\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\"",
                     "\"{0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b}\"")),
         "invalid or missing GUID", 0, 0, 0, 0, 0},
        {"GUID without dashes",
         op(withGood("0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b", "0f5a6c1e2b3d4e8f9a0b1c2d3e4f5a6b")),
         "invalid or missing GUID", 0, 0, 0, 0, 0},
        {"GUID with a letter past f", op(withGood("5a6b\"", "5a6g\"")), "invalid or missing GUID",
         0, 0, 0, 0, 0},
        {"GUID missing", op(withGood("GUID=", "Note=")), "invalid or missing GUID", 0, 0, 0, 0, 0},
        {"operation owner not a number", op(withGood("Devices=\"7\"", "Devices=\"abc\"")),
         "operation rejected: invalid or missing plug-in id (\"abc\")", 0, 0, 0, 0, 0},
        {"operation device past 32 bits", op(withGood("Device=\"3\"", "Device=\"9999999999\"")),
         "operation rejected: invalid or missing device number", 0, 0, 0, 0, 0},
        {"operation device 0", op(withGood("Device=\"3\"", "Device=\"0\"")),
         "invalid or missing device number", 0, 0, 0, 0, 0},
        {"StartTime 0", op(withGood("StartTime=\"1600000000\"", "StartTime=\"0\"")),
         "operation rejected: invalid or missing start time", 0, 0, 0, 0, 0},
        {"EndTime missing", op(withGood("EndTime=", "End=")), "invalid or missing end time", 0, 0,
         0, 0, 0},
        {"Attempts past 32 bits", op(good + " Attempts=\"2147483648\""),
         "operation kept: invalid attempt count", 0, 1, 0, 0, 0},
        {"Attempts below 32 bits", op(good + " Attempts=\"-2147483649\""), "invalid attempt count",
         0, 1, 0, 0, 0},
        {"Attempts with trailing text", op(good + " Attempts=\"1x\""), "invalid attempt count", 0,
         1, 0, 0, 0},
        {"Inputs not a number", op(good + " Inputs=\"two\""),
         "operation kept: invalid input count", 0, 1, 0, 0, 0},
        {"Clip start not a number",
         op(good,
            "<Clip Start=\"abc\" Stop=\"1600000060\" Input=\"1\"/><Clip "
            "Start=\"1600000060\" Stop=\"1600000120\" Input=\"1\"/>"),
         "stored clip of operation 0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b dropped: invalid or "
         "missing start time",
         0, 1, 1, 0, 0},
        {"Clip stop missing", op(good, "<Clip Start=\"1600000000\" Input=\"1\"/>"),
         "invalid or missing stop time", 0, 1, 0, 0, 0},
        {"Clip stop before 2000", op(good, "<Clip Start=\"1600000000\" Stop=\"-1\" Input=\"1\"/>"),
         "invalid or missing stop time", 0, 1, 0, 0, 0},
        {"Clip input negative",
         op(good, "<Clip Start=\"1600000000\" Stop=\"1600000060\" Input=\"-1\"/>"),
         "invalid or missing input number", 0, 1, 0, 0, 0},
        {"Directories without Output",
         op(good, "<Directories Temporary=\"/t\"/><Directories Temporary=\"/t\" Output=\"/o\"/>"),
         "directories of operation 0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b dropped: missing output "
         "directory",
         0, 1, 0, 1, 0},
        {"Recording with a bad GUID",
         "<Recordings><Recording GUID=\"0f5a6c1e\" Staged=\"/s\" Path=\"/p\"/><Recording "
         "GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" Staged=\"/s\" Path=\"/p\"/></Recordings>",
         "staged recording rejected: invalid or missing GUID", 0, 0, 0, 0, 1},
        {"Recording with an empty path",
         "<Recordings><Recording GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" Staged=\"/s\" "
         "Path=\"\"/></Recordings>",
         "staged recording rejected: missing final path", 0, 0, 0, 0, 0},
        {"Recording without staged path",
         "<Recordings><Recording GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" "
         "Path=\"/p\"/></Recordings>",
         "missing staged path", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "<?xml version=\"1.0\"?>\n<Kivrec>" + c.body + "</Kivrec>\n";
        Put(text);
        // Reset each time, since Read appends.
        read = SRimvaultState{};
        const SStateReadReport report = Read();
        // Exactly one problem per case: a bad record costs only itself, and a rejected group
        // reports once for all its gaps.
        ASSERT_EQ(report.problems.size(), 1u) << Joined(report.problems);
        EXPECT_EQ(report.problems[0].rfind(store.Path() + " line 2: ", 0), 0u)
            << report.problems[0];
        // Only part of the message is matched. Full messages differ in their prefix, such as "gap
        // rejected", or "operation kept" for an invalid attempt or input count, where the
        // operation is still counted.
        EXPECT_NE(report.problems[0].find(c.problem), std::string::npos) << report.problems[0];
        EXPECT_TRUE(report.notes.empty());
        // Invalid records in a well-formed file leave the file in place and add no note, unlike a
        // damaged file, which is kept aside.
        EXPECT_EQ(ReadText(store.Path()), text);
        // A rejected Devices group drops every gap it holds, so only the appended `gap` counts. An
        // unnamed element after a Device is lost as a gap with no number.
        EXPECT_EQ(read.disconnectRecords.size(), c.gaps);
        ASSERT_EQ(read.operations.size(), c.operations);
        if (c.operations != 0) {
            EXPECT_EQ(read.operations[0].storedClips.size(), c.clips);
            EXPECT_EQ(read.operations[0].directories.size(), c.directories);
        }
        EXPECT_EQ(read.stagedRecordings.size(), c.recordings);
    }
}

// The edges of what is accepted come back as they are.
TEST_F(XmlStoreTest, LargestAndSmallestValues) {
    // This file is still read despite having no declaration, leading zeros in 007 and a
    // capitalized GUID. It sets each id, number, channel and input to 4294967295, times to kFirst
    // and 2147483647, and attempts to INT32_MIN.
    Put("<Kivrec><Devices ID=\"4294967295\"><Device Number=\"4294967295\" "
        "DisconnectTime=\"946684800\" Channel=\"4294967295\"/><Device Number=\"007\" "
        "DisconnectTime=\"2147483647\"/></Devices><Operations><Operation Devices=\"1\" "
        "Device=\"1\" GUID=\"0F5A6C1E-2B3D-4E8F-9A0B-1C2D3E4F5A6B\" StartTime=\"946684800\" "
        "EndTime=\"2147483647\" Attempts=\"-2147483648\"><Clip Start=\"946684800\" "
        "Stop=\"2147483647\" Input=\"4294967295\" InputName=\"\"/></Operation><Operation "
        "Devices=\"1\" Device=\"2\" GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" "
        "StartTime=\"946684800\" EndTime=\"946684800\"/></Operations></Kivrec>");
    const SStateReadReport report = Read();
    EXPECT_TRUE(report.problems.empty()) << Joined(report.problems);
    ASSERT_EQ(read.disconnectRecords.size(), 2u);
    // Channel 4294967295 is kept, while the encoder, which this file does not hold, is 0.
    EXPECT_EQ(read.disconnectRecords[0].key,
              (ConnectionKey{0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu}));
    EXPECT_EQ(read.disconnectRecords[0].disconnectedAt, FromSeconds(kFirst));
    EXPECT_EQ(read.disconnectRecords[1].key.number, 7u);
    EXPECT_EQ(read.disconnectRecords[1].disconnectedAt, FromSeconds(2147483647));
    ASSERT_EQ(read.operations.size(), 2u);
    // UuidText gives lowercase, so the capitalized GUID compares equal to kGuidA.
    EXPECT_EQ(UuidText(read.operations[0].id), kGuidA);
    EXPECT_EQ(read.operations[0].attempts, INT32_MIN);
    EXPECT_EQ(read.operations[0].gapEnd, FromSeconds(2147483647));
    ASSERT_EQ(read.operations[0].storedClips.size(), 1u);
    EXPECT_EQ(read.operations[0].storedClips[0].inputNumber, 0xFFFFFFFFu);
    // A file without the count means one not yet counted.
    EXPECT_EQ(read.operations[1].attempts, -1);
}

// A bad record costs only itself: the gaps after it and the operations are still read, so
// that the next write does not drop them for good.
TEST_F(XmlStoreTest, BadRecordDoesNotCostTheOthers) {
    // The first group has no ID and is rejected along with its gap. In owner 3 only the device
    // with time 0 is dropped, and owner 4 and the operation after them are still read.
    Put("<?xml version=\"1.0\"?><Kivrec><Devices><Device Number=\"1\" "
        "DisconnectTime=\"1600000005\"/></Devices><Devices ID=\"3\"><Device Number=\"1\" "
        "DisconnectTime=\"0\"/><Device Number=\"2\" DisconnectTime=\"1600000006\"/></Devices>"
        "<Devices ID=\"4\"><Device Number=\"1\" DisconnectTime=\"1600000007\"/></Devices>"
        "<Operations><Operation Devices=\"3\" Device=\"1\" "
        "GUID=\"0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b\" StartTime=\"1600000010\" "
        "EndTime=\"1600000020\" Attempts=\"1\"/></Operations></Kivrec>");
    const SStateReadReport report = Read();
    // Problems come in file order: the group without an ID before the bad time.
    ASSERT_EQ(report.problems.size(), 2u) << Joined(report.problems);
    EXPECT_NE(report.problems[0].find("invalid or missing plug-in id"), std::string::npos);
    EXPECT_NE(report.problems[1].find("invalid or missing disconnect time"), std::string::npos);
    ASSERT_EQ(read.disconnectRecords.size(), 2u);
    EXPECT_EQ(read.disconnectRecords[0].key, (ConnectionKey{3, 2, 0, 0}));
    EXPECT_EQ(read.disconnectRecords[1].key, (ConnectionKey{4, 1, 0, 0}));
    ASSERT_EQ(read.operations.size(), 1u);
    EXPECT_EQ(read.operations[0].gapStart, FromSeconds(1600000010));
}

// A state written with a bit of everything, one record of each kind per line.

TEST_F(XmlStoreTest, MissingFile) {
    // A missing file is not a problem: `missing` is set, nothing is read, and the directory stays
    // empty, so nothing is created or kept aside.
    const SStateReadReport report = Read();
    EXPECT_TRUE(report.missing);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_TRUE(report.notes.empty());
    EXPECT_EQ(RecordCount(read), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(XmlStoreTest, LenientParts) {
    // Another root holds nothing for this plug-in; that is no problem and it stays.
    Put("<?xml version=\"1.0\"?><Other><Devices ID=\"0\"/></Other>");
    SStateReadReport report = Read();
    EXPECT_TRUE(report.problems.empty());
    EXPECT_TRUE(report.notes.empty());
    EXPECT_EQ(RecordCount(read), 0u);
    EXPECT_TRUE(fs::exists(store.Path()));

    // An element of another name after the first Device is read as a Device; unknown elements
    // elsewhere are passed over with what they hold.
    Put("<Kivrec><Devices ID=\"3\"><Device Number=\"1\" DisconnectTime=\"1600000005\"/>"
        "<Camera Number=\"2\" DisconnectTime=\"1600000006\"/></Devices><Future><Devices "
        "ID=\"abc\"/></Future><Operations><Note GUID=\"11111111-2222-4333-8444-555555555555\"/>"
        "<Operation Devices=\"7\" Device=\"3\" GUID=\"11111111-2222-4333-8444-555555555555\" "
        "StartTime=\"1600000000\" EndTime=\"1600000001\"><Clip Start=\"x\"><Deeper/></Clip>"
        "<Later Temporary=\"/t\"/></Operation></Operations></Kivrec>");
    // Camera, coming after a Device, is read as device 2 of owner 3. Future with its invalid
    // group, the Note in Operations, and Later are passed over. Only the clip with Start x gives a
    // problem.
    report = Read();
    EXPECT_EQ(report.problems.size(), 1u) << Joined(report.problems);  // the clip
    ASSERT_EQ(read.disconnectRecords.size(), 2u);
    EXPECT_EQ(read.disconnectRecords[1].key, (ConnectionKey{3, 2, 0, 0}));
    EXPECT_EQ(read.disconnectRecords[1].disconnectedAt, FromSeconds(1600000006));
    ASSERT_EQ(read.operations.size(), 1u);
    EXPECT_EQ(read.operations[0].attempts, -1);
    // Later carries a Temporary attribute but is not a Directories element, so no directory is
    // read; without Attempts, the count is -1.
    EXPECT_TRUE(read.operations[0].directories.empty());
}

TEST_F(XmlStoreTest, FailedWriteLeavesThePreviousFile) {
    const std::string previous = Write({Record(7, 3, kT)});
    // The temporary file cannot be created where a directory of its name stands.
    fs::create_directory(store.Path() + ".tmp");
    SRimvaultState more{{Record(7, 4, kT + 1)}, {}, {}};
    // The write fails before its rename, so the previous file stays byte for byte.
    EXPECT_THROW(store.WriteRimvaultState(more), std::runtime_error);
    EXPECT_EQ(ReadText(store.Path()), previous);

    // The parent directory does not exist, so creating the temporary file fails. This store is
    // built without a clock.
    CXmlStore nowhere((fs::path(dir.path()) / "missing" / rimvaultStateFilename).string());
    EXPECT_THROW(nowhere.WriteRimvaultState(more), std::runtime_error);
}

TEST_F(XmlStoreTest, WriteLeavesNoTemporaryFile) {
    // The second write replaces an existing file. After both writes, the temporary file has been
    // renamed away and only the state file is listed.
    Write({Record(7, 3, kT)});
    Write({Record(7, 3, kT), Record(7, 4, kT)});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{rimvaultStateFilename});
}

TEST(XmlStoreClock, NowComesFromTheClock) {
    // Now returns what the given clock returns.
    CXmlStore fixed("unused.xml", [] { return FromSeconds(42); });
    EXPECT_EQ(fixed.Now(), FromSeconds(42));
    // Without a clock, Now falls between two reads of the system clock.
    CXmlStore system("unused.xml");
    const TimePoint before = std::chrono::system_clock::now();
    const TimePoint now = system.Now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace rimvault
