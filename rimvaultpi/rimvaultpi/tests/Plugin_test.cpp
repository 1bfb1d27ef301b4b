// The plug-in as the core sees it: the built RimvaultPI.so opened with dlopen,
// its exports called with zero-filled records and a recording event callback.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/pluginabi/PluginInterface.h"
#include "rimvaultpi/synclayer/tests/EventRecorder.h"

namespace {

using kiv::testing::Buffer;
using kiv::testing::EventRecorder;
using kiv::testing::NotFoundLog;
using kiv::testing::RecordedEvent;
using kiv::testing::UnknownReservation;

// Three distinct well-formed GUIDs, so each document's "not found" log and release can be told
// apart; "{1234" is used later as the malformed counterpart.
const char kGuid1[] = "11111111-1111-4111-8111-111111111111";
const char kGuid2[] = "22222222-2222-4222-8222-222222222222";
const char kGuid3[] = "33333333-3333-4333-8333-333333333333";

// The plug-in's entry points, resolved once per suite; every test calls the plug-in only through
// these pointers.
struct Exports {
    PFN_LOAD load;
    PFN_UNLOAD unload;
    PFN_OPEN open;
    PFN_CLOSE close;
    PFN_READ read;
    PFN_WRITE write;
    PFN_SEEK seek;
    PFN_IOCTL ioctl;
};

class PluginTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so the library stays loaded across tests and each test's Load
    // must be ended by TearDown's Unload; KIV_BIN_DIR overrides the default "../bin", which is
    // taken relative to the directory the test starts in.
    static void SetUpTestSuite() {
        const char* bin = std::getenv("KIV_BIN_DIR");
        std::string path = std::string(bin ? bin : "../bin") + "/plugins/RimvaultPI.so";
        // RTLD_NOW resolves every symbol the library needs at once, so a missing dependency fails
        // here rather than mid-test; RTLD_LOCAL keeps its symbols out of the global namespace.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // An ASSERT in a static set-up only leaves this function, so SetUp checks handle_ again
        // and each test then fails instead of calling through null pointers.
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto resolve = [](const char* name) {
            void* symbol = dlsym(handle_, name);
            // EXPECT rather than ASSERT, so one run reports every missing export, not just the
            // first.
            EXPECT_NE(symbol, nullptr) << name;
            return symbol;
        };
        x_.load = reinterpret_cast<PFN_LOAD>(resolve(KIV_EXPORT_LOAD));
        x_.unload = reinterpret_cast<PFN_UNLOAD>(resolve(KIV_EXPORT_UNLOAD));
        x_.open = reinterpret_cast<PFN_OPEN>(resolve(KIV_EXPORT_OPEN));
        x_.close = reinterpret_cast<PFN_CLOSE>(resolve(KIV_EXPORT_CLOSE));
        x_.read = reinterpret_cast<PFN_READ>(resolve(KIV_EXPORT_READ));
        x_.write = reinterpret_cast<PFN_WRITE>(resolve(KIV_EXPORT_WRITE));
        x_.seek = reinterpret_cast<PFN_SEEK>(resolve(KIV_EXPORT_SEEK));
        x_.ioctl = reinterpret_cast<PFN_IOCTL>(resolve(KIV_EXPORT_IOCTL));
    }

    void SetUp() override {
        ASSERT_NE(handle_, nullptr);
        // The recorder is process-wide, so events from an earlier test are cleared before each
        // test.
        EventRecorder::Get().Reset();
    }

    // A running worker returns only once the plug-in closes, so Close must come before join;
    // Unload runs in every case, including after a test that already unloaded.
    void TearDown() override {
        if (worker_.joinable()) {
            Close();
            worker_.join();
        }
        Unload();
    }

