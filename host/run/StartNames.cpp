// Reading the names at start: many devices side by side, none past one request's longest wait.
#include "host/run/StartNames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/property_tree/ini_parser.hpp>

#include "SettingsRules.h"
#include "framework/standin/LinkSettings.h"
#include "host/link/DeviceIdentity.h"
#include "host/link/ObjectNames.h"
#include "host/process/HostMessage.h"
#include "host/record/Record.h"
#include "text/DeviceText.h"

namespace host {

namespace {

// Collects the names of each device's values in two stages. First a pool of reader threads takes
// devices from a shared counter and asks them over their links, while the calling thread waits for
// completion, the deadline or a stop, then interrupts the links and joins the readers. After that
// the calling thread alone merges the replies with the names from the settings files. A reader
// writes only to the result slots of the device it took, so those need no lock; the mutex guards
// the count of finished devices.
constexpr std::size_t kMostReaders = 64;
// However long a device's link may wait, the start is held up no longer than this.
constexpr std::chrono::milliseconds kLongestWait{10000};
constexpr std::chrono::milliseconds kGrace{200};

// The slot a key of the AI section names, or kValueCount for none.
std::size_t SlotOfKey(const std::string& key) {
    // The match is exact: "value3" gives slot 3, as does the decimal text of InstanceOf(3), but
    // "value03" gives none.
    for (std::size_t i = 0; i < kValueCount; ++i) {
        if (key == "value" + std::to_string(i) || key == std::to_string(InstanceOf(i))) return i;
    }
    return kValueCount;
}

std::vector<std::pair<std::size_t, std::string>> SettingsFileNames(const DeviceConfig& d, const std::string& model) {
    if (model.empty() || settings_rules::SettingsMode(d.settings).mode != 1) return {};
    const std::string path = settings_rules::FindSettingsFile(std::to_string(d.id), model);
    if (path.empty() || settings_rules::IsYaml(path)) return {};
    return IniSignalNames(path);
}

bool HasAddress(const DeviceConfig& d) {
    const Json::Value& ip = d.settings["ip"];
    // A missing, null or empty-string address means the device is not asked; its settings file may
    // still give names.
    return !ip.isNull() && !(ip.isString() && ip.asString().empty());
}

std::string Millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// The device at the link: the one `expected` names, or the problem in `out`. True when the names
// may be read.
bool CheckIdentity(bacnet::ReadPropertyClient& client, const bacnet::ClientConfig& link, uint32_t expected,
                   DeviceNames& out) {
    const DeviceIdentity id = ReadDeviceIdentity(client);
    if (id.instance) {
        out.identityProblem = IdentityProblem(expected, *id.instance, link, "deviceInstance");
        return out.identityProblem.empty();
    }
    if (client.Last().interrupted) {
        out.note = "interrupted";
        return false;
    }
    out.identityProblem = "device instance " + std::to_string(expected) + " (deviceInstance) not checked at " +
                          LinkPlace(link) + ": object-identifier of the Device object: " + id.cause;
    return id.answered;
}

// The nine inputs of one device, on a client of its own, in one request where the device takes
// it; `note` says what did not come.
void AskDevice(const bacnet::ClientConfig& link, std::optional<uint32_t> expected, bool names, DeviceNames& out,
               std::vector<ObjectNames>& read) {
    const bool ipv6 = link.address.find(':') != std::string::npos;
    bacnet::ReadPropertyClient client(link);
    if (expected && !CheckIdentity(client, link, *expected, out)) return;
    if (!names) return;
    std::vector<uint32_t> instances;
    for (std::size_t i = 0; i < kValueCount; ++i) instances.push_back(InstanceOf(i));
    std::string how;
    std::vector<ObjectNames> got = ReadInputNames(client, instances, ipv6, how);
    if (got.size() < kValueCount || !got.back().answered) {
        out.note = client.Last().interrupted || got.empty() ? "interrupted" : SilentCause(got.back());
        read.clear();
        return;
    }
    std::size_t unnamed = 0;
    std::string firstCause;
    for (const ObjectNames& n : got) {
        if (!n.name && unnamed++ == 0) {
            // The cause names its property, or is said of it.
            const bool named = n.nameCause.rfind("object-name ", 0) == 0;
            firstCause = "analog-input " + std::to_string(n.instance) + ": " + (named ? "" : "object-name: ") +
                         (n.nameCause.empty() ? std::string("no text") : n.nameCause);
        }
    }
    // Into the room the caller made, not into this reader's heap, where it would stay scattered
    // among what the exchange freed.
    std::move(got.begin(), got.end(), std::back_inserter(read));
    out.answered = true;
    if (unnamed > 0) out.note = std::to_string(unnamed) + " of the nine have no object-name (" + firstCause + ")";
}

}  // namespace

std::vector<std::pair<std::size_t, std::string>> IniSignalNames(const std::string& path) {
    std::vector<std::pair<std::size_t, std::string>> names;
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_ini(path, tree);
    } catch (const std::exception&) {
        return names;
    }
    const boost::property_tree::ptree* ai = settings_rules::IniSection(tree, "AI");
    if (ai == nullptr) return names;
    bool keyed = false;
    // Decided over the whole section before any name is taken: one recognised key makes the file
    // keyed, and entries with other keys are then skipped, not counted by position.
    for (const auto& entry : *ai) keyed = keyed || SlotOfKey(entry.first) < kValueCount;
    std::size_t next = 0;
    for (const auto& entry : *ai) {
        // By position, an entry uses up its slot even when its name is empty: if the second of
        // three has none, the names go to slots 0 and 2.
        const std::size_t slot = keyed ? SlotOfKey(entry.first) : next++;
        const std::string name = settings_rules::SplitAtComma(entry.second.data()).second;
        if (slot < kValueCount && !name.empty()) names.emplace_back(slot, name);
    }
    return names;
}

