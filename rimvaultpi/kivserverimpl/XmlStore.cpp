#include "rimvaultpi/kivserverimpl/XmlStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rimvaultpi/common/ByteReader.h"
#include "rimvaultpi/common/DecimalDigits.h"
#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/XmlStoreLimits.h"
#include "rimvaultpi/kivserverimpl/XmlWriter.h"

namespace rimvault {

const char* const rimvaultStateFilename = "rimvaultpi_state.xml";

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

using xmlstore::kFirstTime;
using xmlstore::kLastTime;

// ---- reading: values ------------------------------------------------------------------------

// Plain decimal digits only (no sign, space or prefix), at most `limit`.
bool PlainUnsigned(const char* text, uint64_t limit, uint64_t& value) {
    if (text == nullptr) return false;
    kiv::ByteReader r(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    // Leading zeros are plain digits too, so the count of digits is not limited, only the value.
    return kiv::ReadDecimalDigits(r, SIZE_MAX, limit, value) && r.Remaining() == 0;
}

// 1 to 4294967295: owner IDs and device numbers.
bool PositiveId(const char* text, uint32_t& value) {
    uint64_t v = 0;
    if (!PlainUnsigned(text, std::numeric_limits<uint32_t>::max(), v) || v == 0) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool Unsigned32(const char* text, uint32_t& value) {
    uint64_t v = 0;
    if (!PlainUnsigned(text, std::numeric_limits<uint32_t>::max(), v)) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// An optional "-", then plain decimal digits, within 32 bits.
bool Signed32(const char* text, int32_t& value) {
    if (text == nullptr) return false;
    const bool negative = *text == '-';
    uint64_t magnitude = 0;
    if (!PlainUnsigned(text + (negative ? 1 : 0), uint64_t{1} << 31, magnitude)) return false;
    if (!negative && magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return false;
    }
    value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                          : static_cast<int64_t>(magnitude));
    return true;
}

bool Time(const char* text, TimePoint& t) {
    uint64_t seconds = 0;
    if (!PlainUnsigned(text, static_cast<uint64_t>(kLastTime), seconds) ||
        seconds < static_cast<uint64_t>(kFirstTime)) {
        return false;
    }
    t = FromSeconds(static_cast<int64_t>(seconds));
    return true;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly the 36 characters 8-4-4-4-12 the writer puts, in either case.
bool CanonicalGuid(const char* text, Uuid& id) {
    if (text == nullptr) return false;
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        if (i >= 36) return false;
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
    }
    if (i != 36) return false;
    id = ParseGuid(text);
    return true;
}

// A value quoted for a problem text: short, and with nothing that would break a log line.
std::string Quoted(const char* value) {
    if (value == nullptr) return "";
    constexpr size_t kShown = 40;
    std::string out = " (\"";
    size_t i = 0;
    for (; value[i] != '\0' && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        out += c < 0x20 || c == 0x7F ? '?' : value[i];
    }
    if (value[i] != '\0') out += "...";
    out += "\")";
    return out;
}

// ---- reading: the records -------------------------------------------------------------------

// Takes the elements of the file one at a time, as opened and closed, and restores what they
// hold into `state`. A whole document is walked into it; a damaged file is fed line by line, so
// both read the same way. Only the places the writer puts things are read; anything else is
// skipped with what it holds.
class StateReader {
  public:
    StateReader(const std::string& path, SRimvaultState& state, std::vector<std::string>& problems)
        : path(path), state(state), problems(problems) {
        stack.push_back(Frame{"", Kind::document});
    }

    // Opens an element found at `line`. False when nothing inside it is read.
    bool Enter(const XMLElement& element, int line) {
        const std::string name = element.Name();
        Frame frame{name, Kind::ignored};
        Frame& parent = stack.back();
        switch (parent.kind) {
            case Kind::document:
                if (name == "Kivrec" && !rootSeen) {
                    rootSeen = true;
                    frame.kind = Kind::root;
                }
                break;
            case Kind::root:
                if (name == "Devices") {
                    const char* id = element.Attribute("ID");
                    if (PositiveId(id, frame.owner)) {
                        frame.kind = Kind::devices;
                    } else {
                        Problem(line, "Devices rejected with the gaps it holds",
                                "invalid or missing plug-in id" + Quoted(id));
                    }
                } else if (name == "Operations") {
                    frame.kind = Kind::operations;
                } else if (name == "Recordings") {
                    frame.kind = Kind::recordings;
                }
                break;
            case Kind::devices:
                // As older readers do, every element from the first "Device" on is a gap.
                if (name == "Device" || parent.deviceSeen) {
                    parent.deviceSeen = true;
                    Gap(element, line, parent.owner);
                }
                break;
            case Kind::operations:
                if (name == "Operation" && Operation(element, line)) {
                    frame.kind = Kind::operation;
                    frame.index = state.operations.size() - 1;
                }
                break;
            case Kind::operation:
                if (name == "Clip") {
                    Clip(element, line, state.operations[parent.index]);
                } else if (name == "Directories") {
                    Directories(element, line, state.operations[parent.index]);
                }
                break;
            case Kind::recordings:
                if (name == "Recording") Recording(element, line);
                break;
            case Kind::ignored:
                break;
        }
        stack.push_back(frame);
        return frame.kind != Kind::ignored;
    }

    void Leave() {
        if (stack.size() > 1) stack.pop_back();
    }

    // Closes the innermost open element of this name with everything opened inside it; a
    // closing tag that matches nothing open is ignored.
    void Close(const std::string& name) {
        for (size_t i = stack.size(); i > 1; --i) {
            if (stack[i - 1].name == name) {
                stack.resize(i - 1);
                return;
            }
        }
    }

  private:
    enum class Kind { document, root, devices, operations, operation, recordings, ignored };
    struct Frame {
        std::string name;
        Kind kind;
        uint32_t owner = 0;       // devices
        bool deviceSeen = false;  // devices
        size_t index = 0;         // operation: its place in state.operations
    };

    void Problem(int line, const std::string& what, const std::string& reason) {
        problems.push_back(path + " line " + std::to_string(line) + ": " + what + ": " + reason);
    }

    void Gap(const XMLElement& element, int line, uint32_t owner) {
        const char* what = "gap rejected";
        ConnectionKey key{owner, 0, 0, 0};
        const char* number = element.Attribute("Number");
        if (!PositiveId(number, key.number)) {
            return Problem(line, what, "invalid or missing device number" + Quoted(number));
        }
        TimePoint at;
        const char* time = element.Attribute("DisconnectTime");
        if (!Time(time, at)) {
            return Problem(line, what, "invalid or missing disconnect time" + Quoted(time));
        }
        // The channel that reported the gap; 0 when the file names none.
        const char* channel = element.Attribute("Channel");
        if (channel != nullptr && !Unsigned32(channel, key.channel)) {
            return Problem(line, what, "invalid channel" + Quoted(channel));
        }
        state.disconnectRecords.push_back(DisconnectRecord{key, at});
    }

    bool Operation(const XMLElement& element, int line) {
        const char* what = "operation rejected";
        SRetrieveOperation operation;
        const char* guid = element.Attribute("GUID");
        if (!CanonicalGuid(guid, operation.id)) {
            Problem(line, what, "invalid or missing GUID" + Quoted(guid));
            return false;
        }
        const char* owner = element.Attribute("Devices");
        if (!PositiveId(owner, operation.device.ownerId)) {
            Problem(line, what, "invalid or missing plug-in id" + Quoted(owner));
            return false;
        }
        const char* number = element.Attribute("Device");
        if (!PositiveId(number, operation.device.number)) {
            Problem(line, what, "invalid or missing device number" + Quoted(number));
            return false;
        }
        const char* start = element.Attribute("StartTime");
        if (!Time(start, operation.gapStart)) {
            Problem(line, what, "invalid or missing start time" + Quoted(start));
            return false;
        }
        const char* end = element.Attribute("EndTime");
        if (!Time(end, operation.gapEnd)) {
            Problem(line, what, "invalid or missing end time" + Quoted(end));
            return false;
        }
        // A file without the count means one not yet counted.
        const char* attempts = element.Attribute("Attempts");
        operation.attempts = -1;
        if (attempts != nullptr && !Signed32(attempts, operation.attempts)) {
            // The operation itself is sound: it is kept, counted as not yet tried.
            operation.attempts = -1;
            Problem(line, "operation kept", "invalid attempt count" + Quoted(attempts));
        }
        // The number of inputs with recordings; without it, nothing is skipped on a restart.
        const char* inputs = element.Attribute("Inputs");
        if (inputs != nullptr && !Unsigned32(inputs, operation.inputs)) {
            operation.inputs = 0;
            Problem(line, "operation kept", "invalid input count" + Quoted(inputs));
        }
        state.operations.push_back(std::move(operation));
        return true;
    }

    std::string OfOperation(const SRetrieveOperation& operation, const char* what) {
        return std::string(what) + " of operation " + UuidText(operation.id) + " dropped";
    }

    void Clip(const XMLElement& element, int line, SRetrieveOperation& operation) {
        SStoredClip clip;
        const char* start = element.Attribute("Start");
        const char* stop = element.Attribute("Stop");
        const char* input = element.Attribute("Input");
        if (!Time(start, clip.start)) {
            return Problem(line, OfOperation(operation, "stored clip"),
                           "invalid or missing start time" + Quoted(start));
        }
        if (!Time(stop, clip.stop)) {
            return Problem(line, OfOperation(operation, "stored clip"),
                           "invalid or missing stop time" + Quoted(stop));
        }
        if (!Unsigned32(input, clip.inputNumber)) {
            return Problem(line, OfOperation(operation, "stored clip"),
                           "invalid or missing input number" + Quoted(input));
        }
        if (const char* name = element.Attribute("InputName")) clip.inputName = name;
        operation.storedClips.push_back(std::move(clip));
    }

    void Directories(const XMLElement& element, int line, SRetrieveOperation& operation) {
        const char* temporary = element.Attribute("Temporary");
        const char* output = element.Attribute("Output");
        if (temporary == nullptr || output == nullptr) {
            return Problem(
                line, OfOperation(operation, "directories"),
                temporary == nullptr ? "missing temporary directory" : "missing output directory");
        }
        operation.directories.push_back(SOperationDirectories{temporary, output});
    }

    void Recording(const XMLElement& element, int line) {
        const char* what = "staged recording rejected";
        SStagedRecording recording;
        const char* guid = element.Attribute("GUID");
        if (!CanonicalGuid(guid, recording.operation)) {
            return Problem(line, what, "invalid or missing GUID" + Quoted(guid));
        }
        const char* staged = element.Attribute("Staged");
        const char* final = element.Attribute("Path");
        if (staged == nullptr || *staged == '\0') {
            return Problem(line, what, "missing staged path");
        }
        if (final == nullptr || *final == '\0') return Problem(line, what, "missing final path");
        recording.staged = staged;
        recording.recording = final;
        state.stagedRecordings.push_back(std::move(recording));
    }

    const std::string& path;
    SRimvaultState& state;
    std::vector<std::string>& problems;
    std::vector<Frame> stack;
    bool rootSeen = false;
};

// Feeds an element and what it holds to the reader. `firstLine` is the file's line the
// element's document starts on.
void Walk(const XMLElement& element, int firstLine, StateReader& reader) {
    if (reader.Enter(element, firstLine + element.GetLineNum() - 1)) {
        for (const XMLElement* child = element.FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement()) {
            Walk(*child, firstLine, reader);
        }
    }
    reader.Leave();
}

// Restores what can still be read of a file that does not parse whole. The writer puts one
// element per line, so each line is read on its own: a complete element (self-closing, say)
// as it is, an opening tag as an element that stays open until its closing tag's line.
void Salvage(const std::string& data, StateReader& reader) {
    XMLDocument doc;
    int lineNumber = 0;
    for (size_t begin = 0; begin < data.size();) {
        size_t end = data.find('\n', begin);
        if (end == std::string::npos) end = data.size();
        ++lineNumber;
        std::string line = data.substr(begin, end - begin);
        begin = end + 1;

        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        // The parser stops at a NUL byte and would take the line as ending there.
        if (line.find('\0') != std::string::npos || line[0] != '<' || line.back() != '>') {
            continue;
        }
        if (line.compare(0, 2, "</") == 0) {
            const size_t nameEnd = line.find_first_of(" \t>", 2);
            reader.Close(line.substr(2, nameEnd - 2));
            continue;
        }
        if (doc.Parse(line.data(), line.size()) == tinyxml2::XML_SUCCESS) {
            for (const XMLElement* element = doc.FirstChildElement(); element != nullptr;
                 element = element->NextSiblingElement()) {
                Walk(*element, lineNumber, reader);
            }
            continue;
        }
        if (line[1] == '?' || line[1] == '!' || line.compare(line.size() - 2, 2, "/>") == 0) {
            continue;
        }
        const size_t nameEnd = line.find_first_of(" \t/>", 1);
        const std::string closed = line + "</" + line.substr(1, nameEnd - 1) + ">";
        if (doc.Parse(closed.data(), closed.size()) == tinyxml2::XML_SUCCESS) {
            const XMLElement* element = doc.FirstChildElement();
            if (element != nullptr && element->NextSiblingElement() == nullptr &&
                element->FirstChildElement() == nullptr) {
                reader.Enter(*element, lineNumber);
            }
        }
    }
}

// Why a document that parsed is still not one the writer wrote whole; empty when it is.
std::string Incomplete(const XMLDocument& doc) {
    const XMLElement* root = doc.FirstChildElement();
    if (root == nullptr) return "no root element";
    if (const XMLElement* more = root->NextSiblingElement()) {
        return "a second root element at line " + std::to_string(more->GetLineNum());
    }
    return "";
}

enum class ReadResult { read, missing, failed };

// Reads the whole file into `data`, growing it only by what was actually read.
ReadResult ReadBytes(const std::string& path, std::string& data, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::missing;
        error = std::strerror(errno);
        return ReadResult::failed;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        if (data.size() + static_cast<size_t>(n) > kMaxStateFileBytes) {
            error = "larger than " + std::to_string(kMaxStateFileBytes >> 20) + " MiB";
            break;
        }
        data.append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return error.empty() ? ReadResult::read : ReadResult::failed;
}

// "20261213T062000Z": the time of `t` for a file name.
std::string FileNameTime(TimePoint t) {
    std::string text = FormatUtc(t);
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '-' || c == ':'; }),
        text.end());
    return text;
}

}  // namespace

