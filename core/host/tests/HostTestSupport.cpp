/*
 * Stands in for the plug-ins that the core loads, and provides the CoreHost fixture. Every plug-in
 * call reaching kiv_test_dispatch is sent to World::Dispatch by library file name. Dispatch
 * answers from that plug-in's Behaviour and records the call in a journal, a per-entry thread map
 * and a delivery list, all guarded by one mutex. Record wakes WaitFor through a condition
 * variable. CoreHost resets World and the captured wx log before each test, creates a dvrcore
 * lazily in a scratch directory, and stops it afterwards.
 */
#include "core/host/tests/HostTestSupport.h"

#include <wx/init.h>
#include <wx/log.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

// The C linkage and default visibility let this be looked up by its plain symbol name; it only
// forwards to the process-wide World.
extern "C" __attribute__((visibility("default"))) int kiv_test_dispatch(const char* library,
                                                                        int call, void* in,
                                                                        void* out) {
    return hosttest::World::Get().Dispatch(library, call, in, out);
}

namespace hosttest {

namespace {

// g_log is guarded by g_logMutex because DoLogRecord and the CapturedLog/ClearCapturedLog readers
// may run on different threads.
std::mutex g_logMutex;
std::vector<std::string> g_log;

class CaptureLog : public wxLog {
  protected:
    // Only errors and warnings get a tag, so a warning "x" is stored as "warning: x" and an info
    // message as just its text.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        std::lock_guard<std::mutex> lock(g_logMutex);
        const char* tag = level == wxLOG_Error     ? "error: "
                          : level == wxLOG_Warning ? "warning: "
                                                   : "";
        g_log.push_back(tag + std::string(msg.utf8_str()));
    }
};

// wx needs its initialisation for logging and dynamic libraries.
class WxEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        wxInitialize();
        // SetActiveTarget returns the previous target, which is deleted here; TearDown deletes the
        // CaptureLog in the same way by swapping in null.
        delete wxLog::SetActiveTarget(new CaptureLog());
    }
    void TearDown() override {
        delete wxLog::SetActiveTarget(nullptr);
        wxUninitialize();
    }
};

// Registration happens during static initialisation, so wx is set up before any test runs; gtest
// takes ownership of the environment.
const ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment());

// Strips the directory, so a path ending in "/plugins/reader.so" becomes "reader.so", the key that
// AddPlugin stores the Behaviour under.
std::string NameOf(const char* library) { return fs::path(library).filename().string(); }

}  // namespace

// FlushActive comes first so that records still buffered by wx reach DoLogRecord before the copy
// is taken.
std::vector<std::string> CapturedLog() {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

void ClearCapturedLog() {
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
}

// A function-local static: one World shared by every test in the process, which is why
// CoreHost::SetUp calls Reset.
World& World::Get() {
    static World world;
    return world;
}

void World::Reset() {
    std::lock_guard<std::mutex> lock(mtx);
    behaviours.clear();
    journal.clear();
    threads.clear();
    deliveries.clear();
    // After this, EventCallback returns null until a plug-in's Load stores the host's callback
    // again.
    pfnEvent = nullptr;
}

void World::SetBehaviour(const std::string& plugin, Behaviour b) {
    std::lock_guard<std::mutex> lock(mtx);
    behaviours[plugin] = std::move(b);
}

Behaviour World::GetBehaviour(const std::string& plugin) {
    std::lock_guard<std::mutex> lock(mtx);
    // operator[] inserts a default-constructed Behaviour for a name never set, so an unknown
    // plug-in gets default answers.
    return behaviours[plugin];
}

std::vector<std::string> World::Journal() {
    std::lock_guard<std::mutex> lock(mtx);
    return journal;
}

std::vector<Delivery> World::Deliveries() {
    std::lock_guard<std::mutex> lock(mtx);
    return deliveries;
}

void World::ClearDeliveries() {
    std::lock_guard<std::mutex> lock(mtx);
    deliveries.clear();
}

std::vector<Delivery> World::DeliveriesTo(const std::string& plugin) {
    std::vector<Delivery> result;
    for (const Delivery& d : Deliveries())
        if (d.plugin == plugin) result.push_back(d);
    return result;
}

std::thread::id World::ThreadOf(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mtx);
    // An entry never recorded yields a default-constructed thread id, again through operator[].
    return threads[entry];
}

PFN_PLUGIN_EVENT World::EventCallback() {
    std::lock_guard<std::mutex> lock(mtx);
    return pfnEvent;
}

