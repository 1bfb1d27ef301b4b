// Documents written straight to text must be byte for byte what the XML library prints for the
// same document: the writer against the library's printer, the translator's postings against
// the library's printing of the same documents, and the state file against the library's
// indented printing.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/KivServerImpl.h"
#include "rimvaultpi/kivserverimpl/TestSupport.h"
#include "rimvaultpi/kivserverimpl/XmlStore.h"
#include "rimvaultpi/kivserverimpl/XmlWriter.h"

namespace rimvault {
namespace {

using testing::CompactText;
using testing::Operation;
using testing::PostedDocument;
using testing::Record;
using testing::RecordingPoster;
using testing::StagedRecording;
using testing::StoredClip;
using testing::TempDir;

// Every byte but NUL, so that each character the printer escapes, and each it does not, occurs.
std::string AllBytes() {
    // The loop starts at 1 because a NUL byte would end the C string that every caller passes
    // through c_str(). The text therefore holds the 255 bytes from 1 through 255, including
    // quotes, ampersands, angle brackets, control characters and the bytes at or above 128.
    std::string text;
    for (int c = 1; c < 256; ++c) text += static_cast<char>(c);
    return text;
}

// Takes the calls an XmlWriter takes and makes each on a writer and on a library document.
class Writers {
  public:
    // Only the text writer takes the layout. The library document gets its compact or indented
    // form later, from the printer that BothWays picks.
    explicit Writers(const XmlLayout& layout = {}) : text(layout) {}

    // Both declarations go under current, which is still the document when Declaration is the
    // first call, as in every case. That puts the declaration before the root on both sides.
    void Declaration() {
        text.Declaration();
        current->InsertEndChild(doc.NewDeclaration());
    }
    // current and element both move to the new element, so later Attribute and Text calls act on
    // the innermost element still open, just as the writer's calls do.
    void Open(const char* name) {
        text.Open(name);
        element = doc.NewElement(name);
        current->InsertEndChild(element);
        current = element;
    }
    // The same typed value reaches both sides, so int, int32_t, uint32_t and const char* each
    // select their own SetAttribute overload. Unsigned values are therefore checked against the
    // library's unsigned formatting.
    template <typename Value>
    void Attribute(const char* name, Value value) {
        text.Attribute(name, value);
        element->SetAttribute(name, value);
    }
    // SetText replaces any earlier text of the element. Each case here calls Text at most once per
    // element, so the writer is never compared on repeated text.
    void Text(const char* value) {
        text.Text(value);
        element->SetText(value);
    }
    // When the parent is the document, ToElement gives null. Attribute or Text after closing the
    // root would then dereference null, and no case does that.
    void Close() {
        text.Close();
        current = current->Parent();
        element = current->ToElement();
    }
    // Several cases end with elements still open. The library printer closes them from the tree,
    // so the writer's text is only comparable once Finish has completed it.
    void Finish() { text.Finish(); }

    XmlWriter text;
    tinyxml2::XMLDocument doc;