CXmlStore::CXmlStore(std::string path, Clock clock)
    : path(std::move(path)), clock(std::move(clock)) {
    if (!this->clock) this->clock = [] { return std::chrono::system_clock::now(); };
}

TimePoint CXmlStore::Now() { return clock(); }

SStateReadReport CXmlStore::ReadRimvaultState(SRimvaultState& state) {
    SStateReadReport report;
    std::string data;
    std::string error;
    switch (ReadBytes(path, data, error)) {
        case ReadResult::missing:
            report.missing = true;
            return report;
        case ReadResult::failed:
            report.problems.push_back("cannot read " + path + ": " + error);
            KeepAside("unreadable", report);
            return report;
        case ReadResult::read:
            break;
    }

    std::vector<std::string> recordProblems;
    StateReader reader(path, state, recordProblems);
    XMLDocument doc;
    std::string damage;
    const size_t nul = data.find('\0');
    if (nul != std::string::npos) {
        damage = "a NUL byte at line " +
                 std::to_string(1 + std::count(data.begin(), data.begin() + nul, '\n'));
    } else if (doc.Parse(data.data(), data.size()) != tinyxml2::XML_SUCCESS) {
        damage = doc.ErrorName();
        if (doc.ErrorLineNum() > 0) damage += " at line " + std::to_string(doc.ErrorLineNum());
    } else {
        damage = Incomplete(doc);
    }

    if (damage.empty()) {
        Walk(*doc.FirstChildElement(), 1, reader);
    } else {
        doc.Clear();
        const size_t before = state.disconnectRecords.size() + state.operations.size() +
                              state.stagedRecordings.size();
        Salvage(data, reader);
        const size_t restored = state.disconnectRecords.size() + state.operations.size() +
                                state.stagedRecordings.size() - before;
        report.problems.push_back(path + " is damaged (" + damage + "); " +
                                  std::to_string(restored) + " records restored from it");
        KeepAside("damaged", report);
    }
    report.problems.insert(report.problems.end(), recordProblems.begin(), recordProblems.end());
    return report;
}

// Renames the state file to "<path>.damaged-<UTC time>" (with "-1", "-2" ... when that is
// taken) so that the next write does not destroy what it holds. When that fails, writing over
// it is refused until it is gone.
void CXmlStore::KeepAside(const char* what, SStateReadReport& report) {
    const std::string base = path + ".damaged-" + FileNameTime(clock());
    int error = 0;
    for (int n = 0; n < 100; ++n) {
        const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        struct stat status;
        if (::lstat(name.c_str(), &status) == 0) {
            error = EEXIST;
            continue;
        }
        if (errno != ENOENT || ::rename(path.c_str(), name.c_str()) != 0) {
            error = errno;
            break;
        }
        report.notes.push_back(std::string("kept the ") + what + " state file as " + name);
        return;
    }
    refusal = "it is " + std::string(what) + " and could not be kept under another name (" +
              std::strerror(error) + "); move it away to have the state saved again";
    report.problems.push_back("cannot keep " + path + " as " + base + ": " + std::strerror(error) +
                              "; the state is not saved over it until " + "it is moved away");
}

}  // namespace rimvault