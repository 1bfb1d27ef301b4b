/*
 * Hosts plug-in shared libraries for the whole run. Start finds the .so files beside the
 * executable, calls each one's Load export, registers the ones it accepts, opens them, writes and
 * broadcasts plugins.xml, then starts the event handler and the scheduler. Stop runs the same
 * stages in reverse. vecPlugins is guarded by mtxRegistry. Threads lent to plug-ins are counted
 * per identifier in pThreads, so that unloading can wait for them. The flat callback given to
 * every plug-in reaches the core through g_pCore.
 */
#include "core/host/dvrcore.h"

#include <tinyxml.h>
#include <wx/datetime.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/host/PluginThread.h"
#include "core/host/StatusDocuments.h"
#include "core/threads/Threads.h"

namespace {

// Holds the core that FlatPluginEvent forwards to. The constructor sets it, so the core built last
// wins. It is atomic because plug-in threads read it while the core may be going away.
std::atomic<dvrcore*> g_pCore{nullptr};

// Measures elapsed milliseconds with the high-resolution wall clock. It is used to time each
// plug-in's Load and Open.
int64_t ElapsedMs(const wxDateTime& start) {
    return (wxDateTime::UNow() - start).GetMilliseconds().GetValue();
}

}  // namespace

// The plain C entry point handed to plug-ins as pfnEvent. It always returns 0 and puts the real
// result in out->nResult. Once no core is registered, a post reports a stopped stream instead of
// touching freed state.
extern "C" int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
    dvrcore* core = g_pCore.load();
    if (core) return core->PluginEvent(in, out);
    if (out) out->nResult = KIV_EVENT_STREAM_STOPPED;  // nothing was queued
    return 0;
}

// Orders plug-ins by their sixth route mask, largest first, as unsigned values. For example, masks
// 5, 0, 9 and 0x80000000 close in the order 0x80000000, 9, 5, 0. Because CleanupPlugins uses
// stable_sort, equal masks keep their registry order.
bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b) {
    return a.LoadOut.dwRouteMask[5] > b.LoadOut.dwRouteMask[5];
}

namespace kiv {

// Appends to both vectors and never clears them, so two calls collect the files of two
// directories. It does not recurse into subdirectories. An entry counts only if, after following
// links, it is a regular file whose extension matches exactly.
void GetFiles(const std::string& directory, const std::string& extension,
              std::vector<std::string>& regularFiles, std::vector<std::string>& markedFiles) {
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    // A missing path, a path that is not a directory, or a failing check returns with the vectors
    // untouched.
    if (!fs::is_directory(fs::path(directory), ec) || ec) return;
    fs::directory_iterator it(fs::path(directory), ec);
    const fs::directory_iterator end;
    // An error while advancing ends the listing, but the entries already taken stay.
    while (!ec && it != end) {
        const fs::path path = it->path();
        boost::system::error_code entryError;
        // status() follows a symbolic link to its target.
        const fs::file_status st = fs::status(path, entryError);
        // The extension is only the last suffix: "libfoo.so.2" has ".2", so it is skipped, and a
        // dangling link fails status() and is skipped too.
        if (!entryError && fs::is_regular_file(st) && path.extension().string() == extension) {
            // The match is case-sensitive, so "qalpi.so" stays a regular file.
            if (path.filename().string().find("Qalpi") != std::string::npos)
                markedFiles.push_back(path.string());
            else
                regularFiles.push_back(path.string());
        }
        it.increment(ec);
    }
}

}  // namespace kiv

// The clock gives whole seconds since the epoch as int32_t, and buffers come from malloc unless
// pfnAlloc is replaced.
dvrcore::dvrcore(const wxFileName& executable)
    : pEventTrigger(new kiv::threads::Trigger()),
      pThreads(std::make_shared<kiv::core::ThreadState>()),
      fnExecutable(executable),
      fnClock([] { return static_cast<int32_t>(std::time(nullptr)); }),
      pfnAlloc(&std::malloc) {
    fnHeap = [](uint64_t* bytes) { return kiv::core::ReadHeapBytes(bytes); };
    g_pCore = this;
}