    // Each helper fills zeroed records, expects the export's own return value to be 0, and hands
    // back the out record so tests can check nResult and bKeepData.
    _LoadParmsOut Load() {
        _LoadParmsIn in = KivZeroedRecord<_LoadParmsIn>(KIV_LOADPARMSIN_VERSION);
        in.pfnEvent = &EventRecorder::Callback;
        _LoadParmsOut out = KivZeroedRecord<_LoadParmsOut>();
        EXPECT_EQ(x_.load(&in, &out), 0);
        return out;
    }
    _OpenParmsOut Open() {
        _OpenParmsIn in = KivZeroedRecord<_OpenParmsIn>();
        _OpenParmsOut out = KivZeroedRecord<_OpenParmsOut>();
        EXPECT_EQ(x_.open(&in, &out), 0);
        return out;
    }
    void Close() {
        _CloseParmsIn in = KivZeroedRecord<_CloseParmsIn>();
        _CloseParmsOut out = KivZeroedRecord<_CloseParmsOut>();
        // 77 is a sentinel: reading 0 afterwards proves Close wrote nResult, rather than it
        // keeping the zero from the record.
        out.nResult = 77;
        EXPECT_EQ(x_.close(&in, &out), 0);
        EXPECT_EQ(out.nResult, 0);
    }
    void Unload() {
        _UnloadParmsIn in = KivZeroedRecord<_UnloadParmsIn>();
        _UnloadParmsOut out = KivZeroedRecord<_UnloadParmsOut>();
        EXPECT_EQ(x_.unload(&in, &out), 0);
    }
    // The core's lent thread: IOCTL code 1, which returns when the plug-in closes.
    void StartWorker() {
        // The lambda captures nothing because x_ is static; the IOCTL's return value is ignored,
        // since the call only returns once the plug-in closes.
        worker_ = std::thread([] {
            _IOCTLParmsIn in = KivZeroedRecord<_IOCTLParmsIn>();
            in.dwCode = KIV_IOCTL_WORKER;
            in.cbArgs = 8;
            in.dwArgsVersion = 1;
            _IOCTLParmsOut out = KivZeroedRecord<_IOCTLParmsOut>();
            out.dwCode = KIV_IOCTL_WORKER;
            x_.ioctl(&in, &out);
        });
    }
    // Closes and waits until the worker's IOCTL call has returned.
    void CloseAndJoin() {
        Close();
        worker_.join();
    }

    // Every write is an XML document flagged ROUTE2; `source` and `async` select the case the
    // tests check: the plug-in's own ID is ignored, async is refused, and other sources are
    // queued.
    _WriteParmsOut Write(Buffer& doc, uint32_t source, uint8_t async = 0) {
        _WriteParmsIn in = KivZeroedRecord<_WriteParmsIn>();
        in.bAsync = async;
        in.cbData = doc.size();
        in.pData = doc.data();
        in.dwSource = source;
        in.dwFlags = KIV_FLAG_ROUTE2;
        in.dwType = KIV_TYPE_XML;
        _WriteParmsOut out = KivZeroedRecord<_WriteParmsOut>();
        out.nResult = 77;
        EXPECT_EQ(x_.write(&in, &out), 0);
        return out;
    }
    _IOCTLParmsOut Ioctl(uint32_t code, Buffer* doc) {
        _IOCTLParmsIn in = KivZeroedRecord<_IOCTLParmsIn>();
        in.dwCode = code;
        in.cbArgs = 16;
        in.dwArgsVersion = 1;
        // A null doc sends no data, which the broadcast test expects to be answered with bKeepData
        // 0.
        in.cbData = doc ? doc->size() : 0;
        in.pData = doc ? doc->data() : nullptr;
        _IOCTLParmsOut out = KivZeroedRecord<_IOCTLParmsOut>();
        out.dwCode = code;
        out.nResult = 77;
        EXPECT_EQ(x_.ioctl(&in, &out), 0);
        return out;
    }

    // Compares the whole "<level> <text>" string of a log_msg event, not a substring.
    static bool HasLog(const std::vector<RecordedEvent>& events, const std::string& log) {
        for (const RecordedEvent& e : events) {
            if (e.Log() == log) return true;
        }
        return false;
    }

