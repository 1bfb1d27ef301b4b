/*
 * Holds the kit's process-wide state, the core's event callback and the journal's file descriptor,
 * and the helpers the peers share: posting a document through the callback, appending journal
 * lines, naming the scenario file and converting paths to and from the quoted form. The callback
 * is set once at Load and read by every later PostDocument. The journal descriptor is guarded by
 * one mutex, opened lazily by Journal and reset by CloseJournal so that a later line reopens the
 * file.
 */
#include "peers/PeerKit.h"

#include <fcntl.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace kiv::peers {
namespace {

// Stays null until SetEventCallback; while null, PostDocument drops every document without error.
PFN_PLUGIN_EVENT g_pfnEvent = nullptr;

// The journal stays open between lines: opening the file for every line costs
// more than the write when thousands of cameras are journalled.
std::mutex g_journalMutex;
int g_journalFd = -1;

}  // namespace

void SetEventCallback(PFN_PLUGIN_EVENT callback) { g_pfnEvent = callback; }

void PostDocument(uint32_t source, const tinyxml2::XMLDocument& doc, uint32_t flags) {
    if (g_pfnEvent == nullptr) return;
    // A null FILE pointer makes the printer build the text in memory; true selects compact output
    // without indentation.
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    _EventParmsIn in = KivZeroedRecord<_EventParmsIn>();
    // CStrSize counts the terminating NUL, so "<a/>" gives a size of 5 and a cbData of 4.
    in.cbData = static_cast<uint32_t>(printer.CStrSize() - 1);  // without the NUL
    // The buffer belongs to the printer and is valid only until PostDocument returns.
    in.pData = const_cast<char*>(printer.CStr());
    in.dwSource = source;
    in.dwFlags = flags;
    in.dwType = KIV_TYPE_XML;
    _EventParmsOut out = KivZeroedRecord<_EventParmsOut>();
    g_pfnEvent(&in, &out);
}

void Journal(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_journalMutex);
    if (g_journalFd < 0) {
        const char* name = std::getenv("KIV_PEER_JOURNAL");
        // O_CLOEXEC keeps the descriptor out of processes started with exec; 0644 applies only
        // when the file is created.
        g_journalFd = ::open(name != nullptr ? name : "peers.journal",
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_journalFd < 0) return;  // tried again with the next line
    }
    // The newline is joined to the line first so that both leave in the same write call.
    std::string text = line + "\n";
    ssize_t written = ::write(g_journalFd, text.data(), text.size());
    (void)written;
}

void CloseJournal() {
    std::lock_guard<std::mutex> lock(g_journalMutex);
    if (g_journalFd >= 0) ::close(g_journalFd);
    // Resetting to -1 is what makes the next Journal call open the file again.
    g_journalFd = -1;
}

std::string ScenarioPath() {
    const char* name = std::getenv("KIV_PEER_SCENARIO");
    return name != nullptr ? name : "peer_scenario.xml";
}

std::string QuotePath(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        // For example, a"b becomes "a&"b" and a&b becomes "a&&b".
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    return out + "\"";
}

std::string UnquotePath(const std::string& text) {
    std::string out;
    // An empty text also takes this branch and yields an empty path.
    if (text.empty() || text[0] != '"') {
        for (char c : text) {
            if (std::isspace(static_cast<unsigned char>(c))) break;
            out += c;
        }
        return out;
    }
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        // An unescaped quote closes the path; anything after it is ignored.
        if (c == '"') break;
        // An "&" takes the next character literally, so &" gives " and && gives &; an "&" that is
        // the last character is kept as it stands.
        if (c == '&' && i + 1 < text.size()) c = text[++i];
        out += c;
    }
    return out;
}

}  // namespace kiv::peers