dvrcore::~dvrcore() {
    // Stop runs only if something started, so destroying a core that never started unloads
    // nothing.
    if (pScheduler || pEventHandler || !GetPlugins().empty()) Stop();
    dvrcore* self = this;
    // The slot is cleared only if it still points here, so destroying an older core does not
    // unregister a newer one.
    g_pCore.compare_exchange_strong(self, nullptr);
    // Runs after unregistering, so posts through FlatPluginEvent can no longer add to the queue
    // being freed.
    DiscardQueue();
    // Buffers that plug-ins kept and never released: with every library
    // unloaded nobody can use them any more. A plug-in left loaded still might.
    if (!bLibraryLeftLoaded) {
        for (char* buffer : RefCounter.TakeAll()) FreeBuffer(buffer);
    }
    delete pEventTrigger;
}

// The stages must run in this order. Events queued during loading and opening, such as the log
// texts and the plugins document, wait in the queue until the event handler drains them. Start
// returns true even when no plug-in was registered.
bool dvrcore::Start() {
    {
        std::lock_guard<std::mutex> lock(mtxRegistry);
        vecPlugins.clear();
        bClosing = false;
    }
    LoadPlugins();
    InitPlugins();
    InitEventHandler();
    InitScheduler();
    return true;
}

// The scheduler and the event handler stop first, so nothing calls into a plug-in while it closes.
// Every Close then comes before the first Unload.
void dvrcore::Stop() {
    CleanupScheduler();
    CleanupEventHandler();
    // Queued events are never delivered now; discarding them at once also wakes
    // reader threads that wait for one of their buffers to be freed.
    DiscardQueue();
    CleanupPlugins();
    UnloadPlugins();
    {
        std::lock_guard<std::mutex> lock(mtxRegistry);
        vecPlugins.clear();
    }
    // Frees events that plug-ins posted during Close and Unload.
    DiscardQueue();
}

// Returns a copy taken under the lock, so callers can iterate without holding mtxRegistry.
std::vector<PLUGININFO> dvrcore::GetPlugins() const {
    std::lock_guard<std::mutex> lock(mtxRegistry);
    return vecPlugins;
}

wxString dvrcore::StatusPath(const char* name) const {
    wxFileName fn(fnExecutable.GetPath(), name);
    return fn.GetFullPath();
}

