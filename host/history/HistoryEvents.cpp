// Reading the events table back, their lines, and the per-device summary of records and outages.
#include "host/history/HistoryEvents.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "host/history/HistoryQuery.h"
#include "host/history_db/Sqlite.h"
#include "host/process/HostMessage.h"

namespace host {

namespace {

// SQLite returns null for a NULL column, which must not reach std::string, so it becomes "". The
// text is copied because SQLite's pointer does not outlive the next step.
std::string Column(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// The run's settings as its start stored them; null when they do not parse.
Json::Value Detail(const EventRow& e) {
    Json::Value v;
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    const std::string& text = e.event.detail;
    // Text that parses but is no object, such as a bare list, also ends as null. The callers look
    // settings up by name, which JsonCpp allows only on an object or null.
    if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject()) {
        return Json::Value();
    }
    return v;
}

// The configured devices a run's start names; none when it names none readably.
std::vector<uint32_t> ConfiguredDevices(const EventRow& e) {
    std::vector<uint32_t> ids;
    const Json::Value d = Detail(e);
    if (!d.isObject() || !d["devices"].isArray()) return ids;
    for (const Json::Value& id : d["devices"]) {
        // Negative numbers, strings and values above 4294967295 are passed over one by one, so a
        // bad entry does not lose the rest of the list.
        if (id.isUInt()) ids.push_back(id.asUInt());
    }
    return ids;
}

// The count covers all ids while the list stops at kShown: ten ids give "10 devices" and eight
// numbers followed by "and 2 more".
std::string RunStartText(const EventRow& e) {
    const Json::Value d = Detail(e);
    if (d.isNull()) return "run started (its settings unreadable)";
    constexpr std::size_t kShown = 8;  // a thousand ids would be no line to read
    const std::vector<uint32_t> ids = ConfiguredDevices(e);
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
    if (ids.size() > kShown) list += " and " + std::to_string(ids.size() - kShown) + " more";
    std::string text = "run started: config " + d["config"].asString() + ", " + std::to_string(ids.size()) +
                       (ids.size() == 1 ? " device" : " devices") + (ids.empty() ? "" : " (" + list + ")");
    // A missing setting reads as null and fails its type test, so it is left out instead of being
    // shown as 0.
    if (d["period_s"].isInt64()) text += ", period " + std::to_string(d["period_s"].asInt64()) + " s";
    if (d["rounds"].isUInt64()) text += ", --rounds " + std::to_string(d["rounds"].asUInt64());
    if (d["seconds"].isNumeric()) {
        char buf[32];
        // %g writes 30 as "30" and 2.5 as "2.5", where std::to_string would pad both to six
        // decimals.
        std::snprintf(buf, sizeof buf, "%g", d["seconds"].asDouble());
        text += std::string(", --seconds ") + buf;
    }
    return text;
}

}  // namespace

// Both ends belong to the range. Summarise skips events outside it, so a wild time can neither
// open an outage nor become the time at which one ends.
bool PossibleMs(int64_t ms) { return ms >= 0 && ms <= 253402300799999; }

// Devices 3 and 7 give " AND device IN (3, 7)". The leading AND means the clause must follow
// another condition; an empty string means no restriction.
std::string DeviceClause(const HistoryFilter& f) {
    if (f.devices.empty()) return "";
    std::string in;
    for (uint32_t id : f.devices) in += (in.empty() ? "" : ", ") + std::to_string(id);
    return " AND device IN (" + in + ")";
}

Result<std::vector<EventRow>> ReadEvents(sqlite3* db, const HistoryFilter& f) {
    using Events = Result<std::vector<EventRow>>;
    std::vector<EventRow> rows;
    // A database no run of this version has opened yet has no events.
    const Result<sqlite3_int64> tables =
        QueryInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'events'");
    if (!tables) return Events::Failed(tables.Problem());
    if (*tables == 0) return rows;
    // The run's own rows are shown whatever the devices, as the context of theirs.
    const std::string devices = DeviceClause(f);
    // The inner query filters first and then numbers the rows of each device from the newest back,
    // so ?3 keeps the last rows within the chosen time span. Rows with a NULL device form one
    // partition and get a limit of their own. The "1" before the devices gives their leading AND
    // something to follow. The start time is included, the end time is not.
    const std::string sql =
        "SELECT seq, device, received_ms, kind, object, cause, retries, detail FROM ("
        " SELECT *, ROW_NUMBER() OVER (PARTITION BY device ORDER BY seq DESC) AS back FROM events"
        " WHERE (device IS NULL" +
        (devices.empty() ? std::string(" OR 1") : " OR (1" + devices + ")") +
        ") AND (?1 IS NULL OR received_ms >= ?1) AND (?2 IS NULL OR received_ms < ?2))"
        " WHERE ?3 IS NULL OR back <= ?3 ORDER BY seq";
    const Result<Statement> prepared = Statement::Prepare(db, sql.c_str());
    if (!prepared) return Events::Failed(prepared.Problem());
    const Statement& q = *prepared;
    // A parameter left unbound is NULL in SQLite, and each "IS NULL OR" then switches its
    // condition off. A last of 0 therefore means no limit.
    if (f.sinceMs) sqlite3_bind_int64(q.get(), 1, *f.sinceMs);
    if (f.untilMs) sqlite3_bind_int64(q.get(), 2, *f.untilMs);
    if (f.last > 0) sqlite3_bind_int64(q.get(), 3, static_cast<sqlite3_int64>(f.last));
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        EventRow r;
        r.seq = sqlite3_column_int64(q.get(), 0);
        // SQLite reads a NULL device as 0, so only this flag tells a row of the run from one of
        // device 0. The type is asked before the value, since a conversion may change what it
        // reports.
        r.run = sqlite3_column_type(q.get(), 1) == SQLITE_NULL;
        r.event.device = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 1));
        r.event.atMs = sqlite3_column_int64(q.get(), 2);
        r.event.kind = Column(q.get(), 3);
        r.event.object = Column(q.get(), 4);
        r.event.cause = Column(q.get(), 5);
        if (sqlite3_column_type(q.get(), 6) != SQLITE_NULL) {
            r.retries = sqlite3_column_int64(q.get(), 6);
            // The row keeps the stored number in full, while the event's narrower field is
            // clamped: -1 becomes 0 and 5000000000 becomes 4294967295.
            r.event.retries = static_cast<unsigned>(std::clamp<int64_t>(*r.retries, 0, UINT32_MAX));
        }
        r.event.detail = Column(q.get(), 7);
        rows.push_back(std::move(r));
    }
    // The loop also ends on an error, so the last code decides. On failure the rows read so far
    // are dropped, and a partial list is not passed off as the whole.
    const Result<Done> ended = StepsEnded(db, rc);
    if (!ended) return Events::Failed(ended.Problem());
    return rows;
}

