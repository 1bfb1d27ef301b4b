// Retrievals cut short through the real core: the core killed (SIGKILL) at many
// moments of a retrieval, stopped by its operator in the middle of one, and short
// of disk space for the recordings. After the restart every clip of the gap must
// be stored exactly once, as the converter makes it on its own, with nothing
// half-written, staged or downloaded left behind.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/CoreRun.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

const char kDone[] = "monitor log level=25 Rimvault - all operations completed successfully.";
const char kRetryLater[] =
    " is tried again in 60 s: a recording could not be stored. This does not count as a "
    "failed try.";
const char kStoredAlready[] = " is stored already; its download was deleted.";
const char kStateFile[] = "rimvaultpi_state.xml";

std::string RecordingName(const ClipSpec& clip) {
    return LocalPathPrefix(clip.start) + "-00200380r.ps";
}

using kivtest::ReadText;

// Journal lines after the first `skip` that contain `text`.
size_t Count(const CoreRun& run, const std::string& text, size_t skip = 0) {
    std::vector<std::string> lines = run.Journal();
    return static_cast<size_t>(std::count_if(
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())), lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Checks `reached` every millisecond for at most 15 s.
bool PollUntil(const std::function<bool()>& reached) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!reached()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- what the converter makes of a clip on its own --------------------------------------

struct Reference {
    std::string video;  // the video payloads, as `psfile extract` gives them
    int frames = 0;     // video frames of the MP4, as ffprobe counts its packets
};

// Each test clip converted once per process by mp4tops into a scratch directory.
class References {
  public:
    const Reference& Of(const std::string& clip) {
        auto found = made_.find(clip);
        if (found != made_.end()) return found->second;
        Reference& made = made_[clip];
        std::string out = dir_ / clip + "/";
        std::string ps = Capture(BinDir() + "/mp4tops --keep --start 1700000000 '" +
                                 ClipSource(clip) + "' '" + out + "' 2>/dev/null");
        while (!ps.empty() && ps.back() == '\n') ps.pop_back();
        Capture(BinDir() + "/psfile extract --channel 0 '" + ps + "' '" + out + "video'");
        made.video = ReadText(out + "video");
        made.frames = std::atoi(Capture("ffprobe -v error -select_streams v:0 -count_packets "
                                        "-show_entries stream=nb_read_packets -of csv=p=0 '" +
                                        ClipSource(clip) + "'")
                                    .c_str());
        return made;
    }

  private:
    kivtest::TempDir dir_;
    std::map<std::string, Reference> made_;
};

References& Refs() {
    static References refs;
    return refs;
}

// ---- what is on disk --------------------------------------------------------------------

// Everything in the recordings directory that is not a published recording (media and index,
// neither hidden): staged or half-written files, a media file without its index or an index
// without media, anything hidden. With `directories`, hidden directories (staging) count too.
std::vector<std::string> Strays(const CoreRun& run, bool directories) {
    std::vector<std::string> strays;
    fs::path root = run.RecordingsRoot();
    if (!fs::exists(root)) return strays;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().filename().string();
        std::string relative = fs::relative(entry.path(), root).string();
        bool hidden = relative[0] == '.' || relative.find("/.") != std::string::npos;
        if (entry.is_directory() && !entry.is_symlink()) {
            if (directories && name[0] == '.') strays.push_back(relative + "/");
            continue;
        }
        std::string path = entry.path().string();
        std::string ext = entry.path().extension().string();
        bool paired = (ext == ".ps" && fs::exists(path + "i")) ||
                      (ext == ".psi" && fs::exists(path.substr(0, path.size() - 1)));
        if (hidden || !entry.is_regular_file() || !paired) strays.push_back(relative);
    }
    std::sort(strays.begin(), strays.end());
    return strays;
}

// What is left in the storage peer's temporary directory: files only, or every entry.
std::vector<std::string> LeftInTmp(const CoreRun& run, bool directories) {
    std::vector<std::string> left;
    fs::path root = fs::path(run.dir()) / "storage" / "tmp";
    if (!fs::exists(root)) return left;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (directories || !entry.is_directory()) {
            left.push_back(fs::relative(entry.path(), root).string());
        }
    }
    return left;
}

