/*
 * A gtest fixture that runs a CRimvault engine on a CKivServerImpl, feeding it Kivrec XML
 * documents through Send, and persisting through a CXmlStore whose file sits in a temporary
 * directory. The helper methods compose the documents a device would send: capability, channel
 * connects and disconnects, storage answers, reservations, fetched clips, successes and failures.
 * The poster records every document the server posts, and Summary and Posted reduce those
 * documents to comparable one-line strings. Both the store and the server read the shared wall
 * clock `now`, while the engine reads `steady`, which moves forward by `step` on each read. Start
 * must come before any helper that touches `engine`.
 */
#pragma once
// The engine driven through the translator with documents, as the plug-in's worker drives it:
// a recording poster, a real state file in a temporary directory and a fixed clock.
#include "rimvaultpi/rimvault/Rimvault.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/KivServerImpl.h"
#include "rimvaultpi/kivserverimpl/TestSupport.h"
#include "rimvaultpi/kivserverimpl/XmlStore.h"
#include "tests/support/Files.h"

namespace rimvault {
namespace enginetest {

namespace fs = boost::filesystem;
using testing::PostedDocument;
using testing::RecordingPoster;
using testing::TempDir;

// 2016-03-01T10:00:00Z
constexpr int64_t T = 1456826400;
constexpr uint32_t kOwner = 2097152;

inline std::string S(int64_t value) { return std::to_string(value); }

using kivtest::ReadText;

// One line per posted document: "log <level> <text>", "status <id> <owner> <number> <start>
// <stop>", "retrieve ... <TmpFileDir>", "reserve <id> <GB>", "cancel <id>", "rimvault <status>
// <time>".
inline std::string Summary(const PostedDocument& posted) {
    tinyxml2::XMLDocument doc;
    doc.Parse(posted.text.c_str());
    // A log document is recognised first and yields "log <level> <text>"; every other document is
    // read as a Kivrec root.
    if (const tinyxml2::XMLElement* log = doc.FirstChildElement("log_msg")) {
        return std::string("log ") + log->Attribute("level") + " " + log->GetText();
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("Kivrec");
    if (const tinyxml2::XMLElement* devices = root->FirstChildElement("Devices")) {
        const tinyxml2::XMLElement* device = devices->FirstChildElement("Device");
        const tinyxml2::XMLElement* storage = device->FirstChildElement("Storage");
        // With a value argument, tinyxml2's Attribute returns non-null only when the attribute
        // equals that value. So Command="1" gives a status line, and any other or absent Command
        // gives a retrieve line.
        std::string line =
            std::string(storage->Attribute("Command", "1") ? "status " : "retrieve ") +
            storage->Attribute("GUID") + " " + devices->Attribute("ID") + " " +
            device->Attribute("Number") + " " + storage->Attribute("Start") + " " +
            storage->Attribute("Stop");
        // Only retrieve requests carry TmpFileDir, so only those lines end with a directory.
        if (const char* tmp = storage->Attribute("TmpFileDir")) line += std::string(" ") + tmp;
        return line;
    }
    if (const tinyxml2::XMLElement* storage = root->FirstChildElement("Storage")) {
        const tinyxml2::XMLElement* reservation = storage->FirstChildElement("Reservation");
        // Command "4" is a reservation request carrying ReserveGB; any other reservation document
        // is summarised as a cancel.
        if (reservation->Attribute("Command", "4")) {
            return std::string("reserve ") + reservation->Attribute("GUID") + " " +
                   reservation->Attribute("ReserveGB");
        }
        return std::string("cancel ") + reservation->Attribute("GUID");
    }
    // Whatever has neither Devices nor Storage is taken to be a Rimvault status report.
    const tinyxml2::XMLElement* rimvault = root->FirstChildElement("Rimvault");
    return std::string("rimvault ") + rimvault->Attribute("Status") + " " +
           rimvault->Attribute("Time");
}

class RimvaultEngine : public ::testing::Test {
  protected:
    // The store's path uses `dir`, which is declared and so built before it. Both lambdas capture
    // `this`, so a test that assigns `now` later moves both clocks.
    RimvaultEngine()
        : store(dir / rimvaultStateFilename, [this] { return now; }),
          server(poster.Poster(), [this] { return now; }) {
        // This converter stands in for the real one: it records each message and answers with
        // conversionResult.
        server.SetConverter([this](const kivsvr::rimvault::Message& message) {
            conversions.push_back(message);
            // On a failure the MP4 survives only when conversionKeepsSource is set.
            if (conversionResult != 0 && !conversionKeepsSource) fs::remove(message.source_path);
            CKivServerImpl::ConversionResult result(conversionResult);
            if (stageRecordings && conversionResult == 0) {
                // As the real converter does: media and index in the staging directory, a final
                // name below the output directory, and the MP4 deleted.
                const std::string name = "rec" + S(static_cast<int64_t>(conversions.size()));
                fs::create_directories(message.staging_directory);
                result.staged = message.staging_directory + "/" + name + ".ps";
                std::ofstream(result.staged) << "media of " << message.source_path;
                // The index file is the media name plus "i", for example rec1.psi.
                std::ofstream(result.staged + "i") << "index of " << message.source_path;
                result.recording = message.output_root + "/" + name + ".ps";
                fs::remove(message.source_path);
            }
            return result;
        });
        server.SetSystemLog([this](const std::string& text) { systemLog.push_back(text); });
    }

    void Start() {
        // Each read adds `step` and then returns. With the default hour, consecutive reads are an
        // hour apart; with a zero step the clock stands still until a test adds to `steady`
        // itself.
        engine = std::make_unique<CRimvault>(server, store, [this] { return steady += step; });
        // The sink is the raw pointer held by the unique_ptr, so it stays valid only until Stop
        // resets it.
        server.RegisterEventSink(engine.get());
    }

    void Stop() {
        // The sink is unregistered before the engine is destroyed, so the server never keeps a
        // pointer to a destroyed engine.
        server.RegisterEventSink(nullptr);
        engine.reset();
    }

    void Send(const std::string& document) {
        server.ParseEvent(document.data(), static_cast<int32_t>(document.size()));
    }

    // `attributes` is pasted straight into the Device start tag, so it must begin with a space.
    // Every document is sent under owner kOwner.
    static std::string Device(uint32_t number, const std::string& content,
                              const std::string& attributes = "") {
        return "<Kivrec><Devices ID=\"" + S(kOwner) + "\"><Device Number=\"" + S(number) + "\"" +
               attributes + ">" + content + "</Device></Devices></Kivrec>";
    }

    void Capable(uint32_t number) { Send(Device(number, "", " RimvaultSupported=\"1\"")); }

    // `time` is pasted into the tag as it stands and so must carry its own leading space.
    // Connected is 1 for a connect and 2 for a disconnect.
    void Channel(uint32_t number, int connected, const std::string& time, uint32_t channel = 1) {
        Send(Device(number, "<Codec><Encoder Number=\"0\"><Channel Connected=\"" + S(connected) +
                                "\" Number=\"" + S(channel) + "\"" + time +
                                "/></Encoder></Codec>"));
    }
    void Connect(uint32_t number, int64_t time, uint32_t channel = 1) {
        Channel(number, 1, " Time=\"" + S(time) + "\"", channel);
    }
    void Disconnect(uint32_t number, int64_t time, uint32_t channel = 1) {
        Channel(number, 2, " Time=\"" + S(time) + "\"", channel);
    }

    // The answer has one input with two recordings. A positive totalSize marks that input as
    // holding recordings.
    void StatusAnswer(uint32_t number, const std::string& id, int totalSize) {
        Send(Device(number, "<Storage GUID=\"" + id +
                                "\"><Input><Context Number=\"0\" Recordings=\"2\" TotalSize=\"" +
                                S(totalSize) +
                                "\" OldestStart=\"1\" NewestEnd=\"2\"/></Input></Storage>"));
    }
    void Reserved(const std::string& id, const fs::path& temporary, const fs::path& output) {
        Send("<Kivrec><Storage><Reservation GUID=\"" + id + "\" TmpDir=\"" + temporary.string() +
             "\" OutDir=\"" + output.string() + "\"/></Storage></Kivrec>");
    }
    // The clip always spans [T, T + 60] and has no input number.
    void Downloaded(uint32_t number, const std::string& id, const fs::path& file) {
        Send(Device(number, "<Input><Context><Storage GUID=\"" + id +
                                "\" RetrievalStatus=\"3\" FileName=\"" + file.string() +
                                "\" Start=\"" + S(T) + "\" Stop=\"" + S(T + 60) +
                                "\" Type=\"1\"/></Context></Input>"));
    }
    // A fetched clip [start, stop] of input 1 in `temporary`, written there first.
    fs::path Clip(uint32_t number, const std::string& id, const fs::path& temporary,
                  int64_t start, int64_t stop) {
        // The file name comes from the start time, for example clip1456826460.mp4 for T + 60, so a
        // repeated start rewrites the same file. The file is written before Send so that the
        // engine finds it.
        const fs::path file = temporary / ("clip" + S(start) + ".mp4");
        fs::create_directories(temporary);
        std::ofstream(file.string()) << "mp4 " << start;
        Send(Device(number, "<Input><Context><Storage GUID=\"" + id +
                                "\" RetrievalStatus=\"3\" FileName=\"" + file.string() +
                                "\" Start=\"" + S(start) + "\" Stop=\"" + S(stop) +
                                "\" InputNumber=\"1\" InputName=\"Door\"/></Context></Input>"));
        return file;
    }
    void Succeeded(uint32_t number, const std::string& id) {
        // RetrievalStatus 3 reports a finished retrieval.
        Send(Device(number, "<Storage GUID=\"" + id + "\" RetrievalStatus=\"3\"/>"));
    }
    void Failed(uint32_t number, const std::string& id, const std::string& clip) {
        // RetrievalStatus 4 with ErrorCode -7 reports a failure; `clip` adds further attributes
        // and must begin with a space.
        Send(Device(number, "<Storage GUID=\"" + id + "\" RetrievalStatus=\"4\" ErrorCode=\"-7\"" +
                                clip + "/>"));
    }

    // A capable device with a closed gap [T - 10, T + 1800] and so one operation; returns its
    // identifier.
    std::string GapClosed(uint32_t number, int64_t shift = 0) {
        // The tests show that a disconnect reported at T opens the gap at T - 10.
        Capable(number);
        Disconnect(number, T + shift);
        Connect(number, T + 1800 + shift);
        // This assumes that closing the gap appended exactly one operation to the end of the list.
        return OperationId(engine->Operations().size() - 1);
    }

    // at() throws when no operation has that index.
    std::string OperationId(size_t index) const {
        return UuidText(engine->Operations().at(index).id);
    }

    // The summaries of the documents posted since the last call.
    std::vector<std::string> Posted(bool withLogs = false) {
        std::vector<std::string> lines;
        for (const PostedDocument& posted : poster.documents) {
            const std::string line = Summary(posted);
            // Log lines are dropped unless asked for. Clearing the poster afterwards means the
            // next call sees only newer documents.
            if (withLogs || line.compare(0, 4, "log ") != 0) lines.push_back(line);
        }
        poster.Clear();
        return lines;
    }

    std::string Status(const std::string& id, uint32_t number, int64_t start, int64_t stop) {
        // This builds the line in the same format Summary gives a status request, for comparison.
        return "status " + id + " " + S(kOwner) + " " + S(number) + " " + S(start) + " " + S(stop);
    }

    SRimvaultState Stored() {
        // A separate reader parses the file fresh, so the result shows what is on disk, not the
        // engine's memory.
        CXmlStore reader(store.Path());
        SRimvaultState state;
        reader.ReadRimvaultState(state);
        return state;
    }
    std::vector<DisconnectRecord> StoredRecords() { return Stored().disconnectRecords; }
    std::vector<SRetrieveOperation> StoredOperations() { return Stored().operations; }
    void Save(std::vector<DisconnectRecord> records, std::vector<SRetrieveOperation> operations) {
        SRimvaultState state;
        state.disconnectRecords = std::move(records);
        state.operations = std::move(operations);
        // This writes through the fixture's store, as the engine would, before Start loads it.
        store.WriteRimvaultState(state);
    }

    TempDir dir;
    // T + 3600, one hour after T.
    TimePoint now = FromSeconds(T + 3600);
    // The engine's clock for spacing state writes; by default far enough apart that every
    // change is written at once.
    std::chrono::steady_clock::time_point steady;
    // Added to `steady` on every read the engine makes.
    std::chrono::steady_clock::duration step = std::chrono::hours(1);
    RecordingPoster poster;
    CXmlStore store;
    CKivServerImpl server;
    std::vector<kivsvr::rimvault::Message> conversions;
    // What the stand-in converter answers: 0 stored, otherwise the converter's failure.
    int conversionResult = 0;
    bool conversionKeepsSource = true;  // after a failure, as for an output that failed
    bool stageRecordings = false;       // a successful conversion stages a recording
    std::vector<std::string> systemLog;
    // Null until Start and again after Stop.
    std::unique_ptr<CRimvault> engine;
};

}  // namespace enginetest
}  // namespace rimvault