std::string EventText(const EventRow& e) {
    const LinkEvent& v = e.event;
    if (v.kind == event_kind::kRoundFailed) {
        return "round failed at " + (v.object.empty() ? std::string("an unnamed object") : v.object) + ": " +
               (v.cause.empty() ? std::string("no cause given") : v.cause);
    }
    if (v.kind == event_kind::kRunStart) return RunStartText(e);
    if (v.kind == event_kind::kRunStop) return "run stopped" + (v.cause.empty() ? "" : ": " + v.cause);
    // The silence watch's words say it all; a kind this version does not know is named.
    if (!v.cause.empty()) return v.cause;
    return v.kind.empty() ? "(an event of no kind)" : v.kind;
}

std::string EventLine(const EventRow& e, bool nameDevice, const HistoryTime& time) {
    std::string line = "-- " + time.Clock(e.event.atMs) + " " + EventText(e);
    // A run's row carries device 0 merely as a filler, so no device is named for it.
    if (nameDevice && !e.run) line += " (device " + std::to_string(e.event.device) + ")";
    return line + " --";
}

// Negative lengths count as 0, and rounding to whole seconds comes before the choice of units:
// 119500 ms becomes 120 s and reads "2 min 0 s". From two hours on the seconds are cut off, so
// 7265 s reads "2 h 1 min".
std::string DurationText(int64_t ms) {
    const int64_t s = (std::max<int64_t>(ms, 0) + 500) / 1000;
    if (s < 120) return std::to_string(s) + " s";
    if (s < 7200) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// Merges the two lists without sorting either, so each keeps its own order even where its times
// step back. The entries hold indexes into the vectors passed in and are valid only alongside
// them.
std::vector<Entry> InTimeOrder(const std::vector<RecordMark>& records, const std::vector<EventRow>& events) {
    std::vector<Entry> out;
    out.reserve(records.size() + events.size());
    std::size_t r = 0, e = 0;
    // A record without a possible time keeps the place of the one before it.
    int64_t recordKey = INT64_MIN;
    auto keyOf = [&](std::size_t i) { return records[i].possible ? records[i].atMs : recordKey; };
    while (r < records.size() || e < events.size()) {
        bool takeEvent = r == records.size();
        if (!takeEvent && e < events.size()) {
            const int64_t rk = keyOf(r), ek = events[e].event.atMs;
            // On equal times an event goes before the record, except a run's stop, which goes
            // after it. A record at 5000 thus still belongs to a run stopped at 5000, and ends an
            // outage whose failure is also marked 5000.
            takeEvent = ek < rk || (ek == rk && events[e].event.kind != event_kind::kRunStop);
        }
        if (takeEvent) {
            out.push_back({true, e++});
        } else {
            recordKey = keyOf(r);
            out.push_back({false, r++});
        }
    }
    return out;
}

// Walks records and events in one time order, keeping at most one open outage per device. A
// record, the run's stop or the end of the data closes it; a run's start does not.
std::map<uint32_t, DeviceSummary> Summarise(const std::vector<RecordMark>& records, const std::vector<EventRow>& events,
                                            const std::vector<uint32_t>& only) {
    auto wanted = [&only](uint32_t id) {
        return only.empty() || std::find(only.begin(), only.end(), id) != only.end();
    };
    std::map<uint32_t, DeviceSummary> out;
    // Per device in the run under way: its last record, and the start of an outage under way.
    std::map<uint32_t, int64_t> lastRecord, openSince;
    bool inRun = false;  // a run's start seen, and no stop since
    int64_t runStart = 0;
    int64_t lastMs = INT64_MIN;
    auto close = [&](uint32_t id, int64_t at, Outage::End end) {
        const auto o = openSince.find(id);
        if (o == openSince.end()) return;
        // An end before the start, possible when the clock was set back, gives a length of zero
        // and not a negative one.
        out[id].outages.push_back({o->second, std::max(at, o->second), end});
        openSince.erase(o);
    };
    for (const Entry& entry : InTimeOrder(records, events)) {
        if (!entry.event) {
            const RecordMark& m = records[entry.index];
            if (!wanted(m.device)) continue;
            ++out[m.device].records;
            // A record without a possible time is counted, but it cannot date the end of an outage
            // or the start of the next.
            if (!m.possible) continue;
            lastMs = std::max(lastMs, m.atMs);
            close(m.device, m.atMs, Outage::End::Record);
            lastRecord[m.device] = m.atMs;
            continue;
        }
        const EventRow& row = events[entry.index];
        const LinkEvent& e = row.event;
        if (!PossibleMs(e.atMs)) continue;
        lastMs = std::max(lastMs, e.atMs);
        if (e.kind == event_kind::kRunStart) {
            inRun = true;
            runStart = e.atMs;
            // Forgetting the earlier records keeps the time between two runs from being counted as
            // an outage of the new one.
            lastRecord.clear();
            for (uint32_t id : ConfiguredDevices(row)) {
                // This creates the device's entry, so one that never published still gets its line
                // in the summary.
                if (wanted(id)) out[id].configured = true;
            }
            continue;
        }
        if (e.kind == event_kind::kRunStop) {
            // The ids are copied first because close erases from openSince, which would invalidate
            // the iterator of a loop over it.
            std::vector<uint32_t> open;
            for (const auto& o : openSince) open.push_back(o.first);
            for (uint32_t id : open) close(id, e.atMs, Outage::End::RunStop);
            inRun = false;
            lastRecord.clear();
            continue;
        }
        if (row.run || !wanted(e.device)) continue;
        DeviceSummary& d = out[e.device];
        const bool failed = e.kind == event_kind::kRoundFailed;
        if (failed) {
            ++d.failedRounds;
            ++d.causes[e.cause.empty() ? "no cause given" : e.cause];
        }
        if ((failed || e.kind == event_kind::kSilent) && openSince.count(e.device) == 0) {
            const auto last = lastRecord.find(e.device);
            // With the run started at 1000, a record at 4000 and a failure at 9000, the outage
            // begins at 4000. Without the record it begins at 1000, and with no start seen either,
            // at 9000. Later failures leave an open outage's start alone.
            const int64_t from = last != lastRecord.end() ? last->second : inRun ? runStart : e.atMs;
            openSince[e.device] = std::min(from, e.atMs);
        }
    }
    // What is still open ends at the latest possible time met, so its length covers only what the
    // data shows.
    std::vector<uint32_t> open;
    for (const auto& o : openSince) open.push_back(o.first);
    for (uint32_t id : open) close(id, lastMs, Outage::End::Running);
    return out;
}

std::vector<std::string> SummaryLines(const std::map<uint32_t, DeviceSummary>& summary, const HistoryTime& time) {
    std::vector<std::string> lines;
    if (summary.empty()) return lines;
    lines.emplace_back("summary:");
    for (const auto& [id, d] : summary) {
        std::string line = "device " + std::to_string(id) + ": ";
        if (d.records == 0) {
            // A device can get here without records through a run's settings, a failed round or a
            // silence event.
            line += d.configured ? "configured, never published" : "no records";
        } else {
            line += Plural(static_cast<unsigned long>(d.records), "record", "records");
        }
        if (d.failedRounds > 0) {
            // The most frequent cause first.
            std::vector<std::pair<std::string, uint64_t>> causes(d.causes.begin(), d.causes.end());
            // Causes with equal counts keep the order in which d.causes holds them. Five of
            // "timeout" and two of "crc" are listed as "5 timeout, 2 crc".
            std::stable_sort(causes.begin(), causes.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            line += "; " + Plural(static_cast<unsigned long>(d.failedRounds), "failed round", "failed rounds") + ":";
            for (std::size_t i = 0; i < causes.size(); ++i) {
                line += (i ? "," : "") + std::string(" ") + std::to_string(causes[i].second) + " " + causes[i].first;
            }
        }
        // Of equally long outages the first is taken; with no outages the result is end() and the
        // line says nothing of them.
        const auto longest = std::max_element(d.outages.begin(), d.outages.end(), [](const Outage& a, const Outage& b) {
            return a.toMs - a.fromMs < b.toMs - b.fromMs;
        });
        if (longest != d.outages.end()) {
            line += "; longest outage " + DurationText(longest->toMs - longest->fromMs) + " from " +
                    time.Clock(longest->fromMs) +
                    (longest->end == Outage::End::Running   ? ", still under way at the end"
                     : longest->end == Outage::End::RunStop ? ", until the run stopped"
                                                            : "");
        }
        lines.push_back(line);
    }
    return lines;
}

// Only text holding a comma, quote or line break is quoted, with inner quotes doubled: a "b"
// becomes "a ""b""".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace host