  private:
    // Starts at the document, so the first Open inserts the root; element stays null until then.
    tinyxml2::XMLNode* current = &doc;
    tinyxml2::XMLElement* element = nullptr;
};

// Writes the same document through `build` as text and as a library document; returns both
// texts, the second printed by the library (compactly, or indented as a file).
template <typename Build>
std::pair<std::string, std::string> BothWays(const Build& build, bool indented = false) {
    // The second layout flag, control characters as references, is off. The writer then prints
    // control characters raw, as the library printer does; the later test turns it on.
    Writers out(XmlLayout{indented, false});
    build(out);
    out.Finish();
    // Compact output uses the shared helper, which builds a printer with its compact flag set.
    if (!indented) return {out.text.Str(), CompactText(out.doc)};
    // A default XMLPrinter prints indented, one element per line, which is the form the state file
    // is compared against.
    tinyxml2::XMLPrinter printer;
    out.doc.Print(&printer);
    return {out.text.Str(), printer.CStr()};
}

TEST(XmlWriterText, MatchesTheLibraryPrinter) {
    // The byte string is passed to every case, but only the every-byte case uses it.
    const std::string all = AllBytes();
    const struct {
        const char* name;
        void (*build)(Writers&, const std::string&);
    } cases[] = {
        {"declaration only", [](Writers& out, const std::string&) { out.Declaration(); }},
        {"empty root",
         [](Writers& out, const std::string&) {
             // This root is left open with nothing in it, so the writer must print an empty
             // element in the same form the library chooses.
             out.Declaration();
             out.Open("Kivrec");
         }},
        {"every byte in an attribute and in text",
         [](Writers& out, const std::string& bytes) {
             out.Declaration();
             out.Open("log_msg");
             out.Attribute("level", 25);
             // The same bytes go into an attribute and into text because the printer escapes the
             // two places differently.
             out.Attribute("raw", bytes.c_str());
             out.Text(bytes.c_str());
         }},
        {"empty text and empty attribute",
         [](Writers& out, const std::string&) {
             // There is no declaration, and the values are empty. An element whose text was set to
             // an empty string must print exactly as the library prints it.
             out.Open("log_msg");
             out.Attribute("a", "");
             out.Text("");
         }},
        {"integer limits",
         [](Writers& out, const std::string&) {
             out.Open("n");
             // INT32_MIN is the one value whose negation overflows int32_t, so the decimal
             // conversion cannot simply negate and print the digits.
             out.Attribute("min", static_cast<int32_t>(INT32_MIN));
             out.Attribute("max", static_cast<int32_t>(INT32_MAX));
             out.Attribute("zero", 0);
             out.Attribute("minus", -1);
             // Through the unsigned overload this must read 4294967295 on both sides, not -1.
             out.Attribute("umax", static_cast<uint32_t>(UINT32_MAX));
             out.Attribute("uzero", 0u);
         }},
        {"nesting, siblings and closing in the middle",
         [](Writers& out, const std::string&) {
             out.Declaration();
             out.Open("Kivrec");
             out.Attribute("Delta", 1);
             out.Open("Devices");
             out.Open("Device");
             out.Attribute("Number", 3u);
             // The first Device closes with no content, while the second gets text containing an
             // ampersand. The two Close calls that follow return to Kivrec, so Storage is opened
             // as a sibling of Devices.
             out.Close();
             out.Open("Device");
             out.Text("a&b");
             out.Close();
             out.Close();
             out.Open("Storage");
             out.Open("Reservation");
             // The value holds both quote characters, and the document ends with Storage and
             // Reservation still open for Finish to close.
             out.Attribute("GUID", "x'y\"z");
         }},
    };
    // Each case is compared twice: compact, as postings are sent, and indented, as the state file
    // is written.
    for (const bool indented : {false, true}) {
        for (const auto& c : cases) {
            const auto texts = BothWays([&](Writers& out) { c.build(out, all); }, indented);
            EXPECT_EQ(texts.first, texts.second) << c.name << (indented ? ", indented" : "");
        }
    }
}

// With control characters as references, every byte but NUL reads back from an attribute as it
// was written; printed as they are, tab, line feed and carriage return would not.
TEST(XmlWriterText, ControlReferencesReadBackByteForByte) {
    const std::string all = AllBytes();
    for (const bool references : {false, true}) {
        // The file is indented, and only the reference flag changes between the two passes.
        XmlWriter out(XmlLayout{true, references});
        out.Declaration();
        out.Open("Kivrec");
        out.Attribute("raw", all.c_str());
        out.Finish();
        // With references on, no raw tab may remain anywhere. This also requires the indentation
        // itself to add no tab.
        EXPECT_EQ(out.Str().find('\t') == std::string::npos, references);
        tinyxml2::XMLDocument doc;
        // The text must parse in both modes; only the value read back differs.
        ASSERT_EQ(doc.Parse(out.Str().c_str()), tinyxml2::XML_SUCCESS);
        const char* value = doc.RootElement()->Attribute("raw");
        ASSERT_NE(value, nullptr);
        // The round trip is expected to fail with raw control characters and to hold with
        // references.
        EXPECT_EQ(value == all, references);
    }
}

TEST(XmlWriterText, NullTextIsEmpty) {
    XmlWriter out;
    out.Open("log_msg");
    out.Text(nullptr);
    out.Finish();
    // Text(nullptr) behaves as empty text. The element is expected as an open and close pair, not
    // self-closed, because text was set.
    EXPECT_EQ(out.Str(), "<log_msg></log_msg>");
}

TEST(XmlWriterDecimal, MatchesPrintf) {
    // The values sit at digit-count changes (9 to 10), on a ten-digit value and at both ends of
    // the range.
    const int32_t signedValues[] = {0, 1, -1, 9, 10, -10, 1700000000, INT32_MAX, INT32_MIN};
    for (int32_t v : signedValues) {
        std::string text;
        AppendDecimal(text, v);
        // 16 bytes hold the longest result, "-2147483648", which is 11 characters, plus the NUL.
        char expected[16];
        std::snprintf(expected, sizeof expected, "%d", v);
        EXPECT_EQ(text, expected);
    }
    const uint32_t unsignedValues[] = {0u, 7u, 4000000000u, UINT32_MAX};
    for (uint32_t v : unsignedValues) {
        std::string text;
        AppendDecimal(text, v);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%u", v);
        EXPECT_EQ(text, expected);
    }
}

// ---- the translator's postings ------------------------------------------------------------

// A library document that begins with the declaration; returns its root element.
tinyxml2::XMLElement* NewDocument(tinyxml2::XMLDocument& doc, const char* root) {
    doc.InsertEndChild(doc.NewDeclaration());
    // InsertEndChild returns the node as an XMLNode, so ToElement recovers the root element for
    // the callers' SetAttribute calls.
    return doc.InsertEndChild(doc.NewElement(root))->ToElement();
}

// Runs every outbound request on the translator; each posting must be what the library prints
// for the same document, built here with the library.
TEST(KivServerTextPosting, SameTextsAndFlagsAsDocuments) {
    TempDir dir;
    std::vector<PostedDocument> texts;
    // Each posting is kept with its routing flags, in the order the server posts them.
    CKivServerImpl server([&texts](const std::string& text, unsigned long flags) {
        texts.push_back(PostedDocument{text, flags});
    });

    const char* const guid = "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b";
    const Uuid id = ParseGuid(guid);
    const std::string all = AllBytes();
    // The name holds both quote characters, an ampersand and angle brackets, so the TmpFileDir
    // attribute is checked with every character an attribute escapes.
    const boost::filesystem::path quoted = boost::filesystem::path(dir.path()) / "say \"hi\" & <go> 'now'";
    const boost::filesystem::path blocked = boost::filesystem::path(dir.path()) / "file" / "sub";
    server.ReserveDiskSpace(id, 7);
    server.CancelDiskSpaceReservation(id);
    // The expected request prints owner 4000000000 as the signed value -294967296 and number
    // 4000000000 unsigned. The start of -1500 ms is expected as -1, truncated toward zero, and the
    // request carries Command "1" and no TmpFileDir.
    server.SendStatusRequest(id, 4000000000u, 4000000000u,
                             TimePoint(std::chrono::milliseconds(-1500)), FromSeconds(2000));
    // Expected as Command "2" with Start 1000, Stop 2000 and the quoted directory text.
    server.SendRetrievalRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000), quoted,
                                boost::filesystem::path(dir.path()) / "out");
    // Cannot be created below a file: a log line instead of a request.
    std::ofstream((dir / "file").c_str()) << "x";
    server.SendRetrievalRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000), blocked,
                                boost::filesystem::path(dir.path()) / "out");
    server.SendRimvaultStarting(FromSeconds(1456826390));
    // A negative time is expected to pass through as Time -5.
    server.SendRimvaultDone(kiv::rimvault::RIMVAULT_DONE, FromSeconds(-5));
    server.LogInfo("a < b & c > \"d\" 'e'");
    server.LogError(all);
    server.LogInfo("");
    // INT32_MIN is expected as the level exactly as given.
    server.PostLogMessage(INT32_MIN, "x");

    // Only the documents list is used here, as the expected postings in order.
    RecordingPoster documents;
    auto add = [&documents](const tinyxml2::XMLDocument& doc, unsigned long flags) {
        documents.documents.push_back(PostedDocument{CompactText(doc), flags});
    };
    // The reservation comes first, then the cancellation. Only the reservation, Command 4, carries
    // ReserveGB, and both post with flags 4.
    for (const int command : {4, 3}) {
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* storage =
            NewDocument(doc, "Kivrec")->InsertNewChildElement("Storage");
        storage->SetAttribute("ID", 327680u);
        tinyxml2::XMLElement* reservation = storage->InsertNewChildElement("Reservation");
        reservation->SetAttribute("GUID", guid);
        reservation->SetAttribute("Command", command);
        if (command == 4) reservation->SetAttribute("ReserveGB", 7u);
        add(doc, 4);
    }
    // The owner is an int32_t, so the cast below gives the signed Devices ID, while Number stays
    // unsigned.
    auto deviceRequest = [&](const char* command, int32_t owner, uint32_t number, int32_t start,
                             int32_t stop, const std::string* temporary) {
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* root = NewDocument(doc, "Kivrec");
        root->SetAttribute("Delta", 1);
        tinyxml2::XMLElement* devices = root->InsertNewChildElement("Devices");
        devices->SetAttribute("ID", owner);
        tinyxml2::XMLElement* device = devices->InsertNewChildElement("Device");
        device->SetAttribute("Number", number);
        tinyxml2::XMLElement* storage = device->InsertNewChildElement("Storage");
        storage->SetAttribute("GUID", guid);
        storage->SetAttribute("Command", command);
        storage->SetAttribute("Start", start);
        storage->SetAttribute("Stop", stop);
        // Only the retrieval request has a temporary directory.
        if (temporary != nullptr) storage->SetAttribute("TmpFileDir", temporary->c_str());
        add(doc, 256);
    };
    auto logLine = [&](int32_t level, const std::string& text) {
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* log = NewDocument(doc, "log_msg");
        log->SetAttribute("level", level);
        log->SetText(text.c_str());
        add(doc, 64);
    };
    auto status = [&](int32_t value, int32_t time) {
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* rimvault =
            NewDocument(doc, "Kivrec")->InsertNewChildElement("Rimvault");
        rimvault->SetAttribute("ID", 5308416u);
        rimvault->SetAttribute("Status", value);
        rimvault->SetAttribute("Time", time);
        add(doc, 4);
    };
    deviceRequest("1", static_cast<int32_t>(4000000000u), 4000000000u, -1, 2000, nullptr);
    // The expected text uses the same QuotedPath the translator's output is checked against.
    const std::string quotedText = QuotedPath(quoted.string());
    deviceRequest("2", 7, 3, 1000, 2000, &quotedText);
    logLine(75,
            "Error 'system:20' trying to create directory '" + QuotedPath(blocked.string()) + "'");
    status(kiv::rimvault::RIMVAULT_STARTING, 1456826390);
    status(kiv::rimvault::RIMVAULT_DONE, -5);
    logLine(25, "a < b & c > \"d\" 'e'");
    logLine(75, all);
    logLine(25, "");
    logLine(INT32_MIN, "x");

    // That is 11 postings: 2 storage, 2 device requests, 1 failure log, 2 status and 4 log lines.
    ASSERT_EQ(texts.size(), 11u);
    ASSERT_EQ(documents.documents.size(), texts.size());
    // They are compared index by index, so order and flags must both match.
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].text, documents.documents[i].text) << i;
        EXPECT_EQ(texts[i].flags, documents.documents[i].flags) << i;
    }
}