// Every clip stored exactly once: one recording per clip under the clip's own name and
// nothing else, each with its index, readable, with every frame of the clip and the same
// video as the reference conversion; no staging left and no download.
void ExpectStoredOnce(const CoreRun& run, const std::vector<ClipSpec>& clips) {
    std::vector<std::string> expected;
    for (const ClipSpec& clip : clips) expected.push_back(RecordingName(clip));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run.Recordings(), expected);
    for (const ClipSpec& clip : clips) {
        std::string path = run.RecordingsRoot() + RecordingName(clip);
        if (!fs::exists(path)) continue;  // reported above
        const Reference& reference = Refs().Of(clip.file);
        ASSERT_GT(reference.frames, 0) << clip.file;
        ASSERT_FALSE(reference.video.empty()) << clip.file;
        EXPECT_TRUE(fs::exists(path + "i")) << "index of " << path;
        int status = -1;
        std::string json = Capture(BinDir() + "/psfile info --json '" + path + "'", &status);
        EXPECT_EQ(status, 0) << path;
        EXPECT_EQ(json.compare(0, 13 + std::to_string(reference.frames).size(),
                               "{\"packets\": " + std::to_string(reference.frames) + ","),
                  0)
            << clip.file << ": " << json;
        std::string video = run.dir() + "/check.video";
        Capture(BinDir() + "/psfile extract --channel 0 '" + path + "' '" + video + "'", &status);
        EXPECT_EQ(status, 0) << path;
        std::string bytes = ReadText(video);
        EXPECT_TRUE(bytes == reference.video)
            << path << " (" << bytes.size() << " bytes of video) is not what " << clip.file
            << " converts to (" << reference.video.size() << " bytes)";
        fs::remove(video);
    }
    EXPECT_EQ(Strays(run, /*directories=*/true), std::vector<std::string>());
    EXPECT_EQ(LeftInTmp(run, /*directories=*/true), std::vector<std::string>());
}

// ---- the state file ---------------------------------------------------------------------

struct SavedClip {
    int64_t start;
    int64_t stop;
};

struct SavedOperation {
    std::string guid;
    int64_t gapStart = 0;
    int64_t gapEnd = 0;
    int attempts = -1;
    unsigned inputs = 0;
    std::vector<SavedClip> clips;
};

// The operations in the state file (none when there is no file yet).
std::vector<SavedOperation> SavedOperations(const CoreRun& run) {
    std::vector<SavedOperation> found;
    std::string text = run.ReadFile(kStateFile);
    if (text.empty()) return found;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) {
        ADD_FAILURE() << "the state file does not parse:\n" << text;
        return found;
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("Kivrec");
    const tinyxml2::XMLElement* list = root ? root->FirstChildElement("Operations") : nullptr;
    for (const tinyxml2::XMLElement* e = list ? list->FirstChildElement("Operation") : nullptr;
         e != nullptr; e = e->NextSiblingElement("Operation")) {
        SavedOperation operation;
        operation.guid = e->Attribute("GUID", nullptr) ? e->Attribute("GUID") : "";
        operation.gapStart = e->Int64Attribute("StartTime");
        operation.gapEnd = e->Int64Attribute("EndTime");
        operation.attempts = e->IntAttribute("Attempts", -1);
        operation.inputs = e->UnsignedAttribute("Inputs", 0);
        for (const tinyxml2::XMLElement* c = e->FirstChildElement("Clip"); c != nullptr;
             c = c->NextSiblingElement("Clip")) {
            operation.clips.push_back({c->Int64Attribute("Start"), c->Int64Attribute("Stop")});
        }
        found.push_back(operation);
    }
    return found;
}

// Where a restart asks the camera from for a saved operation: the end of its clips stored
// contiguously from its gap start, once its inputs are known (one input here).
int64_t AskFrom(const SavedOperation& operation) {
    if (operation.inputs == 0) return operation.gapStart;
    std::vector<SavedClip> clips = operation.clips;
    std::sort(clips.begin(), clips.end(),
              [](const SavedClip& a, const SavedClip& b) { return a.start < b.start; });
    int64_t end = operation.gapStart;
    for (const SavedClip& clip : clips) {
        if (clip.start > end) break;
        end = std::max(end, clip.stop);
    }
    return end < operation.gapEnd ? end : operation.gapStart;
}

// ---- scenarios --------------------------------------------------------------------------

struct Gap {
    int32_t disconnectedAt;
    int32_t reconnectedAt;
    int32_t gapStart() const { return disconnectedAt - 10; }  // the engine's margin
    std::vector<ClipSpec> clips;
};

