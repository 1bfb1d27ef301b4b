/*
 * Drives CKivServerImpl's inbound parser with whole XML documents and checks the exact sequence of
 * sink calls each one produces, along with the GUID reader, the quoted-path helpers and operation
 * identifiers. RecordingSink flattens every IEventSink callback into one line of text, so a
 * document's effect is compared as a list of strings in call order. The KivServerParse fixture
 * builds the server with a RecordingPoster and a clock that always returns kNow, and registers the
 * sink before any parse. Its Parse helper clears earlier calls first. Most tests are tables of
 * cases run in a loop, with each case's name or attributes attached to a failing expectation.
 */
#include "rimvaultpi/kivserverimpl/KivServerImpl.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/TestSupport.h"

namespace rimvault {
namespace {

namespace fs = boost::filesystem;
using testing::kGuid;
using testing::RecordingPoster;

// Whole seconds since the epoch followed by "s". The nanosecond count is divided by 1 000 000 000
// with C++ integer division, which truncates toward zero: -1 s prints as "-1s", and 1.9 s would
// print as "1s".
std::string Seconds(TimePoint t) {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() /
               1000000000) +
           "s";
}

// Writes every call it receives as one line of text.
class RecordingSink : public IEventSink {
  public:
    // Every callback in the order it arrived; the fixture clears it before each parse.
    std::vector<std::string> calls;

    void OnCapableDevice(uint32_t ownerId, uint32_t number) override {
        Add("capable " + std::to_string(ownerId) + " " + std::to_string(number));
    }
    void OnStorageStatus(const Uuid& id, uint32_t gigabytes) override {
        Add("storage " + UuidText(id) + " " + std::to_string(gigabytes));
    }
    // Prints all four key fields, the state as its integer, the third argument and the time, so a
    // case pins every one of them. In the expectations below, state 1 goes with Connected="1" and
    // state 2 with any other Connected value.
    void OnDeviceConnectStateChange(const ConnectionKey& key, EConnectedState state,
                                    uint32_t unused, TimePoint when) override {
        Add("state " + std::to_string(key.ownerId) + " " + std::to_string(key.number) + " " +
            std::to_string(key.encoder) + " " + std::to_string(key.channel) + " " +
            std::to_string(state) + " " + std::to_string(unused) + " " + Seconds(when));
    }
    // The file and input name are bracketed so that an empty value, or one containing spaces,
    // stays visible in the expected text.
    void OnRecordingDownloaded(const Uuid& id, const fs::path& file, kiv::ERecordingType type,
                               TimePoint start, TimePoint end, uint32_t inputNumber,
                               const std::string& inputName) override {
        Add("download " + UuidText(id) + " [" + file.string() + "] " + std::to_string(type) + " " +
            Seconds(start) + " " + Seconds(end) + " " + std::to_string(inputNumber) + " [" +
            inputName + "]");
    }
    void OperationSucceeded(const Uuid& id) override { Add("succeeded " + UuidText(id)); }
    void OperationFailed(const Uuid& id, int32_t errorCode, TimePoint failedClipStart) override {
        Add("failed " + UuidText(id) + " " + std::to_string(errorCode) + " " +
            Seconds(failedClipStart));
    }
    void OnDiskSpaceReserved(Uuid id, const fs::path& temporaryDirectory,
                             const fs::path& outputDirectory) override {
        Add("reserved " + UuidText(id) + " [" + temporaryDirectory.string() + "] [" +
            outputDirectory.string() + "]");
    }
    void OnDiskSpaceRefused(const Uuid& id, const std::string& reason) override {
        Add("refused " + UuidText(id) + " [" + reason + "]");
    }
    void OnDeviceDeleted(uint32_t ownerId, uint32_t number) override {
        Add("deleted " + std::to_string(ownerId) + " " + std::to_string(number));
    }

