#pragma once
// Test helpers shared by the translator, store and engine tests.

#include <tinyxml2.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/rimvault/RimvaultTypes.h"
#include "rimvaultpi/synclayer/Poster.h"
#include "tests/support/TempDir.h"

namespace rimvault::testing {

// The operation id of the translator tests.
inline constexpr char kGuid[] = "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b";

// A disconnect record and a retrieval operation as the state file holds them.
inline DisconnectRecord Record(uint32_t ownerId, uint32_t number, int64_t seconds,
                               uint32_t channel = 0) {
    return DisconnectRecord{ConnectionKey{ownerId, number, 0, channel}, FromSeconds(seconds)};
}

inline SRetrieveOperation Operation(uint32_t ownerId, uint32_t number, const char* guid,
                                    int64_t start, int64_t end, int32_t attempts) {
    SRetrieveOperation operation;
    operation.device = DeviceKey{ownerId, number};
    operation.id = ParseGuid(guid);
    operation.gapStart = FromSeconds(start);
    operation.gapEnd = FromSeconds(end);
    operation.attempts = attempts;
    return operation;
}

// A stored clip of an operation and a staged recording, as the state file holds them.
inline SStoredClip StoredClip(int64_t start, int64_t stop, uint32_t input, std::string name = "") {
    return SStoredClip{FromSeconds(start), FromSeconds(stop), input, std::move(name)};
}

inline SStagedRecording StagedRecording(const char* guid, std::string staged,
                                        std::string recording) {
    return SStagedRecording{ParseGuid(guid), std::move(staged), std::move(recording)};
}

using kivtest::TempDir;

// One document as the translator posted it: its compact text, with its routing flags.
struct PostedDocument {
    std::string text;
    unsigned long flags;
};

inline std::string CompactText(const tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    return printer.CStr();
}

// Collects every posted document in order, as the text the plug-in posts.
struct RecordingPoster {
    std::vector<PostedDocument> documents;

    kivsvr::rimvault::Poster Poster() {
        return [this](const std::string& text, unsigned long flags) {
            documents.push_back(PostedDocument{text, flags});
        };
    }

    // Texts of the log lines ("log_msg" documents), as "<level> <text>".
    std::vector<std::string> Logs() const {
        std::vector<std::string> logs;
        for (const PostedDocument& d : documents) {
            tinyxml2::XMLDocument doc;
            doc.Parse(d.text.c_str());
            const tinyxml2::XMLElement* log = doc.FirstChildElement("log_msg");
            if (log == nullptr) continue;
            logs.push_back(std::string(log->Attribute("level")) + " " +
                           (log->GetText() ? log->GetText() : ""));
        }
        return logs;
    }

    // Every document that is not a log line, in order.
    std::vector<PostedDocument> Requests() const {
        std::vector<PostedDocument> requests;
        for (const PostedDocument& d : documents) {
            if (d.text.find("<log_msg") == std::string::npos) requests.push_back(d);
        }
        return requests;
    }

    void Clear() { documents.clear(); }
};

inline constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

}  // namespace rimvault::testing