// A conversion's log lines are posted as the translator's own are: compact text.
TEST(KivServerTextPosting, ConversionDocumentsArePrintedCompactly) {
    TempDir dir;
    std::vector<PostedDocument> texts;
    CKivServerImpl server([&texts](const std::string& text, unsigned long flags) {
        texts.push_back(PostedDocument{text, flags});
    });
    const Uuid id = ParseGuid("0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b");
    const boost::filesystem::path temporary = boost::filesystem::path(dir.path()) / "tmp";
    // The request creates the temporary directory, as the failure below a file in the previous
    // test implies, so the clip can be written into it.
    server.SendRetrievalRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000), temporary,
                                boost::filesystem::path(dir.path()) / "out");
    const std::string file = (temporary / "clip.mp4").string();
    // The contents are not a real container. Whatever the conversion posts is checked below as a
    // log line.
    std::ofstream(file) << "not really an mp4";
    // Drops the retrieval request's posting, so only the conversion's postings remain.
    texts.clear();
    server.DecontainerizeAndStore(id, 7, 3, file, "Door", FromSeconds(1200), FromSeconds(1260),
                                  kiv::ERecordingType(1));
    ASSERT_FALSE(texts.empty());
    for (const PostedDocument& posted : texts) {
        EXPECT_EQ(posted.text.compare(0, std::strlen(testing::kDeclaration), testing::kDeclaration),
                  0)
            << posted.text;
        EXPECT_NE(posted.text.find("<log_msg level="), std::string::npos) << posted.text;
        // Printed compactly: parsed and printed compactly again, it is the same text.
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(posted.text.c_str()), tinyxml2::XML_SUCCESS) << posted.text;
        // A compactly printed document reprints unchanged, so any indentation or extra whitespace
        // would show here.
        EXPECT_EQ(CompactText(doc), posted.text);
        EXPECT_EQ(posted.flags, kRouteLog);
    }
}

