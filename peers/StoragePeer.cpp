// A substitute storage plug-in (identifier 327680): answers disk-space
// reservations (Command "4") with a temporary and an output directory under
// its root, repeating the request's "GUID", and tracks cancels (Command "3"),
// which need no answer. A real storage plug-in would also check free space;
// this one refuses as many first requests as the scenario's "Refuse" says,
// with the same answer carrying "Refused"="1" and a "Reason" instead of the
// directories.

#include <tinyxml2.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "peers/PeerKit.h"
#include "peers/Scenario.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

constexpr int kCommandCancel = 3;
constexpr int kCommandReserve = 4;
constexpr char kRefusalReason[] = "not enough disk space";

class StoragePeer : public Peer {
  public:
    StoragePeer(std::string root, int refusals) : root_(std::move(root)), refusals_(refusals) {}

    void Describe(_LoadParmsOut& out) const override {
        out.dwPluginID = KIV_ID_STORAGE;
        // Reservation requests are XML documents routed with flag 4.
        out.dwRouteMask[2] = 0x03000010;
        out.bEventSink = 1;
    }

    void OnDocument(const XMLElement& root, uint32_t) override {
        if (std::strcmp(root.Name(), "Kivrec") != 0) return;
        const XMLElement* storage = root.FirstChildElement("Storage");
        if (storage == nullptr || storage->UnsignedAttribute("ID", 0) != KIV_ID_STORAGE) return;
        const XMLElement* reservation = storage->FirstChildElement("Reservation");
        const char* guid = reservation ? reservation->Attribute("GUID") : nullptr;
        if (guid == nullptr) return;
        int command = reservation->IntAttribute("Command", 0);
        if (command == kCommandReserve) {
            Reserve(guid, reservation->UnsignedAttribute("ReserveGB", 0));
        } else if (command == kCommandCancel) {
            Cancel(guid);
        }
    }

  private:
    void Reserve(const std::string& guid, unsigned gigabytes) {
        if (refusals_ > 0) {
            --refusals_;
            XMLDocument doc;
            XMLElement* answer = NewAnswer(doc, guid);
            answer->SetAttribute("Refused", 1);
            answer->SetAttribute("Reason", kRefusalReason);
            Post(doc);
            Journal("storage refuse guid=" + guid + " gb=" + std::to_string(gigabytes));
            return;
        }
        // The output directory ends with "/": recordings are filed directly below it.
        std::string tmp = root_ + "/tmp/" + guid;
        std::string out = root_ + "/recordings/";
        std::error_code ec;
        if (!fs::exists(tmp, ec)) TakeSpare(tmp);
        fs::create_directories(tmp, ec);
        fs::create_directories(out, ec);
        reserved_[guid] = gigabytes;

        XMLDocument doc;
        XMLElement* answer = NewAnswer(doc, guid);
        answer->SetAttribute("TmpDir", tmp.c_str());
        answer->SetAttribute("OutDir", out.c_str());
        Post(doc);
        Journal("storage reserve guid=" + guid + " gb=" + std::to_string(gigabytes) +
                " tmp=" + tmp + " out=" + out);
    }

    // Starts the answer to a reservation request: Kivrec/Storage/Reservation
    // with the request's GUID.
    static XMLElement* NewAnswer(XMLDocument& doc, const std::string& guid) {
        doc.InsertEndChild(doc.NewDeclaration());
        XMLElement* answer = doc.InsertEndChild(doc.NewElement("Kivrec"))
                                 ->InsertEndChild(doc.NewElement("Storage"))
                                 ->InsertEndChild(doc.NewElement("Reservation"))
                                 ->ToElement();
        answer->SetAttribute("GUID", guid.c_str());
        return answer;
    }

    // Answers reach every other plug-in as IOCTL code 2.
    static void Post(const XMLDocument& doc) {
        PostDocument(KIV_ID_STORAGE, doc, KIV_FLAG_BROADCAST);
    }

    void Cancel(const std::string& guid) {
        bool known = reserved_.erase(guid) > 0;
        // The temporary directory goes when nothing was left in it.
        std::string tmp = root_ + "/tmp/" + guid;
        std::error_code ec;
        if (fs::is_empty(tmp, ec) && !ec && !KeepSpare(tmp)) fs::remove(tmp, ec);
        Journal("storage cancel guid=" + guid + (known ? "" : " unknown") +
                " active=" + std::to_string(reserved_.size()));
    }

    // An emptied temporary directory is kept under a spare name and renamed for
    // the next reservation instead of being removed and made again: on a file
    // system without a journal, every inode freed slows down the file creations
    // of the next seconds, and the retrieval plug-in creates a recording per clip.
    std::string SpareName(int index) const {
        return root_ + "/tmp/.spare-" + std::to_string(index);
    }

    bool KeepSpare(const std::string& dir) {
        std::error_code ec;
        fs::rename(dir, SpareName(spares_), ec);
        if (ec) return false;
        ++spares_;
        return true;
    }

    void TakeSpare(const std::string& dir) {
        while (spares_ > 0) {
            std::error_code ec;
            fs::rename(SpareName(--spares_), dir, ec);
            if (!ec) return;
        }
    }

    std::string root_;
    int refusals_;                              // requests still to refuse
    int spares_ = 0;                            // spare temporary directories .spare-0 ...
    std::map<std::string, unsigned> reserved_;  // active reservations by GUID
};

}  // namespace

std::unique_ptr<Peer> CreatePeer() {
    Scenario scenario;
    std::string error;
    if (!LoadScenario(ScenarioPath(), scenario, error)) {
        Journal("storage not-loaded " + error);
        return nullptr;
    }
    std::string root = scenario.storageRoot.empty() ? "storage" : scenario.storageRoot;
    std::error_code ec;
    root = std::filesystem::weakly_canonical(std::filesystem::absolute(root), ec).string();
    if (!root.empty() && root.back() == '/') root.pop_back();
    return std::make_unique<StoragePeer>(root, scenario.storageRefusals);
}

}  // namespace kiv::peers