    // Static because SetUpTestSuite is static and the worker lambda captures nothing.
    static void* handle_;
    static Exports x_;
    // Each test gets a fresh working directory, so the state-file checks see only that test's
    // file.
    kiv::testing::ScopedWorkingDirectory cwd_;
    std::thread worker_;
};

void* PluginTest::handle_ = nullptr;
Exports PluginTest::x_;

TEST_F(PluginTest, LoadDeclaresTheRetrievalPlugin) {
    _LoadParmsIn in = KivZeroedRecord<_LoadParmsIn>(KIV_LOADPARMSIN_VERSION);
    in.pfnEvent = &EventRecorder::Callback;
    _LoadParmsOut out = KivZeroedRecord<_LoadParmsOut>();
    // The ninth mask and dwReserved are preset to patterns that must survive Load, which shows the
    // plug-in writes only the first eight masks.
    out.dwRouteMask[8] = 0x5A5A5A5A;  // not the plug-in's to change
    out.dwReserved = 0x12345678;
    ASSERT_EQ(x_.load(&in, &out), 0);
    EXPECT_EQ(out.cbSize, sizeof(_LoadParmsOut));
    EXPECT_EQ(out.dwVersion, 1u);
    EXPECT_EQ(out.dwPluginID, 0x00510000u);
    const uint32_t masks[9] = {0x08000310, 0, 0x03000010, 0, 0, 0x08000310, 0, 0, 0x5A5A5A5A};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out.dwRouteMask[i], masks[i]) << i;
    EXPECT_EQ(out.dwReserved, 0x12345678u);
    EXPECT_EQ(out.bWorkerThread, 1);
    EXPECT_EQ(out.bReserved1, 0);
    EXPECT_EQ(out.bReader, 1);
    EXPECT_EQ(out.bEventSink, 1);
    EXPECT_EQ(out.bReserved2, 0);
    EXPECT_EQ(out.bReserved3, 0);
    EXPECT_EQ(out.dwError, 0);
    // Loading posts nothing.
    EXPECT_TRUE(EventRecorder::Get().Events().empty());
}

// Read with bAsync answers nResult 0 and Seek answers -1; neither posts an event.
TEST_F(PluginTest, ReadAndSeekProduceNothing) {
    Load();
    _ReadParmsIn rin = KivZeroedRecord<_ReadParmsIn>();
    rin.bAsync = 1;
    _ReadParmsOut rout = KivZeroedRecord<_ReadParmsOut>();
    rout.nResult = 77;
    EXPECT_EQ(x_.read(&rin, &rout), 0);
    EXPECT_EQ(rout.nResult, 0);
    _SeekParmsIn sin = KivZeroedRecord<_SeekParmsIn>();
    _SeekParmsOut sout = KivZeroedRecord<_SeekParmsOut>();
    EXPECT_EQ(x_.seek(&sin, &sout), 0);
    EXPECT_EQ(sout.nResult, -1);
    EXPECT_TRUE(EventRecorder::Get().Events().empty());
}