  private:
    void Add(const std::string& call) { calls.push_back(call); }
};

// The seconds the fixture's clock returns; downloads without a usable Start or Stop are expected
// to carry this value.
constexpr int64_t kNow = 1500000000;

class KivServerParse : public ::testing::Test {
  protected:
    // The lambda is the server's clock, fixed so that defaulted times are predictable. The sink is
    // registered here because a server without one drops documents, as KivServerParseWithoutSink
    // shows.
    KivServerParse() : server(poster.Poster(), [] { return FromSeconds(kNow); }) {
        server.RegisterEventSink(&sink);
    }

    // The size is passed explicitly because ParseEvent reads a length-bounded buffer rather than a
    // NUL-terminated string.
    std::vector<std::string> Parse(const std::string& document) {
        sink.calls.clear();
        server.ParseEvent(document.data(), static_cast<int32_t>(document.size()));
        return sink.calls;
    }

    RecordingPoster poster;
    // Declared after poster: members are initialised in declaration order, so poster exists before
    // server takes poster.Poster().
    CKivServerImpl server;
    RecordingSink sink;
};

struct ParseCase {
    const char* name;
    const char* document;
    std::vector<std::string> calls;
};

// Expected lines embed the GUID through G. The documents spell it out in lower-case dashed form,
// which UuidText prints back identically.
const std::string G(kGuid);

// Each case pairs one document with the full list of calls it must produce; an empty list means
// the document is dropped silently. RimvaultSupported counts only as "1". Number 0, or a Devices
// element without ID, rules out a capable device. A device whose ipAddress is empty is deleted,
// and nothing after it in the document is read. Only Encoder Number 0 is read, and a channel needs
// a Connected attribute. RetrievalStatus 3 succeeds, 4 fails, and any other status is ignored.
TEST_F(KivServerParse, DocumentShapes) {
    const std::vector<ParseCase> cases = {
        {"capable device",
         R"(<Kivrec><Devices ID="7"><Device Number="3" RimvaultSupported="1"/></Devices></Kivrec>)",
         {"capable 7 3"}},
        {"RimvaultSupported true does not count",
         R"(<Kivrec><Devices ID="7"><Device Number="3" RimvaultSupported="true"/></Devices></Kivrec>)",
         {}},
        {"no ID: not capable, channel still read",
         R"(<Kivrec><Devices><Device Number="3" ipAddress="10.0.0.1" RimvaultSupported="1"><Codec><Encoder Number="0"><Channel Connected="1" Number="2" Time="100"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {"state 0 3 0 2 1 0 100s"}},
        {"number 0 is not capable",
         R"(<Kivrec><Devices ID="7"><Device Number="0" RimvaultSupported="1"/></Devices></Kivrec>)",
         {}},
        {"ipAddress empty deletes and ends the document",
         R"(<Kivrec><Devices ID="7"><Device Number="1" ipAddress=""/><Device Number="2" RimvaultSupported="1"/></Devices><Storage><Reservation GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" TmpDir="/t" OutDir="/o"/></Storage></Kivrec>)",
         {"deleted 7 1"}},
        {"connected channel",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder Number="0"><Channel Connected="1" Number="1" Time="1000"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {"state 7 3 0 1 1 0 1000s"}},
        {"Connected 0 is disconnected",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder Number="0"><Channel Connected="0" Number="1" Time="1000"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {"state 7 3 0 1 2 0 1000s"}},
        {"Connected 5 is disconnected",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder Number="0"><Channel Connected="5" Number="1" Time="1000"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {"state 7 3 0 1 2 0 1000s"}},
        {"channel without Time or Number",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder Number="0"><Channel Connected="1"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {"state 7 3 0 4294967295 1 0 -1s"}},
        {"channel without Connected",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder Number="0"><Channel Number="1" Time="1000"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {}},
        {"Encoder Number 1",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder Number="1"><Channel Connected="1" Number="1" Time="1000"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {}},
        {"Encoder without Number",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Codec><Encoder><Channel Connected="1" Number="1" Time="1000"/></Encoder></Codec></Device></Devices></Kivrec>)",
         {}},
        {"element of another name after the first Device is a Device",
         R"(<Kivrec><Devices ID="7"><Other Number="9" RimvaultSupported="1"/><Device Number="3" RimvaultSupported="1"/><Camera Number="4" RimvaultSupported="1"/></Devices></Kivrec>)",
         {"capable 7 3", "capable 7 4"}},
        {"retrieval completed",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" RetrievalStatus="3"/></Device></Devices></Kivrec>)",
         {"succeeded " + G}},
        {"retrieval failed",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" RetrievalStatus="4" ErrorCode="-12" FailedClipStartTime="1200"/></Device></Devices></Kivrec>)",
         {"failed " + G + " -12 1200s"}},
        {"retrieval failed without code and clip time",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" RetrievalStatus="4"/></Device></Devices></Kivrec>)",
         {"failed " + G + " -1 -1s"}},
        {"other retrieval status",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" RetrievalStatus="2"/></Device></Devices></Kivrec>)",
         {}},
        {"storage answer without GUID is skipped",
         R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage RetrievalStatus="3"><Input><Context Number="0" Recordings="0"/></Input></Storage></Device></Devices></Kivrec>)",
         {}},
        {"reservation",
         R"(<Kivrec><Storage ID="327680"><Reservation GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" TmpDir="&quot;/tmp/a b&quot;" OutDir="/out"/></Storage></Kivrec>)",
         {"reserved " + G + " [\"/tmp/a b\"] [/out]"}},
        // An answer that names nowhere to fetch to is a refusal.
        {"reservation without OutDir",
         R"(<Kivrec><Storage><Reservation GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" TmpDir="/t"/></Storage></Kivrec>)",
         {"refused " + G + " [the answer named no directories]"}},
        {"reservation refused",
         R"(<Kivrec><Storage><Reservation GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" Refused="1" Reason="disk full"/></Storage></Kivrec>)",
         {"refused " + G + " [disk full]"}},
        {"reservation refused although it names directories",
         R"(<Kivrec><Storage><Reservation GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" TmpDir="/t" OutDir="/o" Refused="1"/></Storage></Kivrec>)",
         {"refused " + G + " [the answer named no directories]"}},
        {"reservation without GUID",
         R"(<Kivrec><Storage><Reservation TmpDir="/t" OutDir="/o"/></Storage></Kivrec>)",
         {}},
        {"malformed XML",
         R"(<Kivrec><Devices ID="7"><Device Number="3" RimvaultSupported="1"></Kivrec>)",
         {}},
        {"other root",
         R"(<Other><Devices ID="7"><Device Number="3" RimvaultSupported="1"/></Devices></Other>)",
         {}},
        {"empty document", "", {}},
    };
    // Defaults show through some cases. A channel without Number prints 4294967295, the 32-bit
    // unsigned value of -1, with a time of -1 s. A failure without ErrorCode or
    // FailedClipStartTime reports -1 and -1 s. TmpDir keeps its quotes in the path handed to the
    // sink. A Refused answer without Reason reports the same text as an answer that names no
    // directories.
    for (const ParseCase& c : cases) {
        EXPECT_EQ(Parse(c.document), c.calls) << c.name;
    }
}