// The condition is evaluated with mtx released, because conditions call Journal or Deliveries,
// which lock mtx themselves. Between checks it waits at most 5 ms, or less if Record notifies.
// After the 5 s deadline the condition gets one final check, and its result is returned.
bool World::WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mtx);
    while (true) {
        lock.unlock();
        const bool ok = done();
        lock.lock();
        if (ok) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            lock.unlock();
            return done();
        }
        // Some conditions are core state, not recorded calls: poll as well.
        cv.wait_for(lock, std::chrono::milliseconds(5));
    }
}

// threads keeps only the last thread per entry text, so a repeated "x.so:Read" overwrites the
// earlier id.
void World::Record(const std::string& entry) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        journal.push_back(entry);
        threads[entry] = std::this_thread::get_id();
    }
    cv.notify_all();
}

// The Behaviour is copied once on entry, so a SetBehaviour made during a call affects only later
// calls; callbacks run without mtx held, so they may call back into World.
int World::Dispatch(const char* library, int call, void* in, void* out) {
    const std::string name = NameOf(library);
    Behaviour b = GetBehaviour(name);
    switch (call) {
        case kLoad: {
            auto* lin = static_cast<_LoadParmsIn*>(in);
            auto* lout = static_cast<_LoadParmsOut*>(out);
            {
                std::lock_guard<std::mutex> lock(mtx);
                // Each Load overwrites pfnEvent, so the callback from the most recent Load is the
                // one EventCallback returns.
                pfnEvent = lin->pfnEvent;
            }
            EXPECT_EQ(lin->cbSize, sizeof(_LoadParmsIn));
            EXPECT_EQ(lin->dwVersion, 3u);
            EXPECT_EQ(lout->cbSize, sizeof(_LoadParmsOut));
            EXPECT_EQ(lout->dwVersion, 1u);
            // b.load replaces the whole output record, but the host-supplied cbSize and dwVersion
            // are put back afterwards.
            const uint32_t cbSize = lout->cbSize, dwVersion = lout->dwVersion;
            *lout = b.load;
            lout->cbSize = cbSize;
            lout->dwVersion = dwVersion;
            Record(name + ":Load");
            return b.loadResult;
        }
        case kUnload:
            Record(name + ":Unload");
            return 0;
        case kOpen:
            Record(name + ":Open");
            return b.openResult;
        case kClose:
            Record(name + ":Close");
            if (b.onClose) b.onClose();
            return 0;
        case kRead: {
            auto* rin = static_cast<_ReadParmsIn*>(in);
            Record(name + ":Read");
            if (b.onRead) b.onRead(rin);
            return 0;
        }
        case kWrite: {
            auto* win = static_cast<_WriteParmsIn*>(in);
            auto* wout = static_cast<_WriteParmsOut*>(out);
            // A null pData is recorded as empty text with length 0; otherwise cbData bytes are
            // copied, while the raw pointer is kept for Release.
            Delivery d{name,
                       kWrite,
                       0,
                       win->pData,
                       std::string(static_cast<const char*>(win->pData)
                                       ? static_cast<const char*>(win->pData)
                                       : "",
                                   win->pData ? win->cbData : 0),
                       win->dwSource,
                       win->dwStream,
                       win->dwFlags,
                       win->dwType,
                       win->bAsync,
                       0,
                       {}};
            // The whole abPayload array is copied, whatever part of it the host set.
            d.payload.assign(reinterpret_cast<const char*>(win->abPayload), sizeof(win->abPayload));
            EXPECT_EQ(win->cbSize, sizeof(_WriteParmsIn));
            EXPECT_EQ(wout->cbSize, sizeof(_WriteParmsOut));
            // keepData decides what bKeepData tells the host about the buffer.
            wout->bKeepData = b.keepData ? 1 : 0;
            {
                std::lock_guard<std::mutex> lock(mtx);
                deliveries.push_back(d);
            }
            Record(name + ":Write");
            if (b.onDeliver) b.onDeliver(d);
            return 0;
        }
        case kIOCTL: {
            auto* iin = static_cast<_IOCTLParmsIn*>(in);
            auto* iout = static_cast<_IOCTLParmsOut*>(out);
            EXPECT_EQ(iin->dwCode, iout->dwCode);
            EXPECT_EQ(iout->cbArgs, 8u);
            // The worker code is bracketed by "IOCTL1" and "IOCTL1-end" journal entries, so tests
            // can see when onWorker began and returned.
            if (iin->dwCode == KIV_IOCTL_WORKER) {
                EXPECT_EQ(iin->cbArgs, 8u);
                EXPECT_EQ(iin->pData, nullptr);
                Record(name + ":IOCTL1");
                if (b.onWorker) b.onWorker(iin);
                Record(name + ":IOCTL1-end");
                return 0;
            }
            Delivery d{name,
                       kIOCTL,
                       iin->dwCode,
                       iin->pData,
                       std::string(iin->pData ? static_cast<const char*>(iin->pData) : "",
                                   iin->pData ? iin->cbData : 0),
                       0,
                       0,
                       0,
                       0,
                       0,
                       iin->cbArgs,
                       {}};
            iout->bKeepData = b.keepData ? 1 : 0;
            {
                std::lock_guard<std::mutex> lock(mtx);
                deliveries.push_back(d);
            }
            // Other IOCTL codes are journaled with their number, for example "x.so:IOCTL7" for
            // code 7.
            Record(name + ":IOCTL" + std::to_string(iin->dwCode));
            if (b.onDeliver) b.onDeliver(d);
            return 0;
        }
        // Any other call number is journaled as Seek and gets -1.
        default:
            Record(name + ":Seek");
            return -1;
    }
}