// The delivery edge cases, without a worker: what is kept is given back by
// Close, exactly once; what is refused or ignored is never released.
TEST_F(PluginTest, DeliveriesKeepOnlyWhatTheyQueue) {
    Load();
    _OpenParmsOut open = Open();
    EXPECT_EQ(open.nResult, 0);
    EXPECT_EQ(open.dwStatus, 0u);
    Buffer own(UnknownReservation(kGuid1)), async(UnknownReservation(kGuid1)),
        system(UnknownReservation(kGuid1)), unknown(UnknownReservation(kGuid1)),
        routed(UnknownReservation(kGuid2)), broadcast(UnknownReservation(kGuid3));

    // Own-source write: nResult stays at the sentinel 77, so the plug-in neither answers nor keeps
    // it.
    _WriteParmsOut out = Write(own, KIV_ID_RIMVAULTPI);
    EXPECT_EQ(out.nResult, 77);  // untouched
    EXPECT_EQ(out.bKeepData, 0u);
    out = Write(async, 0x00200000, /*async=*/1);
    EXPECT_EQ(out.nResult, -1);
    EXPECT_EQ(out.bKeepData, 0u);
    out = Write(routed, 0x00200000);
    EXPECT_EQ(out.nResult, 0);
    EXPECT_EQ(out.bKeepData, 1u);

    // The system IOCTL answers 0 but keeps nothing, the unknown code 9 answers -1, and a broadcast
    // is kept like a routed Write.
    _IOCTLParmsOut io = Ioctl(KIV_IOCTL_SYSTEM, &system);
    EXPECT_EQ(io.nResult, 0);
    EXPECT_EQ(io.bKeepData, 0u);
    io = Ioctl(9, &unknown);
    EXPECT_EQ(io.nResult, -1);
    EXPECT_EQ(io.bKeepData, 0u);
    io = Ioctl(KIV_IOCTL_BROADCAST, &broadcast);
    EXPECT_EQ(io.nResult, 0);
    EXPECT_EQ(io.bKeepData, 1u);
    // A delivery without data keeps nothing.
    io = Ioctl(KIV_IOCTL_BROADCAST, nullptr);
    EXPECT_EQ(io.nResult, 0);
    EXPECT_EQ(io.bKeepData, 0u);

    // No worker ever ran: Close must not wait for one.
    auto start = std::chrono::steady_clock::now();
    // The 2-second bound is loose; a Close that waited for a worker would hang here instead.
    Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    Unload();

    EventRecorder& r = EventRecorder::Get();
    // Only the two kept buffers are released, each once, by Close, although no worker ever parsed
    // them.
    EXPECT_EQ(r.Releases(routed.data()), 1u);
    EXPECT_EQ(r.Releases(broadcast.data()), 1u);
    for (Buffer* b : {&own, &async, &system, &unknown}) EXPECT_EQ(r.Releases(b->data()), 0u);
    // Nothing was parsed: the documents were dropped at Close.
    for (const std::string& log : r.Logs()) EXPECT_EQ(log.find("not found"), std::string::npos);
    // The engine saved its state at Close.
    EXPECT_TRUE(std::filesystem::exists(cwd_.path() / "rimvaultpi_state.xml"));
}

TEST_F(PluginTest, WorkerParsesDeliveriesAndReleasesEachOnce) {
    Load();
    StartWorker();
    Open();
    // A snapshot taken right after Open; with the worker already started, the two broadcasts are
    // expected in this order.
    std::vector<RecordedEvent> opening = EventRecorder::Get().Events();
    // Open posts the version document, then the configuration document.
    std::vector<std::string> broadcasts;
    for (const RecordedEvent& e : opening) {
        if (e.flags == KIV_FLAG_BROADCAST) broadcasts.push_back(e.text);
    }
    ASSERT_EQ(broadcasts.size(), 2u);
    EXPECT_NE(broadcasts[0].find("<Module Name=\"rimvaultpi\" ID=\"5308416\" "
                                 "Version=\"3.2.7.40511\"/>"),
              std::string::npos);
    EXPECT_NE(broadcasts[1].find("<Rimvault ID=\"5308416\"/>"), std::string::npos);

    Buffer b1(UnknownReservation(kGuid1)), bad(UnknownReservation("{1234")),
        b2(UnknownReservation(kGuid2)), b3(UnknownReservation(kGuid3));
    // Four deliveries by different paths, with one malformed GUID; the expected logs below show
    // they are parsed in arrival order.
    Write(b1, 0x00200000);
    Write(bad, 0x00200000);
    Ioctl(KIV_IOCTL_BROADCAST, &b2);
    Write(b3, 0x00050000);
    EventRecorder& r = EventRecorder::Get();
    // Each buffer is released right after it is parsed, so four releases mean all four parse logs
    // are already recorded.
    ASSERT_TRUE(r.WaitFor([&](const std::vector<RecordedEvent>& events) {
        int releases = 0;
        for (const RecordedEvent& e : events) releases += e.IsRelease();
        return releases == 4;
    }));
    std::vector<std::string> logs = r.Logs();
    std::vector<std::string> parsed;
    for (const std::string& log : logs) {
        if (log.find("not found") != std::string::npos ||
            log.find("invalid uuid") != std::string::npos) {
            parsed.push_back(log);
        }
    }
    std::vector<std::string> expected = {
        NotFoundLog(kGuid1),
        "75 Error 'invalid uuid string' parsing a document; the document was dropped.",
        NotFoundLog(kGuid2), NotFoundLog(kGuid3)};
    // The malformed GUID logs an error and is dropped, and parsing goes on with the documents
    // after it.
    EXPECT_EQ(parsed, expected);

    CloseAndJoin();
    // Close must not release again what the worker already gave back: still one release per
    // buffer.
    for (Buffer* b : {&b1, &bad, &b2, &b3}) EXPECT_EQ(r.Releases(b->data()), 1u);
    EXPECT_TRUE(HasLog(r.Events(), "25 Rimvault - saving state and unloading."));
}