// Marked files come first in directory order, unsorted. The regular files of both directories
// follow, sorted together by full path. For example, plugins/a.so and plugins/b.so come before
// protected-plugins/0.so, because the directory name decides first and "plugins" sorts before
// "protected-plugins".
bool dvrcore::LoadPlugins() {
    namespace fs = boost::filesystem;
    const std::string dir(fnExecutable.GetPath().fn_str());
    std::vector<std::string> regularFiles, markedFiles;
    kiv::GetFiles((fs::path(dir) / "plugins").string(), ".so", regularFiles, markedFiles);
    kiv::GetFiles((fs::path(dir) / "protected-plugins").string(), ".so", regularFiles, markedFiles);
    std::sort(regularFiles.begin(), regularFiles.end(),
              [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
    std::vector<std::string> order = markedFiles;
    order.insert(order.end(), regularFiles.begin(), regularFiles.end());

    // The core's own identifier counts as loaded: a plug-in using it would mix
    // its buffer references up with the core's.
    std::set<uint32_t> ids{KIV_ID_CORE};
    for (const std::string& path : order) {
        const wxString filename(fs::path(path).filename().string().c_str(), wxConvFile);
        // Owned by the registry entry once accepted. Every refusal path deletes it.
        wxDynamicLibrary* library = new wxDynamicLibrary();
        bool opened;
        {
            wxLogNull quiet;  // the failure is reported through the log event below
            // wxDL_NOW resolves all symbols at once, so a missing dependency fails here and not at
            // a later call. wxDL_VERBATIM uses the path as given.
            opened = library->Load(wxString(path.c_str(), wxConvFile), wxDL_NOW | wxDL_VERBATIM);
        }
        if (!opened) {
            delete library;
            // Any open failure gets this text, including a file that is not a library at all. It
            // reaches plug-ins as a log event.
            Log(wxString::Format("Failed to load plugin: %s (missing dependency)", filename));
            // Only files that could not be opened are listed here. A library refused after it
            // loads is not.
            vecNotLoaded.push_back(filename);
            continue;
        }
        PLUGININFO info;
        {
            wxLogNull quiet;  // a missing export is not an error
            // HasSymbol is checked first, so an absent export becomes null instead of an error.
            auto resolve = [library](const char* name) -> void* {
                return library->HasSymbol(name) ? library->GetSymbol(name) : nullptr;
            };
            info.pfnLoad = reinterpret_cast<PFN_LOAD>(resolve(KIV_EXPORT_LOAD));
            info.pfnUnload = reinterpret_cast<PFN_UNLOAD>(resolve(KIV_EXPORT_UNLOAD));
            info.pfnOpen = reinterpret_cast<PFN_OPEN>(resolve(KIV_EXPORT_OPEN));
            info.pfnClose = reinterpret_cast<PFN_CLOSE>(resolve(KIV_EXPORT_CLOSE));
            info.pfnRead = reinterpret_cast<PFN_READ>(resolve(KIV_EXPORT_READ));
            info.pfnWrite = reinterpret_cast<PFN_WRITE>(resolve(KIV_EXPORT_WRITE));
            info.pfnSeek = reinterpret_cast<PFN_SEEK>(resolve(KIV_EXPORT_SEEK));
            info.pfnIOCTL = reinterpret_cast<PFN_IOCTL>(resolve(KIV_EXPORT_IOCTL));
        }
        // A library without the Load export is dropped silently and is not reported as not loaded.
        if (!info.pfnLoad) {
            delete library;  // unloads it
            continue;
        }
        _LoadParmsIn in = KivZeroedRecord<_LoadParmsIn>(KIV_LOADPARMSIN_VERSION);
        in.pCore = this;
        in.pfnEvent = &FlatPluginEvent;
        _LoadParmsOut out = KivZeroedRecord<_LoadParmsOut>();
        const wxDateTime start = wxDateTime::UNow();
        // Load runs on the calling thread. Its time is measured even when it fails, but kept only
        // for accepted plug-ins.
        const int rc = info.pfnLoad(&in, &out);
        info.llLoadTime = ElapsedMs(start);
        // A nonzero return and a nonzero dwError each refuse the plug-in. The message prints both,
        // for example "load returned 0 error 5".
        if (rc != 0 || out.dwError != 0) {
            wxLogError("plugin %s load returned %d error %d", filename, rc,
                       static_cast<int>(out.dwError));
            delete library;
            continue;
        }
        // The first plug-in in load order keeps an identifier. A later one has already run Load,
        // but it is refused and never gets Unload.
        if (ids.count(out.dwPluginID)) {
            wxLogWarning("plugin %s ID 0x%08lX already loaded", filename,
                         static_cast<unsigned long>(out.dwPluginID));
            delete library;
            continue;
        }
        ids.insert(out.dwPluginID);
        info.pLibrary = library;
        info.LoadOut = out;
        info.strFilename = filename;
        // The worker starts before the plug-in is registered, and so before any Open.
        if (out.bWorkerThread) ProvideWorkerThread(info);
        std::lock_guard<std::mutex> lock(mtxRegistry);
        // Only registry order changes: this plug-in is opened first, but it still loaded in its
        // turn.
        if (out.dwPluginID == KIV_ID_FIRST_IN_REGISTRY)
            vecPlugins.insert(vecPlugins.begin(), info);
        else
            vecPlugins.push_back(info);
    }
    std::lock_guard<std::mutex> lock(mtxRegistry);
    // Start ignores this result.
    return !vecPlugins.empty();
}

// Each Open export is copied out under the lock and called without it. A plug-in that calls back
// into the core from Open, for example to start stream readers, can then take mtxRegistry without
// deadlocking.
bool dvrcore::InitPlugins() {
    // Only this thread changes the registry now, so indexes stay valid between locks.
    size_t count;
    {
        std::lock_guard<std::mutex> lock(mtxRegistry);
        count = vecPlugins.size();
    }
    for (size_t i = 0; i < count; ++i) {
        PFN_OPEN pfnOpen;
        {
            std::lock_guard<std::mutex> lock(mtxRegistry);
            if (!vecPlugins[i].pLibrary) continue;
            pfnOpen = vecPlugins[i].pfnOpen;
        }
        if (!pfnOpen) continue;
        _OpenParmsIn in = KivZeroedRecord<_OpenParmsIn>();
        _OpenParmsOut out = KivZeroedRecord<_OpenParmsOut>();
        const wxDateTime start = wxDateTime::UNow();
        // A nonzero result is only recorded. The plug-in stays registered and keeps receiving
        // events.
        const int rc = pfnOpen(&in, &out);
        const int64_t elapsed = ElapsedMs(start);
        std::lock_guard<std::mutex> lock(mtxRegistry);
        vecPlugins[i].llOpenTime = elapsed;
        vecPlugins[i].nOpenCode = rc;
    }
    SavePluginsXml();
    return true;
}

// Built from a copy of the registry. Entries that no longer hold a library are left out.
void dvrcore::SavePluginsXml() {
    std::vector<kiv::core::PluginStatus> plugins;
    for (const PLUGININFO& p : GetPlugins()) {
        if (!p.pLibrary) continue;
        plugins.push_back({p.LoadOut.dwPluginID, std::string(p.strFilename.utf8_str()), p.nOpenCode,
                           p.llLoadTime, p.llOpenTime});
    }
    std::vector<std::string> notLoaded;
    for (const wxString& name : vecNotLoaded) notLoaded.push_back(std::string(name.utf8_str()));
    TiXmlDocument doc;
    kiv::core::BuildPluginsDocument(doc, std::string(fnExecutable.GetFullName().utf8_str()),
                                    plugins, notLoaded);
    // The file is written before the broadcast is queued.
    doc.SaveFile(std::string(StatusPath("plugins.xml").fn_str()));  // a failure is ignored
    BroadcastXML(doc, KIV_FLAG_BROADCAST);
}

// bClosing is set under the same lock that StartStreamReaders holds while it checks it. After this
// block, no request can start a reader.
bool dvrcore::CleanupPlugins() {
    {
        std::lock_guard<std::mutex> lock(mtxRegistry);
        bClosing = true;  // stream requests start no more readers
        // Unload later walks the same sorted vector, so Close and Unload follow the same order.
        std::stable_sort(vecPlugins.begin(), vecPlugins.end(), compare_watchdogServices);
    }
    // Only this thread changes the registry now.
    for (PLUGININFO& p : vecPlugins) {
        if (!p.pLibrary) continue;
        // The pointers are only forgotten here. Waiting for the threads happens in UnloadPlugins.
        p.pReaderThread = nullptr;
        p.pWriterThread = nullptr;
        if (!p.pfnClose) continue;
        _CloseParmsIn in = KivZeroedRecord<_CloseParmsIn>();
        _CloseParmsOut out = KivZeroedRecord<_CloseParmsOut>();
        p.pfnClose(&in, &out);
    }
    return true;
}

// Waits up to nThreadWaitMs for the identifier to disappear from mapRunning. It returns false if
// the time runs out while a thread is still counted.
bool dvrcore::WaitForPluginThreads(uint32_t id) {
    std::unique_lock<std::mutex> lock(pThreads->mtxRunning);
    return pThreads->cvRunning.wait_for(lock, std::chrono::milliseconds(nThreadWaitMs), [&] {
        return pThreads->mapRunning.find(id) == pThreads->mapRunning.end();
    });
}

bool dvrcore::UnloadPlugins() {
    for (PLUGININFO& p : vecPlugins) {
        if (!p.pLibrary) continue;
        p.pWorkerThread = nullptr;
        // A thread lent to the plug-in may still run in its code: unloading the
        // library under it would crash the process.
        if (!WaitForPluginThreads(p.LoadOut.dwPluginID)) {
            wxLogWarning("plugin %s still runs a thread after close, not unloading it",
                         p.strFilename);
            // Detach keeps the code mapped when the wrapper is deleted. bLibraryLeftLoaded makes
            // the destructor keep the buffers that plug-ins hold.
            p.pLibrary->Detach();  // keep the code mapped
            bLibraryLeftLoaded = true;
            delete p.pLibrary;
            p.pLibrary = nullptr;
            continue;
        }
        if (p.pfnUnload) {
            _UnloadParmsIn in = KivZeroedRecord<_UnloadParmsIn>();
            _UnloadParmsOut out = KivZeroedRecord<_UnloadParmsOut>();
            p.pfnUnload(&in, &out);
        }
        delete p.pLibrary;  // unloads it
        p.pLibrary = nullptr;
    }
    std::lock_guard<std::mutex> lock(mtxRegistry);
    vecPlugins.clear();
    return true;
}

// Returns null, and leaves the count unchanged, when the thread's data cannot be allocated.
PluginThread* dvrcore::StartPluginThread(const PLUGININFO& p, void (*entry)(), const void* in,
                                         const void* out) {
    PluginThread* t = PluginThread::Create(this, pThreads, p.LoadOut.dwPluginID, entry,
                                           static_cast<const _PIParmsIn*>(in),
                                           static_cast<const _PIParmsOut*>(out));
    if (!t) {
        wxLogError("plugin %s: no memory for a thread's data", p.strFilename);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(pThreads->mtxRunning);
        // The thread is counted before it starts, so WaitForPluginThreads sees it from the moment
        // it can run.
        ++pThreads->mapRunning[p.LoadOut.dwPluginID];
    }
    t->start();
    return t;
}

// Runs the plug-in's IOCTL export as a thread entry, with a worker-code envelope. It returns false
// only when there is no IOCTL export, and true even if the thread could not be created.
bool dvrcore::ProvideWorkerThread(PLUGININFO& p) {
    if (!p.pfnIOCTL) return false;
    _PIParmsIn in = KivZeroedRecord<_PIParmsIn>();
    in.dwCall = PI_CALL_IOCTL;
    in.IOCTL = KivZeroedRecord<_IOCTLParmsIn>();
    in.IOCTL.dwCode = KIV_IOCTL_WORKER;
    in.IOCTL.cbArgs = 8;
    in.IOCTL.dwArgsVersion = 1;
    _PIParmsOut out = KivZeroedRecord<_PIParmsOut>();
    out.dwCall = PI_CALL_IOCTL;
    out.IOCTL = KivZeroedRecord<_IOCTLParmsOut>();
    out.IOCTL.dwCode = KIV_IOCTL_WORKER;
    out.IOCTL.cbArgs = 8;
    out.IOCTL.dwArgsVersion = 1;
    p.pWorkerThread =
        StartPluginThread(p, reinterpret_cast<PluginThread::Entry>(p.pfnIOCTL), &in, &out);
    return true;
}

namespace {

// A Read call envelope pair for the request (null data and stream 0 when none).
void MakeReadCall(_PIParmsIn& in, _PIParmsOut& out, uint32_t cbData, void* pData,
                  uint32_t dwStream) {
    in = KivZeroedRecord<_PIParmsIn>();
    in.dwCall = PI_CALL_READ;
    in.Read = KivZeroedRecord<_ReadParmsIn>();
    // Reads are always marked asynchronous. cbData is forced to 0 when there is no data, so a size
    // never travels without a buffer.
    in.Read.bAsync = 1;
    in.Read.cbData = pData ? cbData : 0;
    in.Read.pData = pData;
    in.Read.dwStream = dwStream;
    out = KivZeroedRecord<_PIParmsOut>();
    out.dwCall = PI_CALL_READ;
    out.Read = KivZeroedRecord<_ReadParmsOut>();
}

}  // namespace

// A reader with no data and stream 0.
bool dvrcore::StartAsyncReader(PLUGININFO& p) {
    if (!p.pfnRead) return false;
    _PIParmsIn in;
    _PIParmsOut out;
    MakeReadCall(in, out, 0, nullptr, 0);
    p.pReaderThread =
        StartPluginThread(p, reinterpret_cast<PluginThread::Entry>(p.pfnRead), &in, &out);
    return true;
}

// The registry lock is held for the whole loop, so the bClosing check and the starts happen with
// no Close in between. Every registered reader whose read key matches gets its own thread.
void dvrcore::StartStreamReaders(const _EventParmsIn& request) {
    std::lock_guard<std::mutex> lock(mtxRegistry);
    if (bClosing) return;
    for (const PLUGININFO& p : vecPlugins) {
        if (!p.pLibrary || !p.LoadOut.bReader || !p.pfnRead) continue;
        if (!kiv::core::MatchesReadKey(request.dwFlags, request.dwType, p.LoadOut)) continue;
        _PIParmsIn in;
        _PIParmsOut out;
        MakeReadCall(in, out, request.cbData, request.pData, request.dwStream);
        StartPluginThread(p, reinterpret_cast<PluginThread::Entry>(p.pfnRead), &in, &out);
    }
}