// The Context of Number 0 in a status answer decides the outcome. No recordings (Recordings 0,
// missing or unreadable) means succeeded. Recordings with TotalSize, OldestStart and NewestEnd all
// present mean a storage status. Anything else, or a context of another number, yields no call.
// The expected gigabytes fit TotalSize divided by 512, rounded up, with a minimum of 1: 256 and
// 257 give 1, 1024 gives 2, 10240 gives 20, 0 and -300 give 1, and 2147483647 gives 4194304.
TEST_F(KivServerParse, StorageContexts) {
    // Wraps one Context in a device-level Storage answer that has no RetrievalStatus, so only the
    // context decides the result.
    auto context = [](const std::string& attributes) {
        return R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID=")" + G +
               R"("><Input><Context )" + attributes +
               R"(/></Input></Storage></Device></Devices></Kivrec>)";
    };
    const std::string times = R"( OldestStart="100" NewestEnd="200")";
    const struct {
        std::string attributes;
        std::vector<std::string> calls;
    } cases[] = {
        {R"(Number="0" Recordings="0")", {"succeeded " + G}},
        {R"(Number="0")", {"succeeded " + G}},
        {R"(Number="0" Recordings="x")", {"succeeded " + G}},
        {R"(Number="0" Recordings="3" TotalSize="256")" + times, {"storage " + G + " 1"}},
        {R"(Number="0" Recordings="3" TotalSize="257")" + times, {"storage " + G + " 1"}},
        {R"(Number="0" Recordings="3" TotalSize="1024")" + times, {"storage " + G + " 2"}},
        {R"(Number="0" Recordings="3" TotalSize="0")" + times, {"storage " + G + " 1"}},
        {R"(Number="0" Recordings="3" TotalSize="10240")" + times, {"storage " + G + " 20"}},
        // A negative size must not wrap around into a reservation of petabytes.
        {R"(Number="0" Recordings="3" TotalSize="-300")" + times, {"storage " + G + " 1"}},
        // Nor a huge one into a tiny reservation.
        {R"(Number="0" Recordings="3" TotalSize="2147483647")" + times,
         {"storage " + G + " 4194304"}},
        {R"(Number="0" Recordings="3" TotalSize="abc")" + times, {}},
        {R"(Number="0" Recordings="3")" + times, {}},
        {R"(Number="0" Recordings="3" TotalSize="256" OldestStart="100")", {}},
        {R"(Number="1" Recordings="0")", {}},
        {R"(Recordings="0")", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(context(c.attributes)), c.calls) << c.attributes;
    }
}

