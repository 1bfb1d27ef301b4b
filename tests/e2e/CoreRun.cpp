/*
 * Sets up and drives one end-to-end server installation. The constructor copies the core, the
 * plugin, the three peers and four clips into a fresh temporary directory. WriteScenario writes
 * the peers' script, and Start spawns the core with its input on a pipe and its output appended to
 * core.out. Stop, Kill or the destructor end the core, and each of them sets pid_ to -1, so a
 * second Stop or Kill does nothing. Journal, Lines and WaitForLine reread the peers' journal from
 * the directory on every call.
 */
#include "tests/e2e/CoreRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/FileSizeLimit.h"
#include "tests/support/Files.h"

// The inherited environment, filtered and passed on to the child in Start.
extern char** environ;

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// Only an unset variable falls back; a variable set to an empty value is returned as it is.
std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// copy_file throws on failure, so a missing build output aborts the constructor.
void Copy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

const char kTimeZone[] = "XST-5:30";

std::string BinDir() { return Env("KIV_BIN_DIR", "../bin"); }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Example with now = 10000: the gap runs from 9300 to 9700. clip1 (9100–9102) lies before it, and
// clip2 to clip4 start at 9400, 9500 and 9600, each lasting two seconds.
GapScenario::GapScenario(int64_t now) {
    int32_t t = static_cast<int32_t>(now);
    disconnectedAt = t - 700;
    reconnectedAt = t - 300;
    clips = {{"clip1.mp4", t - 900, t - 898},
             {"clip2.mp4", t - 600, t - 598},
             {"clip3.mp4", t - 500, t - 498},
             {"clip4.mp4", t - 400, t - 398}};
    timeline = "<Connected At=\"0\" Device=\"3\" Channel=\"0\" Time=\"" + std::to_string(t - 1000) +
               "\"/>\n" + "<Disconnected At=\"100\" Device=\"3\" Channel=\"0\" Time=\"" +
               std::to_string(disconnectedAt) + "\"/>\n" +
               "<Connected At=\"200\" Device=\"3\" Channel=\"0\" Time=\"" +
               std::to_string(reconnectedAt) + "\"/>\n";
}

CoreRun::CoreRun() {
    char pattern[] = "/tmp/kiv-e2e-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then names the created directory.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves any symlink in the temporary path, so dir_ is absolute and free of links.
    dir_ = fs::canonical(pattern).string();
    fs::path bin = BinDir();
    fs::create_directories(fs::path(dir_) / "plugins");
    fs::create_directories(fs::path(dir_) / "edge");
    Copy(bin / "core", fs::path(dir_) / "core");
    // Ensures the owner can execute the copy, whatever mode it ended up with.
    fs::permissions(fs::path(dir_) / "core", fs::perms::owner_all, fs::perm_options::add);
    Copy(bin / "plugins" / "RimvaultPI.so", fs::path(dir_) / "plugins" / "RimvaultPI.so");
    // The peers are taken from bin/peers but placed beside the plugin in plugins.
    for (const char* peer : {"DevicePeer.so", "StoragePeer.so", "MonitorPeer.so"}) {
        Copy(bin / "peers" / peer, fs::path(dir_) / "plugins" / peer);
    }
    // clip1 to clip4 are the names GapScenario uses; tests add other clips with AddClip.
    for (int i = 1; i <= 4; ++i) AddClip("clip" + std::to_string(i) + ".mp4");
}

void CoreRun::AddClip(const std::string& name) {
    Copy(ClipSource(name), fs::path(dir_) / "edge" / name);
}