// The six noisy clips in a gap: back to back from just before the gap start, as a camera
// that records all the time stores them, or spread over the gap from well after its start.
Gap NoisyGap(bool backToBack) {
    int32_t t = static_cast<int32_t>(Now());
    Gap gap{t - 700, t - 300, {}};
    for (int i = 0; i < 6; ++i) {
        int32_t start = backToBack ? gap.gapStart() - 1 + 3 * i : gap.gapStart() + 60 + 50 * i;
        gap.clips.push_back({"noisy" + std::to_string(i + 1) + ".mp4", start, start + 3});
    }
    return gap;
}

// clip2 (whose recording is small) and the two still clips (whose recordings are larger
// than their MP4s), spread over a gap.
Gap StillGap() {
    int32_t t = static_cast<int32_t>(Now());
    return Gap{t - 700, t - 300,
               {{"clip2.mp4", t - 600, t - 598},
                {"still1.mp4", t - 500, t - 460},
                {"still2.mp4", t - 400, t - 360}}};
}

std::string Step(const char* kind, int at, int64_t time) {
    return std::string("<") + kind + " At=\"" + std::to_string(at) +
           "\" Device=\"3\" Channel=\"0\" Time=\"" + std::to_string(time) + "\"/>\n";
}

// Connected, cut off at 100 ms and, when `back`, connected again at 200 ms.
std::string Timeline(const Gap& gap, bool back) {
    return Step("Connected", 0, gap.disconnectedAt - 300) +
           Step("Disconnected", 100, gap.disconnectedAt) +
           (back ? Step("Connected", 200, gap.reconnectedAt) : "");
}

// After a restart: the camera reports itself connected at once.
std::string Reconnect() { return Step("Connected", 0, Now() + 5); }

void AddNoisyClips(CoreRun& run) {
    for (int i = 1; i <= 6; ++i) run.AddClip("noisy" + std::to_string(i) + ".mp4");
}

// ---- a crash at many moments ------------------------------------------------------------

enum class Moment {
    kGapOpen,        // the gap is in the state file; the camera is not back yet
    kDelivered,      // `value` clips were delivered
    kAfterRequest,   // `value` ms after the retrieval request reached the camera
    kConverted,      // `value` conversions ended (the next one began)
    kClipsRecorded,  // the state file holds `value` clips of the operation
};

struct KillCase {
    const char* name;
    Moment moment;
    int value;
    bool backToBack;  // clip layout, see NoisyGap
    int fetchMs;      // a slow camera: one clip every fetchMs
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

bool Reach(CoreRun& run, const KillCase& c, const Gap& gap) {
    switch (c.moment) {
        case Moment::kGapOpen: {
            std::string gapStart = "DisconnectTime=\"" + std::to_string(gap.gapStart()) + "\"";
            return PollUntil([&] {
                return run.ReadFile(kStateFile).find(gapStart) != std::string::npos;
            });
        }
        case Moment::kDelivered:
            return PollUntil([&] { return Count(run, "device delivered ") >= size_t(c.value); });
        case Moment::kAfterRequest:
            if (!PollUntil([&] { return Count(run, "device retrieve ") > 0; })) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.value));
            return true;
        case Moment::kConverted:
            return PollUntil(
                [&] { return Count(run, "Parsing mp4 container - ") > size_t(c.value); });
        case Moment::kClipsRecorded:
            return PollUntil([&] {
                std::vector<SavedOperation> saved = SavedOperations(run);
                return !saved.empty() && saved[0].clips.size() >= size_t(c.value);
            });
    }
    return false;
}

class E2EKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(E2EKill, RestartStoresEveryClipOnce) {
    const KillCase& c = GetParam();
    CoreRun run;
    AddNoisyClips(run);
    Gap gap = NoisyGap(c.backToBack);
    run.WriteScenario(gap.clips, Timeline(gap, c.moment != Moment::kGapOpen), "", true,
                      c.fetchMs);
    run.Start();
    ASSERT_TRUE(Reach(run, c, gap)) << run.ReadFile("peers.journal");
    run.Kill();

    std::vector<SavedOperation> saved = SavedOperations(run);
    if (c.moment == Moment::kGapOpen) {
        ASSERT_TRUE(saved.empty()) << run.ReadFile(kStateFile);
    } else {
        // The operation and its directories are on disk before anything is fetched for it,
        // and the crashed run used up no try.
        ASSERT_EQ(saved.size(), 1u) << run.ReadFile(kStateFile);
        EXPECT_EQ(saved[0].attempts, 0) << run.ReadFile(kStateFile);
        EXPECT_NE(run.ReadFile(kStateFile).find("<Directories "), std::string::npos)
            << run.ReadFile(kStateFile);
    }