// The retrieval asked for after a status answer fetches every input of the device, so the
// answer of a device with several inputs reserves once for all of them, and only an answer
// without recordings on any input means there is nothing to retrieve.
TEST_F(KivServerParse, StatusAnswerOfSeveralInputs) {
    auto answer = [](const std::string& inputs) {
        return R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID=")" + G + R"(">)" +
               inputs + R"(</Storage></Device></Devices></Kivrec>)";
    };
    auto input = [](const std::string& contexts) { return "<Input>" + contexts + "</Input>"; };
    const std::string empty = R"(<Context Number="0" Recordings="0"/>)";
    auto full = [](int totalSize) {
        return R"(<Context Number="0" Recordings="2" TotalSize=")" + std::to_string(totalSize) +
               R"(" OldestStart="1" NewestEnd="2"/>)";
    };
    // 1 024 such inputs already sum to 4 294 967 296, one past the 32-bit maximum that the last
    // case expects.
    std::string largest;  // 1 025 inputs of 4 194 304 GB each: more than 32 bits can count
    for (int i = 0; i < 1025; ++i) largest += input(full(2147483647));
    // Per-input gigabytes add up: 1024 gives 2 and 10240 gives 20, so the answer reserves 22. An
    // empty Context beside a full one in the same Input does not stop the full one counting. One
    // input whose recordings lack a size spoils the whole answer, even beside an empty input.
    const struct {
        const char* name;
        std::string inputs;
        std::vector<std::string> calls;
    } cases[] = {
        {"one empty input beside one with recordings",
         input(empty) + input(full(1024)),
         {"storage " + G + " 2"}},
        {"recordings first, then an empty input",
         input(full(1024)) + input(empty),
         {"storage " + G + " 2"}},
        {"two inputs with recordings",
         input(full(1024)) + input(empty + full(10240)),
         {"storage " + G + " 22"}},
        {"every input empty", input(empty) + input(empty + empty), {"succeeded " + G}},
        {"recordings without a size",
         input(empty) + input(R"(<Context Number="0" Recordings="2"/>)"),
         {}},
        {"no context of number 0", input(R"(<Context Number="1" Recordings="0"/>)"), {}},
        // The sum saturates rather than wrapping into a small reservation.
        {"sizes beyond the counter", largest, {"storage " + G + " 4294967295"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(answer(c.inputs)), c.calls) << c.name;
    }
}