// The world and the log are cleared first, so a test never sees behaviours or calls left over from
// the one before.
void CoreHost::SetUp() {
    World::Get().Reset();
    ClearCapturedLog();
    ASSERT_FALSE(scratch.path().empty());
    dir = scratch.path();
    fs::create_directories(dir + "/plugins");
    fs::create_directories(dir + "/protected-plugins");
}

void CoreHost::TearDown() {
    if (core) {
        // Stop runs before the core object is destroyed.
        core->Stop();
        core.reset();
    }
}

void CoreHost::AddPlugin(const std::string& subdir, const std::string& name, Behaviour b,
                         const char* source) {
    // Each plug-in is a copy of the same library under a new name; only the Behaviour stored under
    // that name makes it act differently.
    fs::copy_file(source ? source : KIV_TEST_PLUGIN, Path(subdir + "/" + name),
                  fs::copy_option::overwrite_if_exists);
    World::Get().SetBehaviour(name, std::move(b));
}

void CoreHost::WriteFile(const std::string& relative, const std::string& text) {
    std::ofstream(Path(relative), std::ios::binary) << text;
}

std::string CoreHost::ReadFile(const std::string& relative) {
    std::ifstream in(Path(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

dvrcore& CoreHost::Core() {
    // Created on first use, with "core" under the scratch directory as its path.
    if (!core) core.reset(new dvrcore(wxFileName(wxString(Path("core")))));
    return *core;
}

int CoreHost::Post(uint32_t source, uint32_t flags, uint32_t type, const std::string& data,
                   uint32_t stream, uint8_t keyFrame, void* pData) {
    _EventParmsIn in = KivZeroedRecord<_EventParmsIn>();
    in.cbData = static_cast<uint32_t>(data.size());
    // An explicit pData overrides data, while cbData still follows data.size(); Release passes ""
    // with a buffer, giving that buffer with cbData 0.
    in.pData = pData ? pData : (data.empty() ? nullptr : const_cast<char*>(data.data()));
    in.dwSource = source;
    in.dwStream = stream;
    in.dwFlags = flags;
    in.dwType = type;
    in.abPayload[KIV_PAYLOAD_KEYFRAME] = keyFrame;
    _EventParmsOut out = KivZeroedRecord<_EventParmsOut>();
    // Seeded with 12345, so a result the host never writes shows up as 12345 rather than as
    // success.
    out.nResult = 12345;
    // The call itself must return 0; the outcome the tests check is nResult.
    EXPECT_EQ(FlatPluginEvent(&in, &out), 0);
    return out.nResult;
}

std::vector<std::string> CoreHost::Calls(const std::string& kind) {
    std::vector<std::string> result;
    const std::string suffix = ":" + kind;
    for (const std::string& e : World::Get().Journal()) {
        // The size check is strict, so a bare ":Read" is skipped; "reader.so:Read" with kind
        // "Read" yields "reader.so".
        if (e.size() > suffix.size() &&
            e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0)
            result.push_back(e.substr(0, e.size() - suffix.size()));
    }
    return result;
}

Behaviour Sink(uint32_t id) {
    Behaviour b;
    b.load.dwPluginID = id;
    // Every route mask is set, so this sink's masks accept any route.
    for (uint32_t& m : b.load.dwRouteMask) m = 0xFFFFFFFFu;
    b.load.bEventSink = 1;
    return b;
}

// Only the id is set; every other load field keeps its default, so the plug-in declares no reader
// or sink role.
Behaviour Silent(uint32_t id) {
    Behaviour b;
    b.load.dwPluginID = id;
    return b;
}

}  // namespace hosttest