    size_t firstRun = run.Journal().size();
    run.WriteScenario(gap.clips, Reconnect());
    run.Start();
    ASSERT_TRUE(run.WaitForLine(kDone, firstRun)) << run.ReadFile("peers.journal");
    EXPECT_EQ(run.Stop(), 0);

    if (saved.empty()) {
        // The gap became an operation in the new run, for the whole gap.
        std::vector<std::string> status = run.Lines("device status ", firstRun);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(Field(status[0], "start"), std::to_string(gap.gapStart()));
    } else {
        // The saved operation asks only from the end of the clips it stored contiguously
        // from its gap start; a stored clip reported again is not converted again.
        const SavedOperation& operation = saved[0];
        std::vector<std::string> status =
            run.Lines("device status guid=" + operation.guid, firstRun);
        ASSERT_FALSE(status.empty());
        int64_t from = AskFrom(operation);
        EXPECT_EQ(Field(status[0], "start"), std::to_string(from));
        size_t again = static_cast<size_t>(
            std::count_if(operation.clips.begin(), operation.clips.end(),
                          [&](const SavedClip& clip) { return clip.stop > from; }));
        EXPECT_EQ(Count(run, kStoredAlready, firstRun), again) << run.ReadFile("peers.journal");
    }
    ExpectStoredOnce(run, gap.clips);
    EXPECT_EQ(run.ReadFile(kStateFile).find("<Operation"), std::string::npos)
        << run.ReadFile(kStateFile);
}

const KillCase kKillCases[] = {
    {"GapOpen", Moment::kGapOpen, 0, false, 0},
    {"FirstDelivery", Moment::kDelivered, 1, true, 0},
    {"ThirdDelivery", Moment::kDelivered, 3, false, 0},
    {"LastDelivery", Moment::kDelivered, 6, true, 0},
    {"AtRetrievalRequest", Moment::kAfterRequest, 0, false, 0},
    {"RetrievalRequestPlus40ms", Moment::kAfterRequest, 40, true, 0},
    {"RetrievalRequestPlus120ms", Moment::kAfterRequest, 120, false, 0},
    {"FirstConversionDone", Moment::kConverted, 1, false, 0},
    {"FourthConversionDone", Moment::kConverted, 4, true, 0},
    {"SlowCameraFirstClipRecorded", Moment::kClipsRecorded, 1, true, 300},
    {"SlowCameraFifthDelivery", Moment::kDelivered, 5, false, 300},
};