CoreRun::~CoreRun() {
    // waitpid reaps the killed child, so no zombie is left.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (std::getenv("KIV_KEEP_E2E") == nullptr) {
        // Errors are collected into the error_code instead of being thrown, so the destructor
        // never throws.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

void CoreRun::WriteScenario(const std::vector<ClipSpec>& clips, const std::string& timeline,
                            const std::string& extra, bool answers, int fetchMs) {
    std::ostringstream xml;
    xml << "<Scenario>\n"
        << "  <DevicePeer ID=\"" << kOwner << "\">\n"
        << "    <Device Number=\"" << kCamera << "\" RimvaultSupported=\"1\" Answers=\""
        << (answers ? 1 : 0) << "\" InputName=\"Front door\" EdgeStorage=\"edge\" FetchMs=\""
        << fetchMs << "\">\n";
    for (const ClipSpec& clip : clips) {
        xml << "      <Clip File=\"" << clip.file << "\" Start=\"" << clip.start << "\" Stop=\""
            << clip.stop << "\"/>\n";
    }
    xml << extra << "    </Device>\n"
        << "    <Timeline>\n"
        << timeline << "    </Timeline>\n"
        << "  </DevicePeer>\n"
        << "  <StoragePeer Root=\"storage\" Refuse=\"" << storageRefusals_ << "\"/>\n"
        << "</Scenario>\n";
    // The temporary stream truncates the file, so the new scenario replaces the old one.
    std::ofstream(fs::path(dir_) / "peer_scenario.xml") << xml.str();
}

void CoreRun::Start() {
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the pipe and closes its own write end, so closing stdin_ here is the only
    // thing that gives the core end of file.
    posix_spawn_file_actions_adddup2(&actions, pipefd[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    std::string out = dir_ + "/core.out";
    // O_APPEND keeps the output of every Start of one installation in core.out. The file actions
    // run in order, so stderr is duplicated from the already opened stdout.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    // The core's own environment: its single-instance lock lives in HOME, so
    // every run gets a HOME of its own; local time is kTimeZone.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops the inherited HOME and TZ, so the values pushed below are the only ones.
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "TZ=", 3) != 0) env.push_back(*e);
    }
    env.push_back("HOME=" + dir_);
    env.push_back(std::string("TZ=") + kTimeZone);
    std::vector<char*> envp;
    // envp points into the strings of env, which stays alive until posix_spawn has returned.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::string core = dir_ + "/core";
    std::string foreground = "-d";
    char* argv[] = {&core[0], &foreground[0], nullptr};
    pid_t pid = -1;
    // The child inherits a file-size limit and an ignored SIGXFSZ; this process
    // takes its own back right after the spawn.
    std::optional<kivtest::FileSizeLimit> disk;
    if (fileSizeLimit_ > 0) {
        disk.emplace();
        if (disk->Limit(fileSizeLimit_) != 0) throw std::runtime_error("cannot limit the file size");
    }
    int rc = posix_spawn(&pid, core.c_str(), &actions, nullptr, argv, envp.data());
    // The limit is restored before a failed spawn throws as well.
    disk.reset();
    posix_spawn_file_actions_destroy(&actions);
    // After this, only the child holds the read end of the pipe.
    close(pipefd[0]);
    if (rc != 0) {
        close(pipefd[1]);
        throw std::runtime_error("cannot start core");
    }
    // pid_ and stdin_ are set only after a successful spawn.
    pid_ = pid;
    stdin_ = pipefd[1];
}

void CoreRun::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(stdin_);
    stdin_ = -1;
}

int CoreRun::Stop() {
    if (pid_ <= 0) return -1;
    // The newline is the key press; closing the pipe right after it also gives the core end of
    // file.
    ssize_t written = write(stdin_, "\n", 1);
    (void)written;
    close(stdin_);
    stdin_ = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // Polls every 20 ms; an exit by signal also yields -1 below.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> CoreRun::WaitForLine(const std::string& text, size_t skip,
                                                std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The whole journal is reread each pass; skip lets a caller ignore lines counted before,
        // for example before a restart.
        std::vector<std::string> lines = Journal();
        for (size_t i = skip; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return lines[i];
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        // Checked after a full scan, so a line written just before the core exited is still found.
        // The exited core is reaped here and Running turns false.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // the core ended on its own
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> CoreRun::Journal() const {
    std::vector<std::string> lines;
    // A journal that does not exist yet gives an empty vector.
    std::ifstream in(fs::path(dir_) / "peers.journal");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> CoreRun::Lines(const std::string& prefix, size_t skip) const {
    std::vector<std::string> lines;
    std::vector<std::string> all = Journal();
    for (size_t i = skip; i < all.size(); ++i) {
        // Tests whether the line starts with prefix; a line shorter than prefix never matches.
        if (all[i].compare(0, prefix.size(), prefix) == 0) lines.push_back(all[i]);
    }
    return lines;
}

std::string CoreRun::ReadFile(const std::string& relative) const {
    return kivtest::ReadText((fs::path(dir_) / relative).string());
}

bool CoreRun::Exists(const std::string& relative) const {
    return fs::exists(fs::path(dir_) / relative);
}

std::vector<std::string> CoreRun::Recordings() const {
    std::vector<std::string> found;
    fs::path root = RecordingsRoot();
    if (!fs::exists(root)) return found;
    // Paths are relative to RecordingsRoot and sorted, so they can be compared with an expected
    // list directly.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == ".ps") {
            found.push_back(fs::relative(entry.path(), root).string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string Field(const std::string& line, const std::string& key) {
    // The leading space keeps "start" from matching inside "restart=". Example: in "device status
    // guid=X start=123 stop=456", key start gives "123". A key at the very start of the line is
    // not found.
    std::string marker = " " + key + "=";
    size_t at = line.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string ClipSource(const std::string& name) {
    return (fs::path(Env("KIV_TEST_DATA_DIR", "../testdata")) / "e2e" / name).string();
}

std::string LocalPathPrefix(int64_t start) {
    // This changes TZ for the whole test process; tzset applies it to the localtime_r call below.
    setenv("TZ", kTimeZone, 1);
    tzset();
    time_t t = static_cast<time_t>(start);
    struct tm local;
    localtime_r(&t, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0; the last part is minutes and seconds with no
    // separator.
    std::snprintf(text, sizeof(text), "%04d/%02d/%02d/%02d/%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace kiv::e2e
