/*
 * Turns a scenario XML file into a Scenario value. LoadScenario checks the root, derives the
 * file's directory and hands each Device element to ReadCamera and each Timeline child to
 * ReadStep, stopping at the first invalid entry with its reason in `error`. Relative paths are
 * resolved against that directory by Join. Clips and steps are stable-sorted after reading, so
 * entries with equal keys keep their file order. `out` is assigned only after the whole file was
 * read, so a failure leaves the caller's Scenario as it was.
 */
#include "peers/Scenario.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kiv::peers {
namespace {

using tinyxml2::XMLElement;

// Absolute paths are returned unchanged; an empty directory leaves relative paths relative to the
// working directory. For example, dir "/s" and "edge" give "/s/edge".
std::string Join(const std::string& dir, const char* path) {
    if (path[0] == '/' || dir.empty()) return path;
    return dir + "/" + path;
}

bool ReadCamera(const XMLElement& e, const std::string& dir, Camera& camera, std::string& error) {
    // A missing, non-numeric or zero Number is rejected alike.
    if (e.QueryUnsignedAttribute("Number", &camera.number) != tinyxml2::XML_SUCCESS ||
        camera.number == 0) {
        error = "Device without a positive Number";
        return false;
    }
    // This overload returns non-null only when the value equals "1" exactly, so "true" leaves the
    // camera not capable.
    camera.capable = e.Attribute("RimvaultSupported", "1") != nullptr;
    // An absent or non-integer Answers falls back to 1; any nonzero integer counts as answering.
    camera.answers = e.IntAttribute("Answers", 1) != 0;
    if (const char* name = e.Attribute("InputName")) camera.inputName = name;
    camera.fetchMs = e.IntAttribute("FetchMs", 0);
    if (camera.fetchMs < 0) {
        error = "FetchMs must not be negative";
        return false;
    }
    const char* edge = e.Attribute("EdgeStorage");
    // Clip files are joined to this folder, so EdgeStorage "edge" and File "a.mp4" give
    // <dir>/edge/a.mp4, while an absolute File stays as written.
    std::string edgeDir = edge != nullptr ? Join(dir, edge) : dir;
    for (const XMLElement* c = e.FirstChildElement("Clip"); c; c = c->NextSiblingElement("Clip")) {
        Clip clip;
        const char* file = c->Attribute("File");
        // Start equal to Stop is accepted: only a Stop before Start fails.
        if (file == nullptr ||
            c->QueryIntAttribute("Start", &clip.start) != tinyxml2::XML_SUCCESS ||
            c->QueryIntAttribute("Stop", &clip.stop) != tinyxml2::XML_SUCCESS ||
            clip.stop < clip.start) {
            error = "Clip needs File, Start and Stop (Stop not before Start)";
            return false;
        }
        clip.file = Join(edgeDir, file);
        camera.clips.push_back(clip);
    }
    std::stable_sort(camera.clips.begin(), camera.clips.end(),
                     [](const Clip& a, const Clip& b) { return a.start < b.start; });
    // Only the first Failure element is read.
    if (const XMLElement* f = e.FirstChildElement("Failure")) {
        Failure failure;
        const char* clip = f->Attribute("Clip");
        if (clip == nullptr) {
            error = "Failure without Clip";
            return false;
        }
        // The name is kept as written, not joined to the edge folder as clip.file is.
        failure.clip = clip;
        failure.errorCode = f->IntAttribute("ErrorCode", 1);
        failure.count = f->IntAttribute("Count", 1);
        camera.failure = failure;
    }
    return true;
}

bool ReadStep(const XMLElement& e, Step& step, std::string& error) {
    if (std::strcmp(e.Name(), "Connected") == 0) {
        step.kind = Step::kConnected;
    } else if (std::strcmp(e.Name(), "Disconnected") == 0) {
        step.kind = Step::kDisconnected;
    } else if (std::strcmp(e.Name(), "Deleted") == 0) {
        step.kind = Step::kDeleted;
    } else {
        error = std::string("unknown timeline step ") + e.Name();
        return false;
    }
    // At, Device and Channel default to 0 when absent and are not range-checked.
    step.atMs = e.IntAttribute("At", 0);
    step.device = e.UnsignedAttribute("Device", 0);
    step.channel = e.UnsignedAttribute("Channel", 0);
    // Deleted keeps a Time of 0.
    if (step.kind != Step::kDeleted &&
        e.QueryIntAttribute("Time", &step.time) != tinyxml2::XML_SUCCESS) {
        error = "Connected and Disconnected need a Time";
        return false;
    }
    return true;
}

}  // namespace

bool LoadScenario(const std::string& path, Scenario& out, std::string& error) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        error = "cannot read scenario " + path;
        return false;
    }
    // A document whose first element is not named Scenario is rejected here.
    const XMLElement* root = doc.FirstChildElement("Scenario");
    if (root == nullptr) {
        error = "no Scenario element in " + path;
        return false;
    }
    // For example, "/a/b/s.xml" gives "/a/b", and "s.xml" gives an empty directory.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);

    Scenario scenario;
    if (const XMLElement* dp = root->FirstChildElement("DevicePeer")) {
        // An absent ID keeps the default owner 0x00200000.
        scenario.deviceOwner = dp->UnsignedAttribute("ID", scenario.deviceOwner);
        for (const XMLElement* e = dp->FirstChildElement("Device"); e;
             e = e->NextSiblingElement("Device")) {
            Camera camera;
            if (!ReadCamera(*e, dir, camera, error)) return false;
            scenario.cameras.push_back(std::move(camera));
        }
        if (const XMLElement* t = dp->FirstChildElement("Timeline")) {
            // Every child element is taken as a step, so an unknown element name fails the whole
            // load.
            for (const XMLElement* e = t->FirstChildElement(); e; e = e->NextSiblingElement()) {
                Step step;
                if (!ReadStep(*e, step, error)) return false;
                scenario.timeline.push_back(step);
            }
        }
        std::stable_sort(scenario.timeline.begin(), scenario.timeline.end(),
                         [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
    }
    if (const XMLElement* sp = root->FirstChildElement("StoragePeer")) {
        if (const char* r = sp->Attribute("Root")) scenario.storageRoot = Join(dir, r);
        // An absent Refuse returns XML_NO_ATTRIBUTE and leaves the count at 0, which is accepted;
        // only non-integer text such as "many" or a negative count fails.
        if (sp->QueryIntAttribute("Refuse", &scenario.storageRefusals) ==
                tinyxml2::XML_WRONG_ATTRIBUTE_TYPE ||
            scenario.storageRefusals < 0) {
            error = "StoragePeer Refuse needs a count of 0 or more";
            return false;
        }
    }
    out = std::move(scenario);
    return true;
}

std::vector<const Clip*> ClipsInGap(const Camera& camera, int32_t from, int32_t to) {
    std::vector<const Clip*> clips;
    for (const Clip& clip : camera.clips) {
        // Both comparisons are strict, so a clip touching the range only at an endpoint is left
        // out: a clip stopping at 160 is not taken for from 160. The pointers refer into
        // camera.clips and follow its order.
        if (clip.start < to && clip.stop > from) clips.push_back(&clip);
    }
    return clips;
}

}  // namespace kiv::peers