// ---- the state file -----------------------------------------------------------------------

// The state file as the library prints it: the document built element by element, without
// what the reader would reject.
std::string LibraryStateText(const SRimvaultState& state) {
    // The seconds must lie in [946684800, INT32_MAX] to be written. For example, 946684799 is
    // dropped and 946684800 kept, and the upper bound keeps the int32_t casts below exact.
    auto storableTime = [](TimePoint t) {
        const int64_t seconds = WholeSeconds(t);
        return seconds >= 946684800 && seconds <= INT32_MAX;
    };
    std::vector<DisconnectRecord> records = state.disconnectRecords;
    // The stable sort keeps the input order among equal devices. The loop then opens a new Devices
    // element whenever the owner differs from that of the last one opened.
    std::stable_sort(records.begin(), records.end(),
                     [](const DisconnectRecord& a, const DisconnectRecord& b) {
                         return a.key.Device() < b.key.Device();
                     });
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration());
    tinyxml2::XMLElement* root = doc.NewElement("Kivrec");
    doc.InsertEndChild(root);
    tinyxml2::XMLElement* devices = nullptr;
    for (const DisconnectRecord& record : records) {
        // A record is skipped for owner 0, number 0 or a time out of range, so Record(7, 0, …) and
        // Record(7, 2, 1) leave no trace.
        if (record.key.ownerId == 0 || record.key.number == 0 ||
            !storableTime(record.disconnectedAt)) {
            continue;
        }
        // ID is read back from the current Devices element, so only adjacent kept records with the
        // same owner share one.
        if (devices == nullptr || devices->UnsignedAttribute("ID") != record.key.ownerId) {
            devices = doc.NewElement("Devices");
            root->InsertEndChild(devices);
            devices->SetAttribute("ID", record.key.ownerId);
        }
        tinyxml2::XMLElement* device = doc.NewElement("Device");
        devices->InsertEndChild(device);
        device->SetAttribute("Number", record.key.number);
        device->SetAttribute("DisconnectTime",
                             static_cast<int32_t>(WholeSeconds(record.disconnectedAt)));
        // Channel is written only when nonzero. Of the test records, Record(2097152, 1,
        // 1700000100, 3) prints Channel="3", and the UINT32_MAX record prints its channel too.
        if (record.key.channel != 0) device->SetAttribute("Channel", record.key.channel);
    }
    tinyxml2::XMLElement* list = nullptr;
    for (const SRetrieveOperation& operation : state.operations) {
        if (operation.device.ownerId == 0 || operation.device.number == 0 ||
            !storableTime(operation.gapStart) || !storableTime(operation.gapEnd)) {
            continue;
        }
        // Operations is created only for the first kept operation, so a state whose operations are
        // all rejected has no Operations element.
        if (list == nullptr) {
            list = doc.NewElement("Operations");
            root->InsertEndChild(list);
        }
        tinyxml2::XMLElement* element = doc.NewElement("Operation");
        list->InsertEndChild(element);
        element->SetAttribute("Devices", operation.device.ownerId);
        element->SetAttribute("Device", operation.device.number);
        element->SetAttribute("GUID", UuidText(operation.id).c_str());
        element->SetAttribute("StartTime", static_cast<int32_t>(WholeSeconds(operation.gapStart)));
        element->SetAttribute("EndTime", static_cast<int32_t>(WholeSeconds(operation.gapEnd)));
        // Attempts is written signed and unfiltered, so INT32_MIN and INT32_MAX appear as they
        // are.
        element->SetAttribute("Attempts", operation.attempts);
        // Directories are not filtered, so the empty pair in the test still produces an element
        // with two empty attributes.
        for (const SOperationDirectories& directories : operation.directories) {
            tinyxml2::XMLElement* child = doc.NewElement("Directories");
            element->InsertEndChild(child);
            child->SetAttribute("Temporary", directories.temporary.c_str());
            child->SetAttribute("Output", directories.output.c_str());
        }
        for (const SStoredClip& clip : operation.storedClips) {
            // Clips are filtered one by one. StoredClip(1700000060, 5, 2) is dropped because 5 is
            // below the lower bound, while its operation stays.
            if (!storableTime(clip.start) || !storableTime(clip.stop)) continue;
            tinyxml2::XMLElement* child = doc.NewElement("Clip");
            element->InsertEndChild(child);
            child->SetAttribute("Start", static_cast<int32_t>(WholeSeconds(clip.start)));
            child->SetAttribute("Stop", static_cast<int32_t>(WholeSeconds(clip.stop)));
            child->SetAttribute("Input", clip.inputNumber);
            // InputName is written only when nonempty, so the second and third test clips have
            // none.
            if (!clip.inputName.empty()) child->SetAttribute("InputName", clip.inputName.c_str());
        }
    }
    // Resetting list means Recordings gets its own element, created only for the first kept
    // recording.
    list = nullptr;
    for (const SStagedRecording& recording : state.stagedRecordings) {
        // The second test recording has an empty staged path and is dropped.
        if (recording.staged.empty() || recording.recording.empty()) continue;
        if (list == nullptr) {
            list = doc.NewElement("Recordings");
            root->InsertEndChild(list);
        }
        tinyxml2::XMLElement* element = doc.NewElement("Recording");
        list->InsertEndChild(element);
        element->SetAttribute("GUID", UuidText(recording.operation).c_str());
        element->SetAttribute("Staged", recording.staged.c_str());
        element->SetAttribute("Path", recording.recording.c_str());
    }
    // The default printer gives the indented form the store is expected to write.
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