std::vector<DeviceNames> ReadStartNames(const std::vector<DeviceConfig>& devices, const std::string& model,
                                        bool askDevices, StopLatch& latch) {
    const std::size_t n = devices.size();
    std::vector<DeviceNames> out(n);
    std::vector<std::vector<ObjectNames>> read(n);
    std::vector<bacnet::ClientConfig> links(n);
    std::vector<std::optional<uint32_t>> identities(n);
    std::vector<std::size_t> asked;
    std::chrono::milliseconds longest{0};
    bacnet::LinkInterrupt interrupt;
    for (std::size_t k = 0; k < n; ++k) {
        out[k].id = devices[k].id;
        if (!HasAddress(devices[k])) continue;
        LinkSettings link = ParseLinkSettings(devices[k].settings);
        if (!link.problems.empty()) continue;  // said already, by the device's own lines
        if (!askDevices && !link.deviceInstance) continue;
        identities[k] = link.deviceInstance;
        links[k] = std::move(link.config);
        // Unicast, like the rounds: the device's own client registers with the BBMD, once.
        links[k].bbmd.reset();
        links[k].interrupt = &interrupt;
        longest = std::max(longest, std::chrono::milliseconds(static_cast<long long>(links[k].apduTimeoutMs) *
                                                              (links[k].apduRetries + 1)));
        asked.push_back(k);
        read[k].reserve(kValueCount);
    }

    longest = std::min(longest, kLongestWait);
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t done = 0;
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < asked.size(); i = next.fetch_add(1)) {
            const std::size_t k = asked[i];
            try {
                AskDevice(links[k], identities[k], askDevices, out[k], read[k]);
            } catch (const std::exception& e) {
                out[k].note = e.what();
                read[k].clear();
            }
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
            cv.notify_all();
        }
    };
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < std::min(asked.size(), kMostReaders); ++t) {
        try {
            readers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (readers.empty()) {
        work();  // no thread to be had: one after the other, here
    } else {
        // The readers end at the deadline or at a stop, whichever comes first.
        // A little past the longest wait, so that its own timeout, not the deadline, ends it.
        const auto deadline = std::chrono::steady_clock::now() + longest + kGrace;
        std::string stopped;
        std::unique_lock<std::mutex> lock(mutex);
        while (done < asked.size()) {
            const auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            if (cv.wait_until(lock, wake, [&] { return done == asked.size(); })) break;
            lock.unlock();
            stopped = latch.WaitUntil(std::chrono::steady_clock::now());
            lock.lock();
            if (!stopped.empty() || std::chrono::steady_clock::now() >= deadline) break;
        }
        lock.unlock();
        interrupt.Interrupt();
        for (std::thread& t : readers) t.join();
        const std::string cut = !stopped.empty() ? "the run is stopping (" + stopped + ")"
                                                 : "not read within " + Millis(longest) + " of the start";
        for (std::size_t k : asked) {
            if (out[k].note == "interrupted") out[k].note = cut;
        }
    }

    for (std::size_t k = 0; k < n; ++k) {
        std::vector<StoredName>& names = out[k].names;
        for (const ObjectNames& o : read[k]) {
            StoredName s;
            s.slot = names.size();
            s.instance = o.instance;
            s.objectName = o.name;
            s.units = o.units;
            names.push_back(std::move(s));
        }
        const auto fileNames = SettingsFileNames(devices[k], model);
        if (names.empty() && !fileNames.empty()) {
            for (std::size_t i = 0; i < kValueCount; ++i) {
                StoredName s;
                s.slot = i;
                s.instance = InstanceOf(i);
                names.push_back(std::move(s));
            }
        }
        for (const auto& f : fileNames) names[f.first].signalName = f.second;
    }
    return out;
}

namespace {

// The text as stored, valid UTF-8, with what was changed or is worth knowing said of `what`
// ("the object-name of analog-input 22220") into `lines`.
void StorableText(std::optional<std::string>& text, const std::string& what, std::vector<std::string>& lines) {
    if (!text) return;
    std::size_t replaced = 0;
    *text = ValidUtf8(*text, &replaced);
    std::string said;
    if (replaced > 0) said = "is not UTF-8: stored with " + std::to_string(replaced) + " byte(s) replaced by U+FFFD";
    if (text->find('\0') != std::string::npos) {
        said += (said.empty() ? "" : ", and ") + std::string("holds a NUL byte: stored whole, shown as \\u0000");
    }
    if (!said.empty()) lines.push_back(what + " " + said);
}

}  // namespace

// The names of each device's values into the history, before any device starts: a device that
// does not give them is one line, never a refused run. Saved in one transaction that waits for
// another process's lock only briefly: the names are not worth holding up the start.
void StoreStartNames(HistoryDb& db, const DeviceProvider& provider, const std::vector<DeviceConfig>& devices,
                     bool askDevices, StopLatch& latch) {
    std::string model;
    if (const Result<DevicePtr> probe = provider.TryCreate()) model = (*probe)->DeviceType();
    const auto readMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<DeviceNames> all = ReadStartNames(devices, model, askDevices, latch);
    for (DeviceNames& d : all) {
        if (!d.identityProblem.empty()) PrintMessage(DeviceLine(d.id, "problem: " + d.identityProblem));
        if (!d.note.empty()) {
            PrintMessage(DeviceLine(d.id, d.answered ? d.note + "; the history shows those by instance"
                                                     : "names not read: " + d.note + "; its history shows instances"));
        }
        std::vector<std::string> lines;
        for (StoredName& n : d.names) {
            const std::string object = "analog-input " + std::to_string(n.instance);
            StorableText(n.objectName, "the object-name of " + object, lines);
            StorableText(n.signalName, "the settings file's signal name of " + object, lines);
        }
        for (const std::string& line : lines) PrintMessage(DeviceLine(d.id, line));
    }
    db.SetBusyWait(std::chrono::milliseconds(200));
    Result<HistoryDb::Saved> saved = db.Begin();
    for (const DeviceNames& d : all) {
        if (IsSaved(saved)) saved = db.SaveNames(d.id, readMs, d.names);
    }
    if (IsSaved(saved)) saved = db.Commit();
    if (!IsSaved(saved)) {
        db.Rollback();
        const std::string words = saved ? HistoryDb::kBusyWords : saved.Problem();
        PrintMessage("names not saved to " + db.Path() + ": " + words + "; the history shows values by instance");
    }
    db.SetBusyWait(kBusyWaitAtOpen);
}

}  // namespace host