// A device may report its last file together with the end of the retrieval: the file is
// handed on before the operation ends, or no operation would take it.
TEST_F(KivServerParse, LastFileReportedWithTheCompletion) {
    const std::string document =
        R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID=")" + G +
        R"(" RetrievalStatus="3"/><Input><Context><Storage GUID=")" + G +
        R"(" RetrievalStatus="3" FileName="/tmp/last.mp4" Start="100" Stop="160"/></Context></Input></Device></Devices></Kivrec>)";
    // In document order the completion Storage comes before the Input, yet the download must be
    // reported first. Only the "download " prefix is checked here, because DownloadedRecordings
    // covers the rest of that line.
    const std::vector<std::string> calls = Parse(document);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].compare(0, 9, "download "), 0) << calls[0];
    EXPECT_EQ(calls[1], "succeeded " + G);
}

// Only RetrievalStatus exactly 3 together with a FileName hands on a download. Missing values take
// defaults: Type 1, Start and Stop at the clock's kNow (also when given as -1), InputNumber 0 and
// the name "input 1". After XML unescaping, FileName is read as a quoted token, so &quot; and
// &amp; give a quoted path whose & escapes are then removed. An unquoted name ends at its first
// space, so "/tmp/a b.mp4" gives "/tmp/a".
TEST_F(KivServerParse, DownloadedRecordings) {
    auto download = [](const std::string& attributes) {
        return R"(<Kivrec><Devices ID="7"><Device Number="3"><Input><Context><Storage GUID=")" + G +
               "\" " + attributes + R"(/></Context></Input></Device></Devices></Kivrec>)";
    };
    // Expected text for a time defaulted to the fixture's clock.
    const std::string now = std::to_string(kNow) + "s";
    const struct {
        std::string attributes;
        std::vector<std::string> calls;
    } cases[] = {
        {R"(RetrievalStatus="3" FileName="/tmp/a.mp4" Start="100" Stop="200" InputNumber="2" InputName="Door" Type="3")",
         {"download " + G + " [/tmp/a.mp4] 3 100s 200s 2 [Door]"}},
        {R"(RetrievalStatus="3" FileName="/tmp/a.mp4")",
         {"download " + G + " [/tmp/a.mp4] 1 " + now + " " + now + " 0 [input 1]"}},
        {R"(RetrievalStatus="3" FileName="/tmp/a.mp4" Start="-1" Stop="-1" InputNumber="0")",
         {"download " + G + " [/tmp/a.mp4] 1 " + now + " " + now + " 0 [input 1]"}},
        {R"(RetrievalStatus="3" FileName="&quot;/tmp/a &amp;&quot;b&amp;&amp;.mp4&quot;" Start="1" Stop="2")",
         {"download " + G + " [/tmp/a \"b&.mp4] 1 1s 2s 0 [input 1]"}},
        {R"(RetrievalStatus="3" FileName="/tmp/a b.mp4" Start="1" Stop="2")",
         {"download " + G + " [/tmp/a] 1 1s 2s 0 [input 1]"}},
        {R"(RetrievalStatus="4" FileName="/tmp/a.mp4")", {}},
        {R"(RetrievalStatus="-3" FileName="/tmp/a.mp4")", {}},
        {R"(FileName="/tmp/a.mp4")", {}},
        {R"(RetrievalStatus="3")", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(download(c.attributes)), c.calls) << c.attributes;
    }
}

// A download without a GUID is skipped quietly, unlike a GUID that is present but invalid, which
// raises.
TEST_F(KivServerParse, DownloadWithoutGuidIsSkipped) {
    EXPECT_EQ(
        Parse(
            R"(<Kivrec><Devices ID="7"><Device Number="3"><Input><Context><Storage RetrievalStatus="3" FileName="/x"/></Context></Input></Device></Devices></Kivrec>)"),
        std::vector<std::string>{});
}

