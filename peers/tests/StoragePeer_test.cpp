// The storage peer as the core drives it: built from its scenario, handed
// reservation requests, its answers caught at the core's event callback.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tinyxml2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/PeerKit.h"
#include "peers/tests/ScenarioFile.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;

// One event the peer handed to the core: its payload text, source and flags, copied so the test
// can inspect them after the callback returns.
struct Posted {
    std::string text;
    uint32_t source;
    uint32_t flags;
};
// Shared by every StorageRun, whose constructor clears it, so each run sees only its own answers
// in the order they were posted.
std::vector<Posted> g_posted;

// Installed as the event callback by StorageRun. It copies exactly cbData bytes from pData,
// because the payload is not read as a zero-terminated string, and it reports result 0.
int Capture(_EventParmsIn* in, _EventParmsOut* out) {
    g_posted.push_back({std::string(static_cast<const char*>(in->pData), in->cbData),
                        in->dwSource, in->dwFlags});
    out->nResult = 0;
    return 0;
}

// A reservation request (Command 4) or cancel (Command 3) as the retrieval
// plug-in sends it.
void Send(Peer& peer, const std::string& guid, int command) {
    // The 3 GB asked for here is why every journal line checked below ends in "gb=3".
    std::string text = "<Kivrec><Storage ID=\"327680\"><Reservation GUID=\"" + guid +
                       "\" Command=\"" + std::to_string(command) +
                       "\" ReserveGB=\"3\"/></Storage></Kivrec>";
    tinyxml2::XMLDocument doc;
    // An ASSERT in a void helper only returns from Send. The calling test goes on running but is
    // marked failed.
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    // Delivered as coming from KIV_ID_RIMVAULTPI, the retrieval plug-in.
    peer.OnDocument(*doc.RootElement(), KIV_ID_RIMVAULTPI);
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    // A missing journal gives an empty vector, which the line-count assertion then catches.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A storage peer built from a scenario with root "disk" and `refusals`, its
// journal in the scenario's directory and its answers in g_posted.
class StorageRun {
  public:
    // The scenario and journal variables and the capture callback are all set before CreatePeer is
    // called.
    explicit StorageRun(int refusals)
        : file_("<Scenario><StoragePeer Root=\"disk\" Refuse=\"" + std::to_string(refusals) +
                "\"/></Scenario>") {
        journal = file_.dir() + "/peers.journal";
        setenv("KIV_PEER_SCENARIO", file_.path().c_str(), 1);
        setenv("KIV_PEER_JOURNAL", journal.c_str(), 1);
        fs::create_directories(file_.dir() + "/disk");
        // Canonical, so exact string comparisons with the posted TmpDir and OutDir still hold when
        // the temporary path goes through a symlink.
        root = fs::canonical(file_.dir() + "/disk").string();
        g_posted.clear();
        SetEventCallback(Capture);
        peer = CreatePeer();
    }
    ~StorageRun() {
        CloseJournal();
        SetEventCallback(nullptr);
    }

    // Where a granted reservation's temporary directory is expected: root/tmp/<guid>.
    std::string Tmp(const std::string& guid) const { return root + "/tmp/" + guid; }

    std::string journal;
    std::string root;
    std::unique_ptr<Peer> peer;

  private:
    ScenarioFile file_;
};

// For k from 0 to 9 the first group keeps eight digits, so Guid(0) is
// "00000000-0000-4000-8000-000000000000".
std::string Guid(int k) { return "0000000" + std::to_string(k) + "-0000-4000-8000-000000000000"; }

TEST(E2EStoragePeer, RefusesTheScenariosCountOfFirstRequestsThenGrants) {
    constexpr int kRequests = 3;
    // Refuse=5 exceeds kRequests, so in that run every request is refused.
    for (int refusals : {0, 1, 2, 5}) {
        SCOPED_TRACE("Refuse=" + std::to_string(refusals));
        StorageRun run(refusals);
        ASSERT_TRUE(run.peer);
        std::vector<std::string> guids;
        std::vector<bool> tmpMade;  // the request's temporary directory exists after it
        for (int k = 0; k < kRequests; ++k) {
            guids.push_back(Guid(k));
            Send(*run.peer, guids.back(), 4);
            // Checked right after each request, before the cancel may remove the first directory.
            tmpMade.push_back(fs::is_directory(run.Tmp(guids.back())));
        }
        // A cancel of the first request: unknown to the peer when it was refused.
        Send(*run.peer, guids[0], 3);
        // Closing flushes the journal, so ReadLines sees every line.
        CloseJournal();

        ASSERT_EQ(g_posted.size(), static_cast<size_t>(kRequests));  // the cancel has no answer
        const std::vector<std::string> lines = ReadLines(run.journal);
        // One journal line per request plus one for the cancel.
        ASSERT_EQ(lines.size(), static_cast<size_t>(kRequests + 1));
        for (int k = 0; k < kRequests; ++k) {
            // The first `refusals` requests are refused: with Refuse=2, k=0 and k=1 are refused
            // and k=2 is granted.
            const bool refused = k < refusals;
            SCOPED_TRACE("request " + std::to_string(k));
            EXPECT_EQ(g_posted[k].source, KIV_ID_STORAGE);
            EXPECT_EQ(g_posted[k].flags, KIV_FLAG_BROADCAST);
            tinyxml2::XMLDocument doc;
            ASSERT_EQ(doc.Parse(g_posted[k].text.data(), g_posted[k].text.size()),
                      tinyxml2::XML_SUCCESS);
            const tinyxml2::XMLElement* answer = tinyxml2::XMLConstHandle(doc)
                                                     .FirstChildElement("Kivrec")
                                                     .FirstChildElement("Storage")
                                                     .FirstChildElement("Reservation")
                                                     .ToElement();
            ASSERT_NE(answer, nullptr);
            EXPECT_STREQ(answer->Attribute("GUID"), guids[k].c_str());
            const std::string tmp = run.Tmp(guids[k]);
            if (refused) {
                EXPECT_STREQ(answer->Attribute("Refused"), "1");
                ASSERT_NE(answer->Attribute("Reason"), nullptr);
                EXPECT_STRNE(answer->Attribute("Reason"), "");
                EXPECT_EQ(answer->Attribute("TmpDir"), nullptr);
                EXPECT_EQ(answer->Attribute("OutDir"), nullptr);
                EXPECT_FALSE(tmpMade[k]);
                EXPECT_EQ(lines[k], "storage refuse guid=" + guids[k] + " gb=3");
            } else {
                EXPECT_EQ(answer->Attribute("Refused"), nullptr);
                EXPECT_EQ(answer->Attribute("Reason"), nullptr);
                ASSERT_NE(answer->Attribute("TmpDir"), nullptr);
                EXPECT_EQ(answer->Attribute("TmpDir"), tmp);
                EXPECT_STREQ(answer->Attribute("OutDir"), (run.root + "/recordings/").c_str());
                EXPECT_TRUE(tmpMade[k]);
                // rfind at position 0 tests a prefix, because a granted line carries more text
                // after "gb=3 ".
                EXPECT_EQ(lines[k].rfind("storage reserve guid=" + guids[k] + " gb=3 ", 0), 0u)
                    << lines[k];
            }
        }
        const bool firstRefused = refusals > 0;
        // Whether the request was granted or refused, the first request's temporary directory is
        // absent after the cancel.
        EXPECT_FALSE(fs::exists(run.Tmp(guids[0])));  // gone with the cancel
        EXPECT_EQ(lines.back().rfind("storage cancel guid=" + guids[0], 0), 0u) << lines.back();
        // " unknown" appears in the cancel line exactly when the first request was refused.
        EXPECT_EQ(lines.back().find(" unknown") != std::string::npos, firstRefused)
            << lines.back();
    }
}

// A cancelled reservation's temporary directory goes when it is empty (its
// directory may serve the next reservation) and stays when files were left.
TEST(E2EStoragePeer, CancelRemovesOnlyAnEmptyTemporaryDirectory) {
    // When false, the cancel removes the empty directory. When true, a file written into it keeps
    // both the directory and the file.
    for (bool leftFile : {false, true}) {
        SCOPED_TRACE(leftFile ? "a file left" : "empty");
        StorageRun run(0);
        ASSERT_TRUE(run.peer);
        for (int k = 0; k < 3; ++k) {
            Send(*run.peer, Guid(k), 4);
            ASSERT_TRUE(fs::is_directory(run.Tmp(Guid(k))));
            EXPECT_TRUE(fs::is_empty(run.Tmp(Guid(k))));
            // The temporary stream writes and closes at the end of this statement, before the
            // cancel is sent.
            if (leftFile) std::ofstream(run.Tmp(Guid(k)) + "/left.mp4") << "video";
            Send(*run.peer, Guid(k), 3);
            EXPECT_EQ(fs::exists(run.Tmp(Guid(k))), leftFile);
            if (leftFile) {
                EXPECT_TRUE(fs::exists(run.Tmp(Guid(k)) + "/left.mp4"));
            }
        }
        // Cancels post nothing, so there is one answer per reservation.
        ASSERT_EQ(g_posted.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            // Each grant names its own directory as a quoted TmpDir attribute.
            EXPECT_NE(g_posted[k].text.find("TmpDir=\"" + run.Tmp(Guid(k)) + "\""),
                      std::string::npos)
                << g_posted[k].text;
        }
    }
}

}  // namespace
}  // namespace kiv::peers
