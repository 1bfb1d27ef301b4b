// Scale benchmark: the real core with RimvaultPI.so and the substitute peers retrieves one gap
// for each of CAMERAS cameras. Every camera is capable, connects, disconnects and reconnects,
// and holds one small clip in its gap; all cameras share one MP4 in the edge folder, and each
// retrieval copies and converts it. Measured: from starting the core until the plug-in logs that
// every operation has ended (the monitor peer's journal line), with every operation ended.
//
// Usage: bench_scale BIN_DIR CLIP.mp4 WORK_DIR CAMERAS RUN [TIMEOUT_SECONDS]
// BIN_DIR holds core, plugins/RimvaultPI.so and peers/*.so. Prints one line:
//   scale CAMERAS RUN NANOSECONDS STATE_PEAK STATE_END RECORDINGS COMPLETED ERRORS [timeout]
// STATE_PEAK: the largest state file seen while polling (bytes); STATE_END: its size after the
// core stopped; RECORDINGS: PS files stored; COMPLETED: operations that ended successfully;
// ERRORS: error lines the plug-in logged (besides the missing state file of a first start). The
// run's directory is removed unless BENCH_KEEP is set.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOwner = 2097152;
constexpr char kDoneLine[] = "Rimvault - all operations completed successfully.";
constexpr char kCompletedPrefix[] = "monitor log level=25 Rimvault - retrieve operation ";
constexpr char kCompletedSuffix[] = " completed successfully.";
constexpr char kGaveUp[] = "exceeded the retry limit.";
constexpr char kErrorPrefix[] = "monitor log level=75 ";
// The one error of every first start: there is no state file to read yet.
constexpr char kNoStateYet[] = "reading Rim Vault persisted state.";
// Polling the journal and the state file: fine enough for runs of seconds, idle otherwise.
constexpr auto kPoll = std::chrono::milliseconds(10);

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Camera i (from 0) goes offline at base + i, so that no two cameras of the same low byte of
// their number file a recording under the same second: the converter names a recording by its
// start second and that byte, and a taken name would make it search for a free one.
void WriteScenario(const fs::path& file, int cameras, int64_t now) {
    const int64_t base = now - 30000;
    std::string devices;
    std::string timeline;
    char line[512];
    for (int i = 0; i < cameras; ++i) {
        const int number = i + 1;
        const int64_t down = base + i;
        std::snprintf(line, sizeof line,
                      "    <Device Number=\"%d\" RimvaultSupported=\"1\" InputName=\"Camera %d\" "
                      "EdgeStorage=\"edge\">\n"
                      "      <Clip File=\"clip.mp4\" Start=\"%" PRId64 "\" Stop=\"%" PRId64
                      "\"/>\n"
                      "    </Device>\n",
                      number, number, down + 50, down + 51);
        devices += line;
        std::snprintf(line, sizeof line,
                      "      <Connected At=\"0\" Device=\"%d\" Channel=\"0\" Time=\"%" PRId64
                      "\"/>\n"
                      "      <Disconnected At=\"50\" Device=\"%d\" Channel=\"0\" Time=\"%" PRId64
                      "\"/>\n"
                      "      <Connected At=\"100\" Device=\"%d\" Channel=\"0\" Time=\"%" PRId64
                      "\"/>\n",
                      number, down - 300, number, down, number, down + 200);
        timeline += line;
    }
    std::ofstream(file) << "<Scenario>\n  <DevicePeer ID=\"" << kOwner << "\">\n"
                        << devices << "    <Timeline>\n"
                        << timeline << "    </Timeline>\n  </DevicePeer>\n"
                        << "  <StoragePeer Root=\"storage\"/>\n</Scenario>\n";
}

// The core in the foreground, its standard input on a pipe (one key press stops it) and HOME in
// its own directory (the single-instance lock lives there).
pid_t StartCore(const fs::path& dir, int& stdinFd) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    const std::string out = (dir / "core.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
    }
    env.push_back("HOME=" + dir.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string core = (dir / "core").string();
    std::string foreground = "-d";
    char* argv[] = {&core[0], &foreground[0], nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, core.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[0]);
    if (rc != 0) {
        close(pipefd[1]);
        return -1;
    }
    stdinFd = pipefd[1];
    return pid;
}

// Reads the journal as it grows and counts what the plug-in reported.
class JournalFollower {
  public:
    JournalFollower(fs::path path, int cameras) : path_(std::move(path)), cameras_(cameras) {}
    ~JournalFollower() {
        if (fd_ >= 0) close(fd_);
    }

