// Reading the names table back into value labels.
#include "host/history/ValueNames.h"

#include <optional>

#include "host/history/HistoryQuery.h"
#include "host/history_db/Sqlite.h"
#include "host/link/ObjectNames.h"

namespace host {

namespace {

// Reads the names table in two stages: rows become per-device sets of instance, name and units,
// and those sets become label text. A set starts from the default instances and stored rows
// overwrite its slots, so a partly stored device still has a label for each value. The last two
// functions work on the finished map without the database, one for columns shared by several
// devices and one for a single device.
ValueLabels InstanceLabels() {
    ValueLabels l;
    for (std::size_t i = 0; i < kValueCount; ++i) l[i] = ValueLabel(InstanceOf(i), "", std::nullopt);
    return l;
}

ValueNameSet InstanceNames() {
    ValueNameSet n;
    for (std::size_t i = 0; i < kValueCount; ++i) n[i].instance = InstanceOf(i);
    return n;
}

}  // namespace

Result<std::map<uint32_t, ValueNameSet>> ReadValueNames(sqlite3* db) {
    using Names = Result<std::map<uint32_t, ValueNameSet>>;
    std::map<uint32_t, ValueNameSet> out;
    const Result<sqlite3_int64> tables =
        QueryInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'names'");
    if (!tables) return Names::Failed(tables.Problem());
    // Preparing the SELECT would fail on a missing table, so its absence is settled here as an
    // empty success.
    if (*tables == 0) return out;
    const Result<Statement> prepared =
        Statement::Prepare(db,
                           "SELECT device, slot, instance, coalesce(nullif(signal_name, ''),"
                           " object_name, ''), units FROM names ORDER BY device, slot");
    if (!prepared) return Names::Failed(prepared.Problem());
    const Statement& q = *prepared;
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        const auto device = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 0));
        const sqlite3_int64 slot = sqlite3_column_int64(q.get(), 1);
        // Checked before the slot is used as an array index. A device with only such rows stays
        // out of the map.
        if (slot < 0 || slot >= static_cast<sqlite3_int64>(kValueCount)) continue;  // not ours to show
        ValueName v;
        v.instance = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 2));
        // With its length: a name may hold a NUL.
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 3));
        if (name != nullptr) v.name.assign(name, static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 3)));
        // NULL units leave the optional empty, which keeps them distinct from a stored 0.
        if (sqlite3_column_type(q.get(), 4) == SQLITE_INTEGER) {
            v.units = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 4));
        }
        auto it = out.find(device);
        // Seeded once, at the device's first usable row: with only slot 2 stored, the other slots
        // keep their default instance and an empty name.
        if (it == out.end()) it = out.emplace(device, InstanceNames()).first;
        it->second[static_cast<std::size_t>(slot)] = std::move(v);
    }
    // The loop ends on an error as well as on the last row. The final code tells them apart, so a
    // partly read map is not returned as complete.
    const Result<Done> ended = StepsEnded(db, rc);
    if (!ended) return Names::Failed(ended.Problem());
    return out;
}

Result<std::map<uint32_t, ValueLabels>> ReadValueLabels(sqlite3* db) {
    const Result<std::map<uint32_t, ValueNameSet>> read = ReadValueNames(db);
    if (!read) return Result<std::map<uint32_t, ValueLabels>>::Failed(read.Problem());
    std::map<uint32_t, ValueLabels> out;
    for (const auto& [device, names] : *read) {
        ValueLabels& l = out[device];
        for (std::size_t i = 0; i < kValueCount; ++i)
            l[i] = ValueLabel(names[i].instance, names[i].name, names[i].units);
    }
    return out;
}

std::vector<std::string> SharedLabels(const std::map<uint32_t, ValueLabels>& labels,
                                      const std::vector<uint32_t>& devices) {
    // Points into `labels`, so no label set is copied.
    std::vector<const ValueLabels*> known;
    for (uint32_t d : devices) {
        const auto it = labels.find(d);
        if (it != labels.end()) known.push_back(&it->second);
    }
    if (known.empty()) return {};
    std::vector<std::string> shared;
    for (std::size_t i = 0; i < kValueCount; ++i) {
        // A device without stored names would be mislabelled by another's.
        bool same = known.size() == devices.size();
        // If two devices agree on slot 0 but not on slot 1, the headers are the common label, then
        // "value1". If only one of the two is known, each slot falls back to its number.
        for (const ValueLabels* l : known) same = same && (*l)[i] == (*known.front())[i];
        shared.push_back(same ? (*known.front())[i] : "value" + std::to_string(i));
    }
    return shared;
}

ValueLabels LabelsOf(const std::map<uint32_t, ValueLabels>& labels, uint32_t device) {
    const auto it = labels.find(device);
    return it != labels.end() ? it->second : InstanceLabels();
}

}  // namespace host