// ParseGuid accepts braces around either the dashed or the dashless form, upper case, and text
// after the 36 characters. Every form must print back as kGuid and be accepted inside a document.
TEST_F(KivServerParse, GuidForms) {
    const char* forms[] = {
        "{0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b}",       "0f5a6c1e2b3d4e8f9a0b1c2d3e4f5a6b",
        "{0f5a6c1e2b3d4e8f9a0b1c2d3e4f5a6b}",           "0F5A6C1E-2B3D-4E8F-9A0B-1C2D3E4F5A6B",
        "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6bTRAILING",
    };
    for (const char* form : forms) {
        EXPECT_EQ(UuidText(ParseGuid(form)), kGuid) << form;
        const std::string document =
            std::string(R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID=")") + form +
            R"(" RetrievalStatus="3"/></Device></Devices></Kivrec>)";
        EXPECT_EQ(Parse(document), std::vector<std::string>{"succeeded " + G}) << form;
    }
}

// Each text must raise std::runtime_error with exactly this message; ADD_FAILURE is reached only
// when ParseGuid returns normally. Dashes must appear in all four places or in none, and every
// digit position must hold a hexadecimal digit.
TEST_F(KivServerParse, InvalidGuidsAreRejected) {
    const char* invalid[] = {
        "1234",
        "",
        "{0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b",   // no closing brace
        "{0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b)",  // wrong closing brace
        "0f5a6c1e-2b3d4e8f-9a0b-1c2d3e4f5a6b",     // a dash missing
        "0f5a6c1e2b3d-4e8f-9a0b-1c2d3e4f5a6b",     // dashes only after the first
        "zz5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b",    // not hexadecimal
        "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6",     // ends early
        "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6 ",    // space in a digit position
    };
    for (const char* text : invalid) {
        try {
            ParseGuid(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "invalid uuid string") << text;
        }
    }
}

// The error is not caught inside ParseEvent. Calls made before the bad GUID stay with the sink,
// and device 4 is reported capable before its Storage is read. Device 5 and the reservation after
// it are never reached.
TEST_F(KivServerParse, InvalidGuidStopsTheDocumentAfterEarlierCalls) {
    const std::string document =
        R"(<Kivrec><Devices ID="7"><Device Number="3" RimvaultSupported="1"/><Device Number="4" RimvaultSupported="1"><Storage GUID="1234" RetrievalStatus="3"/></Device><Device Number="5" RimvaultSupported="1"/></Devices><Storage><Reservation GUID=")" +
        G + R"(" TmpDir="/t" OutDir="/o"/></Storage></Kivrec>)";
    sink.calls.clear();
    try {
        server.ParseEvent(document.data(), static_cast<int32_t>(document.size()));
        ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid uuid string");
    }
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"capable 7 3", "capable 7 4"}));
}

TEST_F(KivServerParse, ReadsOnlyTheGivenLength) {
    // The buffer is not NUL-terminated: what follows the length must not be read.
    const std::string document =
        R"(<Kivrec><Devices ID="7"><Device Number="3" RimvaultSupported="1"/></Devices></Kivrec>)";
    // The tail after the given length is a second Devices block; reading it would either report
    // device 9 or make the document malformed.
    std::vector<char> buffer(document.begin(), document.end());
    const std::string tail = R"(<Devices ID="9"><Device Number="9" RimvaultSupported="1"/>)";
    buffer.insert(buffer.end(), tail.begin(), tail.end());
    sink.calls.clear();
    server.ParseEvent(buffer.data(), static_cast<int32_t>(document.size()));
    EXPECT_EQ(sink.calls, std::vector<std::string>{"capable 7 3"});

    // Cut short, the same document is malformed and dropped.
    sink.calls.clear();
    // Ten bytes short cuts into the closing tags, so the parse fails. A negative length and a null
    // buffer must also produce no call, and must not throw, since nothing here catches.
    server.ParseEvent(buffer.data(), static_cast<int32_t>(document.size() - 10));
    server.ParseEvent(buffer.data(), -1);
    server.ParseEvent(nullptr, 5);
    EXPECT_TRUE(sink.calls.empty());
}