TEST_F(PluginTest, CloseBeforeOpenEndsTheIdleWorkerPromptly) {
    Load();
    StartWorker();
    // The pause lets the worker enter its wait before Close, so the test measures waking an idle
    // worker.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    CloseAndJoin();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // Never opened: no state was read or written.
    EXPECT_FALSE(std::filesystem::exists(cwd_.path() / "rimvaultpi_state.xml"));
}

// A worker thread that enters only after Close leaves at once.
TEST_F(PluginTest, WorkerEnteringAfterCloseReturnsAtOnce) {
    Load();
    Open();
    // The worker starts only after Close; if its IOCTL waited for work, the join below would hang.
    Close();
    StartWorker();
    worker_.join();
}

TEST_F(PluginTest, SecondLoadReplacesTheRunningInstance) {
    Load();
    StartWorker();
    Open();
    // Once a document was parsed, the worker runs on the first instance.
    Buffer first(UnknownReservation(kGuid3));
    Write(first, 0x00200000);
    // Waiting for the first document's log shows the worker is running on the first instance
    // before the second Load arrives.
    ASSERT_TRUE(EventRecorder::Get().WaitFor([&](const std::vector<RecordedEvent>& events) {
        return HasLog(events, NotFoundLog(kGuid3));
    }));
    Buffer kept(UnknownReservation(kGuid1));
    // Queued but maybe not yet parsed when the second Load arrives.
    Write(kept, 0x00200000);
    // A second Load while the first instance is open: the join below returning proves it closed
    // the first instance and its worker returned.
    _LoadParmsOut out = Load();
    EXPECT_EQ(out.dwPluginID, 0x00510000u);
    // The first instance was closed: its worker has returned, its buffer
    // was given back once, and its engine saved the state.
    worker_.join();
    EXPECT_EQ(EventRecorder::Get().Releases(kept.data()), 1u);
    EXPECT_TRUE(HasLog(EventRecorder::Get().Events(), "25 Rimvault - saving state and unloading."));

    // The new instance works on its own.
    EventRecorder::Get().Reset();
    StartWorker();
    Open();
    Buffer doc(UnknownReservation(kGuid2));
    Write(doc, 0x00200000);
    EXPECT_TRUE(EventRecorder::Get().WaitFor([&](const std::vector<RecordedEvent>& events) {
        return HasLog(events, NotFoundLog(kGuid2));
    }));
    CloseAndJoin();
    EXPECT_EQ(EventRecorder::Get().Releases(doc.data()), 1u);
}

// Unload without Close still stops the worker and gives every buffer back.
TEST_F(PluginTest, UnloadClosesAnOpenInstance) {
    Load();
    StartWorker();
    Open();
    Buffer doc(UnknownReservation(kGuid1));
    Write(doc, 0x00200000);
    // Unload without Close; the join returning proves the worker was still stopped.
    Unload();
    worker_.join();
    EXPECT_EQ(EventRecorder::Get().Releases(doc.data()), 1u);
}

}  // namespace