    void Poll() {
        if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        char buffer[1 << 16];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            partial_.append(buffer, static_cast<size_t>(n));
            size_t begin = 0;
            for (size_t end; (end = partial_.find('\n', begin)) != std::string::npos;
                 begin = end + 1) {
                Line(partial_.substr(begin, end - begin));
            }
            partial_.erase(0, begin);
        }
    }

    int completed = 0;
    int gaveUp = 0;
    int errors = 0;
    bool done = false;  // the "all operations" line came when every operation had ended

  private:
    void Line(const std::string& line) {
        if (StartsWith(line, kCompletedPrefix) && EndsWith(line, kCompletedSuffix)) ++completed;
        if (StartsWith(line, kErrorPrefix) && !EndsWith(line, kNoStateYet)) {
            ++errors;
            if (EndsWith(line, kGaveUp)) ++gaveUp;
        }
        // An early "all operations" line (the queue ran empty before the last reconnection
        // was parsed) does not end the run.
        if (line.find(kDoneLine) != std::string::npos && completed + gaveUp >= cameras_) {
            done = true;
        }
    }

    fs::path path_;
    int cameras_;
    int fd_ = -1;
    std::string partial_;
};

int64_t FileSize(const fs::path& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

int CountRecordings(const fs::path& root) {
    std::error_code ec;
    int count = 0;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".ps") ++count;
    }
    return count;
}

// One key press; a core that does not end within a minute is killed.
void StopCore(pid_t pid, int stdinFd) {
    ssize_t written = write(stdinFd, "\n", 1);
    (void)written;
    close(stdinFd);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: bench_scale BIN_DIR CLIP.mp4 WORK_DIR CAMERAS RUN [TIMEOUT_SECONDS]\n");
        return 2;
    }
    const fs::path bin = argv[1];
    const fs::path clip = argv[2];
    const int cameras = std::atoi(argv[4]);
    const int run = std::atoi(argv[5]);
    const int timeoutSeconds = argc > 6 ? std::atoi(argv[6]) : 600;
    if (cameras <= 0) {
        std::fprintf(stderr, "bench_scale: CAMERAS must be positive\n");
        return 2;
    }
    const fs::path dir = fs::absolute(argv[3]) / ("scale-" + std::to_string(cameras));
    try {
        fs::remove_all(dir);
        fs::create_directories(dir / "plugins");
        fs::create_directories(dir / "edge");
        fs::copy_file(bin / "core", dir / "core");
        fs::copy_file(bin / "plugins" / "RimvaultPI.so", dir / "plugins" / "RimvaultPI.so");
        for (const char* peer : {"DevicePeer.so", "StoragePeer.so", "MonitorPeer.so"}) {
            fs::copy_file(bin / "peers" / peer, dir / "plugins" / peer);
        }
        fs::copy_file(clip, dir / "edge" / "clip.mp4");
        WriteScenario(dir / "peer_scenario.xml", cameras, static_cast<int64_t>(std::time(nullptr)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_scale: %s\n", e.what());
        return 1;
    }

    const fs::path state = dir / "rimvaultpi_state.xml";
    JournalFollower journal(dir / "peers.journal", cameras);
    int stdinFd = -1;
    const auto t0 = Clock::now();
    const pid_t pid = StartCore(dir, stdinFd);
    if (pid < 0) {
        std::fprintf(stderr, "bench_scale: cannot start the core in %s\n", dir.c_str());
        return 1;
    }
    const auto deadline = t0 + std::chrono::seconds(timeoutSeconds);
    int64_t statePeak = 0;
    bool exited = false;
    auto t1 = t0;
    while (true) {
        journal.Poll();
        t1 = Clock::now();
        const int64_t size = FileSize(state);
        if (size > statePeak) statePeak = size;
        if (journal.done || t1 > deadline) break;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    const bool timedOut = !journal.done;
    if (!exited) StopCore(pid, stdinFd);
    journal.Poll();
    const int64_t stateEnd = FileSize(state);
    const int recordings = CountRecordings(dir / "storage" / "recordings");
    if (exited) std::fprintf(stderr, "bench_scale: the core ended on its own (%s)\n", dir.c_str());
    std::printf("scale %d %d %lld %lld %lld %d %d %d%s\n", cameras, run,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()),
                static_cast<long long>(statePeak), static_cast<long long>(stateEnd), recordings,
                journal.completed, journal.errors, timedOut ? " timeout" : "");
    if (std::getenv("BENCH_KEEP") == nullptr) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return 0;
}