// The whole document gives six calls. Then every proper prefix, from empty up to one byte short,
// must give none. Each prefix is malformed XML, so this shows no callback runs until the whole
// document has parsed, and a cut never leaves a partial set of calls.
TEST_F(KivServerParse, EveryTruncationIsDroppedWhole) {
    const std::string document =
        R"(<?xml version="1.0"?><Kivrec><Devices ID="7"><Device Number="3" RimvaultSupported="1"><Codec><Encoder Number="0"><Channel Connected="1" Number="1" Time="5"/></Encoder></Codec><Storage GUID=")" +
        G +
        R"(" RetrievalStatus="4"><Input><Context Number="0" Recordings="2" TotalSize="9" OldestStart="1" NewestEnd="2"/></Input></Storage><Input><Context><Storage GUID=")" +
        G +
        R"(" RetrievalStatus="3" FileName="&quot;/a&quot;"/></Context></Input></Device></Devices><Storage><Reservation GUID=")" +
        G + R"(" TmpDir="/t" OutDir="/o"/></Storage></Kivrec>)";
    EXPECT_EQ(Parse(document).size(), 6u);
    for (size_t length = 0; length < document.size(); ++length) {
        const std::vector<char> prefix(document.begin(), document.begin() + length);
        sink.calls.clear();
        server.ParseEvent(prefix.data(), static_cast<int32_t>(length));
        EXPECT_TRUE(sink.calls.empty()) << length;
    }
}

// Without a registered sink the document is dropped before its GUID is read: the invalid "1234"
// raises nothing, and nothing is posted.
TEST(KivServerParseWithoutSink, DropsDocuments) {
    RecordingPoster poster;
    CKivServerImpl server(poster.Poster());
    const std::string document =
        R"(<Kivrec><Devices ID="7"><Device Number="3"><Storage GUID="1234"/></Device></Devices></Kivrec>)";
    EXPECT_NO_THROW(server.ParseEvent(document.data(), static_cast<int32_t>(document.size())));
    EXPECT_TRUE(poster.documents.empty());
}

// QuotedPath wraps the path in double quotes and puts & before each embedded quote and each &.
// ReadQuotedToken undoes this exactly, even for the empty path.
TEST(KivServerQuotedPath, WritesAndReadsBack) {
    const struct {
        std::string path;
        std::string quoted;
    } cases[] = {
        {"/tmp/a", "\"/tmp/a\""},
        {"/tmp/a b", "\"/tmp/a b\""},
        {"/tmp/\"x\"", "\"/tmp/&\"x&\"\""},
        {"/tmp/a&b", "\"/tmp/a&&b\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuotedPath(c.path), c.quoted);
        EXPECT_EQ(ReadQuotedToken(c.quoted), c.path);
    }
    // An unquoted token ends at its first space, and a quote that is never closed reads to the end
    // of the text.
    EXPECT_EQ(ReadQuotedToken("/tmp/a b"), "/tmp/a");
    EXPECT_EQ(ReadQuotedToken("\"/tmp/unterminated"), "/tmp/unterminated");
}

// Each call yields a new identifier. The high nibble of byte 6 must be 4 and the top two bits of
// byte 8 must be binary 10, the RFC 4122 version and variant of a random UUID. The text form must
// also parse back unchanged.
TEST(KivServerCreateOperation, RandomVersion4Identifiers) {
    RecordingPoster poster;
    CKivServerImpl server(poster.Poster());
    const Uuid a = server.CreateOperation(7, 3);
    const Uuid b = server.CreateOperation(7, 3);
    EXPECT_NE(a, b);
    for (const Uuid& id : {a, b}) {
        EXPECT_EQ(id.data[6] >> 4, 4) << UuidText(id);
        EXPECT_EQ(id.data[8] >> 6, 2) << UuidText(id);
        EXPECT_EQ(UuidText(ParseGuid(UuidText(id))), UuidText(id));
    }
}

}  // namespace
}  // namespace rimvault