// Texts here hold no control characters, which the library prints as they are and the state
// file as character references.
TEST(XmlStoreText, SameBytesAsTheLibraryPrints) {
    const std::vector<DisconnectRecord> records = {
        Record(2097152, 5, 1700000000),
        Record(7, 2, 1),  // time the reader rejects
        Record(2097152, 1, 1700000100, 3),
        Record(7, 0, 1700000000),            // number the reader rejects
        Record(0x80000000u, 1, 1700000000),  // owner past 2^31, read as it is
        Record(7, 9, 946684799),             // time the reader rejects
        Record(2147483647, 2147483647, 2147483647),
        Record(UINT32_MAX, UINT32_MAX, 946684800, UINT32_MAX),
        Record(7, 1, 1700000000)};
    SRetrieveOperation withChildren =
        Operation(65536, 4, "11111111-2222-4333-8444-555555555555", 1700000000, 1700000600, 0);
    withChildren.directories = {{"/tmp/a & b", "/out/\"x\""}, {"<t>", "'o'"}, {"", ""}};
    withChildren.storedClips = {StoredClip(1700000000, 1700000060, 1, "gate <1>"),
                                StoredClip(1700000060, 5, 2),  // a stop the reader rejects
                                StoredClip(1700000120, 1700000180, UINT32_MAX)};
    // The second operation is dropped for number 0 and the third for its negative start. The
    // fourth keeps both boundary times, 946684800 and 2147483647.
    const std::vector<SRetrieveOperation> operations = {
        Operation(2097152, 1, "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b", 1700000000, 1700003600, 1),
        Operation(UINT32_MAX, 0, "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF", -1, 4102444800, INT32_MIN),
        Operation(7, 2, "00000000-0000-0000-0000-000000000000", -3000000000, 0, INT32_MAX),
        Operation(UINT32_MAX, 1, "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF", 946684800, 2147483647,
                  INT32_MIN),
        withChildren};
    const std::vector<SStagedRecording> recordings = {
        StagedRecording("0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b", "/out/.s/1.ps", "/out/1 & 2.ps"),
        StagedRecording("0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b", "", "/out/2.ps")};
    const std::vector<DisconnectRecord> noRecords;
    // Its only record is rejected, so the expected file holds the declaration and an empty Kivrec.
    const std::vector<DisconnectRecord> onlyRejected = {Record(7, 0, 5)};
    const std::vector<SRetrieveOperation> noOperations;
    const std::vector<SStagedRecording> noRecordings;
    const struct {
        const char* name;
        const std::vector<DisconnectRecord>& records;
        const std::vector<SRetrieveOperation>& operations;
        const std::vector<SStagedRecording>& recordings;
    } cases[] = {
        {"empty", noRecords, noOperations, noRecordings},
        {"only rejected records", onlyRejected, noOperations, noRecordings},
        {"records", records, noOperations, noRecordings},
        {"operations", noRecords, operations, noRecordings},
        {"recordings", noRecords, noOperations, recordings},
        {"all", records, operations, recordings},
    };
    TempDir dir;
    // One store serves every case, and each write replaces the file read back below.
    CXmlStore store(dir / rimvaultStateFilename);
    for (const auto& c : cases) {
        const SRimvaultState state{c.records, c.operations, c.recordings};
        // The store gets a copy, so the expected text is built from the state exactly as given.
        SRimvaultState written = state;
        store.WriteRimvaultState(written);
        std::ifstream in(store.Path());
        std::ostringstream text;
        text << in.rdbuf();
        // The file is compared byte for byte, including the indentation and line ends the printer
        // uses.
        EXPECT_EQ(text.str(), LibraryStateText(state)) << c.name;
    }
}

}  // namespace
}  // namespace rimvault