INSTANTIATE_TEST_SUITE_P(Moments, E2EKill, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- a clean stop -----------------------------------------------------------------------

// The saved operation `guid` (its attempts are -1 when it is not in the file).
SavedOperation Saved(const CoreRun& run, const std::string& guid) {
    for (const SavedOperation& operation : SavedOperations(run)) {
        if (operation.guid == guid) return operation;
    }
    return SavedOperation();
}

// True once a line that begins with `next` follows one that begins with `first`, after the
// first `skip` lines.
bool Followed(const CoreRun& run, const std::string& first, const std::string& next,
              size_t skip) {
    std::vector<std::string> lines = run.Journal();
    bool seen = false;
    for (size_t i = skip; i < lines.size(); ++i) {
        if (seen && lines[i].rfind(next, 0) == 0) return true;
        seen = seen || lines[i].rfind(first, 0) == 0;
    }
    return false;
}

// The operator stops the core in the middle of a retrieval: in the operation's first try, in
// its retry after a failure, and in a later run. No stopped run uses up a try; the last run
// stores every clip once.
TEST(E2EInterruption, StopMidRetrievalUsesNoTry) {
    CoreRun run;
    AddNoisyClips(run);
    Gap gap = NoisyGap(/*backToBack=*/false);
    // A slow camera, so that each stop comes while clips are still on their way.
    const int fetchMs = 200;
    run.WriteScenario(gap.clips, Timeline(gap, true), "", true, fetchMs);
    run.Start();
    ASSERT_TRUE(PollUntil([&] { return Count(run, "device delivered ") >= 2; }));
    EXPECT_EQ(run.Stop(), 0);
    std::vector<SavedOperation> saved = SavedOperations(run);
    ASSERT_EQ(saved.size(), 1u) << run.ReadFile(kStateFile);
    const std::string guid = saved[0].guid;
    EXPECT_EQ(saved[0].attempts, 0) << run.ReadFile(kStateFile);

    // Second run: the third clip fails once, which uses up a try; the retry is stopped.
    size_t mark = run.Journal().size();
    run.WriteScenario(gap.clips, Reconnect(),
                      "      <Failure Clip=\"noisy3.mp4\" ErrorCode=\"7\" Count=\"1\"/>\n", true,
                      fetchMs);
    run.Start();
    ASSERT_TRUE(PollUntil([&] {
        return Followed(run, "device failed guid=" + guid, "device delivered guid=" + guid, mark);
    })) << run.ReadFile("peers.journal");
    EXPECT_EQ(run.Stop(), 0);
    const int afterFailure = Saved(run, guid).attempts;
    EXPECT_GT(afterFailure, 0) << run.ReadFile(kStateFile);

    // Third run, stopped after its first clip: the count stays.
    mark = run.Journal().size();
    run.WriteScenario(gap.clips, Reconnect(), "", true, fetchMs);
    run.Start();
    ASSERT_TRUE(PollUntil([&] { return Count(run, "device delivered guid=" + guid, mark) > 0; }))
        << run.ReadFile("peers.journal");
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(Saved(run, guid).attempts, afterFailure) << run.ReadFile(kStateFile);

    mark = run.Journal().size();
    run.WriteScenario(gap.clips, Reconnect());
    run.Start();
    ASSERT_TRUE(run.WaitForLine(kDone, mark)) << run.ReadFile("peers.journal");
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(Count(run, "Rimvault - retrieve operation " + guid +
                             " for device 2097152 3 completed successfully.",
                    mark),
              1u);
    EXPECT_EQ(Count(run, "exceeded the retry limit"), 0u);
    ExpectStoredOnce(run, gap.clips);
    EXPECT_EQ(run.ReadFile(kStateFile).find("<Operation"), std::string::npos);
}

// ---- a disk too small -------------------------------------------------------------------

enum class Shortage { kTmpfs, kFileSizeLimit };

void PrintTo(Shortage how, std::ostream* out) {
    *out << (how == Shortage::kTmpfs ? "tmpfs" : "file-size limit");
}

constexpr uint64_t kSmallDisk = 96 * 1024;

// Makes the recordings directory too small for a still clip's recording but not for
// clip2's: a tmpfs of kSmallDisk mounted there, or a limit of kSmallDisk on every file the
// core writes (the MP4s it downloads stay below it). Unmounts when it goes.
class SmallDisk {
  public:
    SmallDisk(CoreRun& run, Shortage how) : run_(run), path_(run.RecordingsRoot()) {
        if (how == Shortage::kFileSizeLimit) {
            run.SetFileSizeLimit(kSmallDisk);
            ready_ = true;
            return;
        }
        fs::create_directories(path_);
        std::string size = "size=" + std::to_string(kSmallDisk);
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, size.c_str()) == 0) {
            mounted_ = true;
            ready_ = true;
        } else {
            error_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        // Lazily, in case the core still has a file open there.
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }

    // Makes room: the tmpfs grows (what is on it stays), or the limit is lifted.
    void Free() {
        run_.SetFileSizeLimit(0);
        if (mounted_) {
            ASSERT_EQ(mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
                << std::strerror(errno);
        }
    }

  private:
    CoreRun& run_;
    std::string path_;
    bool ready_ = false;
    bool mounted_ = false;
    std::string error_;
};

class E2EDiskFull : public ::testing::TestWithParam<Shortage> {
  protected:
    void SetUp() override {
        run_.AddClip("still1.mp4");
        run_.AddClip("still2.mp4");
        disk_ = std::make_unique<SmallDisk>(run_, GetParam());
        if (!disk_->ready()) GTEST_SKIP() << disk_->error();
    }

    // The first run of `gap`, which creates its operation, up to the back-off (as below).
    std::string FirstRunUntilRetryLater(const Gap& gap) {
        run_.WriteScenario(gap.clips, Timeline(gap, true));
        return RunUntilRetryLater(gap, 0, "");
    }

    // One run up to the back-off of operation `guid` (empty: the first run, which creates
    // it): the still clips are not stored, clip2 is (once), the success answer becomes a retry
    // that uses up no try, and the run leaves no download and no half-written recording.
    // Returns the operation's identifier.
    std::string RunUntilRetryLater(const Gap& gap, size_t mark, const std::string& guid) {
        run_.Start();
        std::optional<std::string> retry = run_.WaitForLine(kRetryLater, mark);
        EXPECT_TRUE(retry) << run_.ReadFile("peers.journal");
        if (!retry) return "";
        std::string id = retry->substr(retry->find(" operation ") + 11, 36);
        if (!guid.empty()) {
            EXPECT_EQ(id, guid);
        }
        EXPECT_EQ(Count(run_, " was not stored.", mark), 2u) << run_.ReadFile("peers.journal");
        EXPECT_EQ(Count(run_, id + " for device 2097152 3 completed, but not every recording "
                                  "was stored.",
                        mark),
                  1u);
        EXPECT_EQ(Count(run_, id + " for device 2097152 3 completed successfully.", mark), 0u);
        EXPECT_EQ(Count(run_, "exceeded the retry limit", mark), 0u);
        EXPECT_TRUE(run_.Lines(kDone, mark).empty());
        EXPECT_EQ(run_.Stop(), 0);

        EXPECT_EQ(run_.Recordings(), std::vector<std::string>{RecordingName(gap.clips[0])});
        EXPECT_EQ(Strays(run_, /*directories=*/false), std::vector<std::string>());
        EXPECT_EQ(LeftInTmp(run_, /*directories=*/false), std::vector<std::string>());
        SavedOperation saved = Saved(run_, id);
        EXPECT_EQ(saved.attempts, 0) << run_.ReadFile(kStateFile);
        // The next run asks again from the first clip that was not stored.
        EXPECT_EQ(saved.gapStart, gap.clips[1].start) << run_.ReadFile(kStateFile);
        return id;
    }

    CoreRun run_;
    std::unique_ptr<SmallDisk> disk_;  // unmounted before the run goes
};

TEST_P(E2EDiskFull, TransientShortageIsMadeUpAfterTheRestart) {
    Gap gap = StillGap();
    std::string guid = FirstRunUntilRetryLater(gap);
    ASSERT_FALSE(guid.empty());

    // With room again, the camera fails once at the last clip: the waiting run used up no
    // try, so this failure is retried like a first one.
    ASSERT_NO_FATAL_FAILURE(disk_->Free());
    size_t mark = run_.Journal().size();
    run_.WriteScenario(gap.clips, Reconnect(),
                       "      <Failure Clip=\"still2.mp4\" ErrorCode=\"7\" Count=\"1\"/>\n");
    run_.Start();
    ASSERT_TRUE(run_.WaitForLine(kDone, mark)) << run_.ReadFile("peers.journal");
    EXPECT_EQ(run_.Stop(), 0);
    std::vector<std::string> status = run_.Lines("device status guid=" + guid, mark);
    ASSERT_EQ(status.size(), 2u) << run_.ReadFile("peers.journal");
    EXPECT_EQ(Field(status[0], "start"), std::to_string(gap.clips[1].start));
    EXPECT_EQ(Field(status[1], "start"), std::to_string(gap.clips[2].start));
    EXPECT_EQ(Count(run_, guid + " for device 2097152 3 completed successfully.", mark), 1u);
    ExpectStoredOnce(run_, gap.clips);
    EXPECT_EQ(run_.ReadFile(kStateFile).find("<Operation"), std::string::npos);
}

TEST_P(E2EDiskFull, LastingShortageNeverEndsTheOperation) {
    Gap gap = StillGap();
    std::string guid = FirstRunUntilRetryLater(gap);
    ASSERT_FALSE(guid.empty());
    // More runs than the retry limit allows tries: the operation is still there.
    for (int restart = 0; restart < 2; ++restart) {
        size_t mark = run_.Journal().size();
        run_.WriteScenario(gap.clips, Reconnect());
        RunUntilRetryLater(gap, mark, guid);
    }
}

INSTANTIATE_TEST_SUITE_P(Shortages, E2EDiskFull,
                         ::testing::Values(Shortage::kTmpfs, Shortage::kFileSizeLimit),
                         [](const ::testing::TestParamInfo<Shortage>& info) {
                             return info.param == Shortage::kTmpfs ? "Tmpfs" : "FileSizeLimit";
                         });

}  // namespace
}  // namespace kiv::e2e
