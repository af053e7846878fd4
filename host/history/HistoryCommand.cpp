// `oskvel-host history`: the stored records, decoded, and the link events between them, as a
// table, as CSV or as a chart.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/files/OutputFile.h"
#include "host/history/HistoryChart.h"
#include "host/history/HistoryCommand.h"
#include "host/history/HistoryEvents.h"
#include "host/history/HistoryQuery.h"
#include "host/history/HistoryTime.h"
#include "host/history/ValueNames.h"
#include "host/history_db/HistoryDb.h"
#include "host/history_db/HistoryMigrations.h"
#include "host/history_db/HistoryOpen.h"
#include "host/history_db/Sqlite.h"
#include "host/link/ObjectNames.h"
#include "host/process/HostError.h"
#include "host/process/HostMessage.h"
#include "host/record/DevicePeriod.h"
#include "host/record/Record.h"
#include "text/DeviceText.h"

namespace host {

namespace {

struct Row {
    int64_t seq = 0;
    uint32_t device = 0;
    int64_t receivedMs = 0;
    std::vector<unsigned char> record;
    bool replayed = false;  // replayed from the cache at a start, not sampled then
};

// How the times of what is shown read: in one zone, named once in the header, or, where the
// local offset changes among them (summer time), each time with its own offset.
struct Shown {
    HistoryTime time;
    bool eachWithOffset = false;
    std::string zone;  // for the header: "UTC", "UTC+01:00", "UTC+01:00/+02:00"

    std::string Received(int64_t ms) const {
        const std::string text = time.DateTime(ms);
        return eachWithOffset && text != kImpossibleTime ? text + time.Offset(ms) : text;
    }
};

Shown ShownOf(const HistoryTime& time, const std::vector<int64_t>& times) {
    Shown s;
    s.time = time;
    std::vector<std::string> offsets;
    for (int64_t ms : times) {
        if (!PossibleMs(ms)) continue;
        const std::string o = time.Offset(ms);
        if (std::find(offsets.begin(), offsets.end(), o) == offsets.end()) offsets.push_back(o);
    }
    s.eachWithOffset = offsets.size() > 1;
    s.zone = "UTC";
    if (!time.Utc()) {
        for (std::size_t i = 0; i < offsets.size(); ++i) s.zone += (i ? "/" : "") + offsets[i];
        if (offsets.empty()) s.zone = "local";
    }
    return s;
}

// seq, device, received, stamp, value0..value8 of one row; stamp and values empty for a
// record that is not 47 bytes. Values exact (shortest round-trip text) or short (six digits, a
// subnormal exact); received as the table shows it, or in ISO 8601 for the CSV.
std::vector<std::string> Fields(const Row& r, bool exact, const Shown& shown) {
    std::vector<std::string> f = {std::to_string(r.seq), std::to_string(r.device),
                                  exact ? shown.time.Iso(r.receivedMs) : shown.Received(r.receivedMs)};
    DecodedRecord d;
    const bool ok = DecodeRecord(r.record.data(), r.record.size(), d);
    f.push_back(ok ? d.stamp.Text() : "");
    for (std::size_t i = 0; i < kValueCount; ++i) {
        f.push_back(ok ? (exact ? FloatText(d.values[i]) : TableText(d.values[i])) : "");
    }
    return f;
}

// The devices the rows hold, in the order they first come.
std::vector<uint32_t> DevicesOf(const std::vector<Row>& rows) {
    std::vector<uint32_t> ids;
    for (const Row& r : rows) {
        if (std::find(ids.begin(), ids.end(), r.device) == ids.end()) ids.push_back(r.device);
    }
    return ids;
}

// "device 42", "devices 42,43".
std::string DevicesText(const std::vector<uint32_t>& ids) {
    std::string text = ids.size() == 1 ? "device " : "devices ";
    for (std::size_t k = 0; k < ids.size(); ++k) text += (k ? "," : "") + std::to_string(ids[k]);
    return text;
}

// `labels` from SharedLabels: empty for value0..value8. Received is the host's time, in the
// zone named; the record's stamp is the controller's clock at the round, which has no zone.
// A label is a device's text: escaped.
std::vector<std::string> Header(const std::vector<std::string>& labels, const Shown& shown) {
    std::vector<std::string> h = {"seq", "device", "received (" + shown.zone + ")", "record stamp"};
    for (std::size_t i = 0; i < kValueCount; ++i) {
        h.push_back(labels.empty() ? "value" + std::to_string(i) : TerminalText(labels[i]));
    }
    return h;
}

// Characters on the screen, not bytes: "°C" is two wide.
std::size_t Width(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The gap line to print before each row that comes more than three periods after the previous
// record of its device; empty where there is none.
std::vector<std::string> GapLines(const std::vector<Row>& rows) {
    const int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSilentAfter).count();
    std::map<uint32_t, int64_t> previous;
    std::vector<std::string> gaps;
    for (const Row& r : rows) {
        if (!PossibleMs(r.receivedMs)) {
            gaps.emplace_back();
            continue;
        }
        const auto p = previous.find(r.device);
        const int64_t d = p == previous.end() ? 0 : r.receivedMs - p->second;
        gaps.push_back(d > limit ? "-- gap of " + std::to_string((d + 500) / 1000) + " s (device " +
                                       std::to_string(r.device) + ") --"
                                 : "");
        previous[r.device] = r.receivedMs;
    }
    return gaps;
}

// The receive times of the rows and events shown, for the zone of the header.
std::vector<int64_t> TimesOf(const std::vector<Row>& rows, const std::vector<EventRow>& events) {
    std::vector<int64_t> times;
    for (const Row& r : rows) times.push_back(r.receivedMs);
    for (const EventRow& e : events) times.push_back(e.event.atMs);
    return times;
}

HistoryFilter FilterOf(const HistoryOptions& o) {
    HistoryFilter f;
    if (o.filterDevice) f.devices = o.devices.empty() ? std::vector<uint32_t>{o.device} : o.devices;
    if (o.filterSince) f.sinceMs = o.sinceMs;
    if (o.filterUntil) f.untilMs = o.untilMs;
    f.last = o.last;
    return f;
}

std::vector<RecordMark> MarksOf(const std::vector<Row>& rows) {
    std::vector<RecordMark> marks;
    marks.reserve(rows.size());
    for (const Row& r : rows) marks.push_back({r.device, r.receivedMs, PossibleMs(r.receivedMs)});
    return marks;
}

// Whether the rows and events shown are of more than one device: their lines then name it.
bool SeveralDevices(const std::vector<Row>& rows, const std::vector<EventRow>& events) {
    std::set<uint32_t> ids;
    for (const Row& r : rows) ids.insert(r.device);
    for (const EventRow& e : events) {
        if (!e.run) ids.insert(e.event.device);
    }
    return ids.size() > 1;
}

// A "replayed" column, marking the rows replayed from the cache, when any row is one. The
// events are lines of their own between the rows, in time order.
void PrintTable(const std::vector<Row>& rows, const std::vector<EventRow>& events,
                const std::vector<std::string>& labels, const HistoryTime& time) {
    const Shown shown = ShownOf(time, TimesOf(rows, events));
    const bool anyReplayed = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.replayed; });
    std::vector<std::vector<std::string>> lines = {Header(labels, shown)};
    if (anyReplayed) lines[0].push_back("replayed");
    for (const Row& r : rows) {
        lines.push_back(Fields(r, false, shown));
        if (anyReplayed) lines.back().push_back(r.replayed ? "yes" : "");
    }
    std::vector<std::size_t> width(lines[0].size(), 0);
    for (const auto& l : lines) {
        for (std::size_t i = 0; i < l.size(); ++i) width[i] = std::max(width[i], Width(l[i]));
    }
    auto print = [&](const std::vector<std::string>& l) {
        std::string out;
        for (std::size_t i = 0; i < l.size(); ++i) {
            out += l[i];
            if (i + 1 < l.size()) out += std::string(width[i] - Width(l[i]) + 2, ' ');
        }
        if (anyReplayed) out.erase(out.find_last_not_of(' ') + 1);  // a sampled row's empty marker
        std::cout << out << '\n';
    };
    if (!rows.empty()) print(lines[0]);
    const std::vector<std::string> gaps = GapLines(rows);
    const bool nameDevice = SeveralDevices(rows, events);
    for (const Entry& e : InTimeOrder(MarksOf(rows), events)) {
        if (e.event) {
            std::cout << EventLine(events[e.index], nameDevice, time) << '\n';
            continue;
        }
        if (!gaps[e.index].empty()) std::cout << gaps[e.index] << '\n';
        print(lines[e.index + 1]);
    }
}

// --events: each with its full time and whose it is, under a header naming the zone.
void PrintEvents(const std::vector<EventRow>& events, const HistoryTime& time) {
    if (events.empty()) return;
    const Shown shown = ShownOf(time, TimesOf({}, events));
    std::vector<std::array<std::string, 3>> lines = {{"received (" + shown.zone + ")", "of", "event"}};
    for (const EventRow& e : events) {
        lines.push_back(
            {shown.Received(e.event.atMs), e.run ? "run" : "device " + std::to_string(e.event.device), EventText(e)});
    }
    std::size_t width[2] = {0, 0};
    for (const auto& l : lines) {
        for (std::size_t i = 0; i < 2; ++i) width[i] = std::max(width[i], Width(l[i]));
    }
    for (const auto& l : lines) {
        std::cout << l[0] << std::string(width[0] - Width(l[0]) + 2, ' ') << l[1]
                  << std::string(width[1] - Width(l[1]) + 2, ' ') << l[2] << '\n';
    }
}

// Only for a history with events: without them (a database from before they were kept) the
// table stays as it was. Of every record and event in the span asked, not only the last N shown:
// a device's count and outages are its own, whatever --last keeps.
Result<Done> SummaryOf(sqlite3* db, const std::vector<EventRow>& shown, const HistoryOptions& o,
                       const HistoryTime& time) {
    if (shown.empty()) return Done{};
    HistoryFilter all = FilterOf(o);
    all.last = 0;
    std::vector<RecordMark> marks;
    const std::string sql = "SELECT device, received_ms FROM history WHERE 1" + DeviceClause(all) +
                            " AND (?1 IS NULL OR received_ms >= ?1) AND (?2 IS NULL OR received_ms < ?2) ORDER BY seq";
    const Result<Statement> prepared = Statement::Prepare(db, sql.c_str());
    if (!prepared) return Result<Done>::Failed(prepared.Problem());
    const Statement& q = *prepared;
    if (all.sinceMs) sqlite3_bind_int64(q.get(), 1, *all.sinceMs);
    if (all.untilMs) sqlite3_bind_int64(q.get(), 2, *all.untilMs);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        const int64_t ms = sqlite3_column_int64(q.get(), 1);
        marks.push_back({static_cast<uint32_t>(sqlite3_column_int64(q.get(), 0)), ms, PossibleMs(ms)});
    }
    const Result<Done> ended = StepsEnded(db, rc);
    if (!ended) return ended;
    const Result<std::vector<EventRow>> events = o.last > 0 ? ReadEvents(db, all) : shown;
    if (!events) return Result<Done>::Failed(events.Problem());
    for (const std::string& line : SummaryLines(Summarise(marks, *events, all.devices), time)) {
        std::cout << line << '\n';
    }
    return Done{};
}

// SummaryOf, or why it could not be read; memory running out on the way is a failed read too.
Result<Done> PrintSummary(sqlite3* db, const std::vector<EventRow>& shown, const HistoryOptions& o,
                          const HistoryTime& time) {
    try {
        return SummaryOf(db, shown, o, time);
    } catch (const std::exception& e) {
        return Result<Done>::Failed(e.what());
    }
}

// An event's own columns: event_seq, event, object, cause, retries, detail.
std::string EventColumns(const EventRow& v) {
    return std::to_string(v.seq) + "," + CsvField(v.event.kind) + "," + CsvField(v.event.object) + "," +
           CsvField(v.event.cause) + "," + (v.retries ? std::to_string(*v.retries) : "") + "," +
           CsvField(v.event.detail);
}

constexpr const char* kEventHeader = "event_seq,event,object,cause,retries,detail";

// The kind first, then a record's columns, then an event's: each row fills its kind's (and the
// device and times both share), so that no record's seq is taken for an event's. A value's
// column is "value3", or "value3:supply_temp (°C)" with its label: split at the first ':' for
// the column and the label.
void PrintCsv(const std::vector<Row>& rows, const std::vector<EventRow>& events, const std::vector<std::string>& labels,
              const HistoryTime& time) {
    const Shown shown = ShownOf(time, {});
    std::string header = "kind,seq,device,received_ms,received,record_stamp";
    for (std::size_t i = 0; i < kValueCount; ++i) {
        const std::string column = "value" + std::to_string(i);
        // Escaped as on a terminal too: a CSV is read on one as often as not.
        header +=
            "," + CsvField(labels.empty() || labels[i] == column ? column : column + ":" + TerminalText(labels[i]));
    }
    std::cout << header << ",hex,replayed," << kEventHeader << '\n';
    for (const Entry& e : InTimeOrder(MarksOf(rows), events)) {
        if (e.event) {
            const EventRow& v = events[e.index];
            std::string out = "event,," + (v.run ? "" : std::to_string(v.event.device)) + "," +
                              std::to_string(v.event.atMs) + "," + time.Iso(v.event.atMs) + ",";
            // record_stamp, the values, hex and replayed: a record's
            out += std::string(kValueCount + 3, ',');
            std::cout << out << EventColumns(v) << '\n';
            continue;
        }
        const Row& r = rows[e.index];
        const std::vector<std::string> f = Fields(r, true, shown);
        std::string out = "record," + f[0] + "," + f[1] + "," + std::to_string(r.receivedMs);
        for (std::size_t i = 2; i < f.size(); ++i) out += "," + f[i];
        out += "," + LowerHex(r.record.data(), r.record.size()) + (r.replayed ? ",1" : ",0") + ",,,,,,";
        std::cout << out << '\n';
    }
}

// --events --csv: the events alone, in their own columns.
void PrintEventsCsv(const std::vector<EventRow>& events, const HistoryTime& time) {
    std::cout << "event_seq,device,received_ms,received,event,object,cause,retries,detail\n";
    for (const EventRow& v : events) {
        std::cout << v.seq << "," << (v.run ? "" : std::to_string(v.event.device)) << "," << v.event.atMs << ","
                  << time.Iso(v.event.atMs) << "," << CsvField(v.event.kind) << "," << CsvField(v.event.object) << ","
                  << CsvField(v.event.cause) << "," << (v.retries ? std::to_string(*v.retries) : "") << ","
                  << CsvField(v.event.detail) << '\n';
    }
}

// --csv --long: a row per device, record and value, each labelled by that device's own names.
void PrintLongCsv(const std::vector<Row>& rows, const std::map<uint32_t, ValueNameSet>& names,
                  const HistoryTime& time) {
    std::cout << "device,seq,received_ms,received,index,instance,name,unit,value\n";
    for (const Row& r : rows) {
        DecodedRecord d;
        if (!DecodeRecord(r.record.data(), r.record.size(), d)) continue;
        const auto it = names.find(r.device);
        const std::string head = std::to_string(r.device) + "," + std::to_string(r.seq) + "," +
                                 std::to_string(r.receivedMs) + "," + time.Iso(r.receivedMs) + ",";
        for (std::size_t i = 0; i < kValueCount; ++i) {
            const ValueName* n = it != names.end() ? &it->second[i] : nullptr;
            const std::string unit = n != nullptr && n->units ? UnitsSymbol(*n->units) : "";
            std::cout << head << i << "," << (n != nullptr ? n->instance : InstanceOf(i)) << ","
                      << CsvField(n != nullptr ? TerminalText(n->name) : "") << "," << CsvField(unit) << "," << FloatText(d.values[i])
                      << '\n';
        }
    }
}

Result<std::vector<Row>> ReadRows(sqlite3* db, const HistoryOptions& o) {
    using Rows = Result<std::vector<Row>>;
    // A database the previous version made has no replayed column until a run opens it.
    const Result<sqlite3_int64> columns =
        QueryInt(db, "SELECT count(*) FROM pragma_table_info('history') WHERE name = 'replayed'");
    if (!columns) return Rows::Failed(columns.Problem());
    const bool marked = *columns > 0;
    const std::string sql = std::string(
                                "SELECT seq, device, received_ms, record, replayed FROM ("
                                " SELECT seq, device, received_ms, record, ") +
                            (marked ? "replayed" : "0 AS replayed") +
                            ","
                            "  ROW_NUMBER() OVER (PARTITION BY device ORDER BY seq DESC) AS back"
                            " FROM history WHERE 1" +
                            DeviceClause(FilterOf(o)) +
                            " AND (?1 IS NULL OR received_ms < ?1) AND (?3 IS NULL OR received_ms >= ?3))"
                            " WHERE ?2 IS NULL OR back <= ?2 ORDER BY seq";
    const Result<Statement> prepared = Statement::Prepare(db, sql.c_str());
    if (!prepared) return Rows::Failed(prepared.Problem());
    const Statement& q = *prepared;
    if (o.filterUntil) sqlite3_bind_int64(q.get(), 1, o.untilMs);
    if (o.filterSince) sqlite3_bind_int64(q.get(), 3, o.sinceMs);
    if (o.last > 0) sqlite3_bind_int64(q.get(), 2, static_cast<sqlite3_int64>(o.last));
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        Row r;
        r.seq = sqlite3_column_int64(q.get(), 0);
        r.device = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 1));
        r.receivedMs = sqlite3_column_int64(q.get(), 2);
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(q.get(), 3));
        const int n = sqlite3_column_bytes(q.get(), 3);
        if (blob != nullptr && n > 0) r.record.assign(blob, blob + n);
        r.replayed = sqlite3_column_int(q.get(), 4) != 0;
        rows.push_back(std::move(r));
    }
    const Result<Done> ended = StepsEnded(db, rc);
    if (!ended) return Rows::Failed(ended.Problem());
    return rows;
}

// What `history` shows, read in one go.
struct HistoryRead {
    std::vector<Row> rows;
    std::vector<EventRow> events;
    std::map<uint32_t, ValueNameSet> names;
    std::map<uint32_t, ValueLabels> labels;
};

// Or why it could not be read; memory running out on the way is a failed read too.
Result<HistoryRead> ReadHistory(sqlite3* db, const HistoryOptions& o) {
    using Read = Result<HistoryRead>;
    try {
        // What is not ours, a foreign table of one of our names included, is not read as ours.
        const Result<int> accepted = AcceptHistory(db);
        if (!accepted) return Read::Failed(accepted.Problem());
        HistoryRead read;
        Result<std::vector<Row>> rows = ReadRows(db, o);
        if (!rows) return Read::Failed(rows.Problem());
        read.rows = std::move(*rows);
        Result<std::vector<EventRow>> events = ReadEvents(db, FilterOf(o));
        if (!events) return Read::Failed(events.Problem());
        read.events = std::move(*events);
        Result<std::map<uint32_t, ValueNameSet>> names = ReadValueNames(db);
        if (!names) return Read::Failed(names.Problem());
        read.names = std::move(*names);
        Result<std::map<uint32_t, ValueLabels>> labels = ReadValueLabels(db);
        if (!labels) return Read::Failed(labels.Problem());
        read.labels = std::move(*labels);
        return read;
    } catch (const std::exception& e) {
        return Read::Failed(e.what());
    }
}

// One line for the rows whose receive time cannot be one, naming the first.
void ReportImpossible(const std::vector<Row>& rows, const std::string& dbPath, const std::string& how) {
    std::size_t count = 0;
    const Row* first = nullptr;
    for (const Row& r : rows) {
        if (PossibleMs(r.receivedMs)) continue;
        if (count++ == 0) first = &r;
    }
    if (first == nullptr) return;
    PrintMessage(std::to_string(count) + " record(s) in " + dbPath +
                 " have a received_ms that is no possible time (before 1970 or after 9999), " + how +
                 "; the first is seq " + std::to_string(first->seq) + " with " + std::to_string(first->receivedMs));
}

// The device's events on the chart's time axis, and its outages.
ChartEvents ChartEventsOf(const std::vector<Row>& rows, const std::vector<EventRow>& events, uint32_t device) {
    ChartEvents c;
    for (const EventRow& e : events) {
        if (!e.run && e.event.device != device) continue;
        const std::string& kind = e.event.kind;
        const ChartEvents::Mark::Kind k = e.run                              ? ChartEvents::Mark::Kind::Run
                                          : kind == event_kind::kRoundFailed ? ChartEvents::Mark::Kind::Failed
                                          : kind == event_kind::kPublishing || kind == event_kind::kNotSlow
                                              ? ChartEvents::Mark::Kind::Good
                                              : ChartEvents::Mark::Kind::Bad;
        c.marks.push_back({e.event.atMs, k, EventText(e)});
    }
    const auto summary = Summarise(MarksOf(rows), events, {device});
    const auto it = summary.find(device);
    if (it != summary.end()) {
        for (const Outage& out : it->second.outages) {
            c.outages.push_back({out.fromMs, out.toMs, out.end == Outage::End::Running});
        }
    }
    return c;
}

void WriteChart(const std::vector<Row>& rows, const std::vector<EventRow>& events, const HistoryOptions& o,
                const std::map<uint32_t, ValueLabels>& labels, const HistoryTime& time) {
    ReportImpossible(rows, o.dbPath, "left out of the chart");
    const std::vector<uint32_t> asked = o.devices.empty() ? std::vector<uint32_t>{o.device} : o.devices;
    std::vector<DeviceChart> charts;
    std::size_t records = 0;
    std::string without, neverPublished;
    for (uint32_t device : asked) {
        DeviceChart c;
        c.device = device;
        c.labels = LabelsOf(labels, device);
        c.events = ChartEventsOf(rows, events, device);
        for (const Row& r : rows) {
            if (r.device != device || !PossibleMs(r.receivedMs)) continue;
            DecodedRecord d;
            if (!DecodeRecord(r.record.data(), r.record.size(), d)) continue;
            ChartPoint p;
            p.receivedMs = r.receivedMs;
            std::copy(std::begin(d.values), std::end(d.values), std::begin(p.values));
            c.points.push_back(p);
        }
        records += c.points.size();
        if (c.points.empty()) {
            // One a run configured is drawn empty, saying so: a dead device is no blank space.
            const auto summary = Summarise(MarksOf(rows), events, {device});
            const auto it = summary.find(device);
            c.neverPublished = it != summary.end() && it->second.configured && it->second.records == 0;
            if (c.neverPublished) {
                neverPublished += (neverPublished.empty() ? "" : ", ") + std::to_string(device);
                charts.push_back(std::move(c));
            } else {
                without += (without.empty() ? "" : ", ") + std::to_string(device);
            }
        } else {
            charts.push_back(std::move(c));
        }
    }
    const std::string what = DevicesText(asked) + " in " + o.dbPath;
    if (records == 0) {
        throw HostError(kExitFailure, "no records of " + what + " to chart; " + o.svgPath + " not written");
    }
    if (!without.empty())
        PrintMessage("no records of device(s) " + without + " in " + o.dbPath + ": left out of the chart");
    if (!neverPublished.empty()) {
        PrintMessage("device(s) " + neverPublished + " configured but never published: an empty panel each");
    }
    const std::string svg = RenderHistoryChart(charts, time);
    const Result<Done> written = ReplaceFile(o.svgPath, svg, true);
    if (!written) throw HostError(kExitFiles, "cannot write chart " + o.svgPath + ": " + written.Problem());
    PrintMessage("chart of " + std::to_string(records) + " record(s) of " + what + " written to " + o.svgPath);
}

// " for device 42", " for devices 42, 43", or "".
std::string DevicesText(const HistoryOptions& o) {
    if (!o.filterDevice) return "";
    if (o.devices.size() <= 1) return " for device " + std::to_string(o.device);
    std::string list;
    for (uint32_t id : o.devices) list += (list.empty() ? "" : ", ") + std::to_string(id);
    return " for devices " + list;
}

// A run's database, never created. Read-write: only a writable last connection folds the
// write-ahead log back and removes it. A write-protected file is opened read-only.
Database OpenHistory(const std::string& path) {
    const Result<Done> ordinary = RefusedDatabase(path, false);
    if (!ordinary) throw HostError(kExitFiles, "cannot open database " + path + " (--db): " + ordinary.Problem());
    // Read-write but never created: only a writable last connection folds the write-ahead log
    // back and removes it.
    Result<Database> db = Database::Open(path, SQLITE_OPEN_READWRITE);
    if (!db) throw HostError(kExitFiles, "cannot open database " + path + " (--db): " + db.Problem());
    sqlite3_busy_timeout(db->get(), 5000);
    return std::move(*db);
}

// The tables whose rows carry a receive time, and how a count of them reads.
constexpr std::pair<const char*, const char*> kPrunedTables[] = {
    {"history", "record(s)"}, {"events", "event(s)"}, {"alarms", "alarm row(s)"}, {"ao_reports", "analog report(s)"}};

// Whether the database has the table; a step that fails counts as no.
Result<bool> HasTable(sqlite3* db, const char* table) {
    const Result<Statement> q =
        Statement::Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!q) return Result<bool>::Failed(q.Problem());
    sqlite3_bind_text(q->get(), 1, table, -1, SQLITE_STATIC);
    return sqlite3_step(q->get()) == SQLITE_ROW && sqlite3_column_int64(q->get(), 0) > 0;
}

// Why prune leaves the database alone, "" when it is ours (or one of ours from before it was
// stamped so); a failed query is the problem.
Result<std::string> PruneRefusal(sqlite3* db) {
    using Refusal = Result<std::string>;
    const Result<sqlite3_int64> app = QueryInt(db, "PRAGMA application_id");
    if (!app) return Refusal::Failed(app.Problem());
    const Result<sqlite3_int64> version = QueryInt(db, "PRAGMA user_version");
    if (!version) return Refusal::Failed(version.Problem());
    bool ours = *app == kHistoryApplicationId;
    if (!ours && *app == 0 && *version == 0) {
        const Result<bool> has = HasTable(db, "history");
        if (!has) return Refusal::Failed(has.Problem());
        ours = *has;
    }
    if (!ours) return std::string("not a history database of oskvel-host");
    if (*version > kHistorySchemaVersion) {
        return "made by a newer oskvel-host (schema version " + std::to_string(*version) + ")";
    }
    return std::string();
}

// The rows of `table` received before `beforeMs` deleted: "N record(s)" (its `noun`).
Result<std::string> DeleteBefore(sqlite3* db, const char* table, const char* noun, int64_t beforeMs) {
    const std::string sql = std::string("DELETE FROM ") + table + " WHERE received_ms < ?1";
    const Result<Statement> del = Statement::Prepare(db, sql.c_str());
    if (!del) return Result<std::string>::Failed(del.Problem());
    sqlite3_bind_int64(del->get(), 1, beforeMs);
    if (sqlite3_step(del->get()) != SQLITE_DONE) return Result<std::string>::Failed(sqlite3_errmsg(db));
    return std::to_string(sqlite3_changes(db)) + " " + noun;
}

// Every row received before `beforeMs`, of every table that has them, deleted in one
// transaction; "N record(s)" and so on for each table, or why nothing was.
Result<std::vector<std::string>> PruneBefore(sqlite3* db, int64_t beforeMs) {
    using Counts = Result<std::vector<std::string>>;
    const Result<Done> begun = RunOnce(db, "BEGIN IMMEDIATE");
    if (!begun) return Counts::Failed(begun.Problem());
    const auto rolledBack = [db](const std::string& why) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return Counts::Failed(why);
    };
    std::vector<std::string> counts;
    try {
        for (const auto& [table, noun] : kPrunedTables) {
            const Result<bool> has = HasTable(db, table);
            if (!has) return rolledBack(has.Problem());
            if (!*has) continue;
            Result<std::string> deleted = DeleteBefore(db, table, noun, beforeMs);
            if (!deleted) return rolledBack(deleted.Problem());
            counts.push_back(std::move(*deleted));
        }
    } catch (const std::exception& e) {
        // Memory running out on the way: nothing is kept of it either.
        return rolledBack(e.what());
    }
    const Result<Done> committed = RunOnce(db, "COMMIT");
    if (!committed) return rolledBack(committed.Problem());
    return counts;
}

// --prune-before: every row received before the time, of every table that has them, in one
// transaction: all of it goes, or nothing does. Only a database of ours is touched.
int PruneHistory(const HistoryOptions& o, const HistoryTime& time) {
    Database db = OpenHistory(o.dbPath);
    const std::string refused = "cannot prune " + o.dbPath + ": ";
    const Result<std::string> refusal = PruneRefusal(db.get());
    if (!refusal) throw HostError(kExitFiles, refused + refusal.Problem() + "; nothing deleted");
    if (!refusal->empty()) throw HostError(kExitFiles, refused + *refusal + "; nothing deleted");
    const Result<std::vector<std::string>> counts = PruneBefore(db.get(), o.pruneBeforeMs);
    if (!counts) throw HostError(kExitFiles, refused + counts.Problem() + "; nothing deleted");
    db.Close();
    std::string list;
    for (std::size_t i = 0; i < counts->size(); ++i) list += (i ? ", " : "") + (*counts)[i];
    PrintMessage("pruned " + o.dbPath + " of what was received before " + time.DateTime(o.pruneBeforeMs) + " (" +
                 time.Zone(o.pruneBeforeMs) + "): " + list +
                 "; the names stay, and the file keeps its size: SQLite reuses the space");
    return kExitOk;
}

}  // namespace

int RunHistory(const HistoryOptions& o) {
    const HistoryTime time(o.utc);
    if (o.prune) return PruneHistory(o, time);
    // Before the database is read: a FIFO or a file of /proc is refused without touching it.
    const Result<Done> chartTaken =
        o.svgPath.empty() ? Result<Done>(Done{}) : RefusedOutput(o.svgPath, OutputUse::Replaced);
    if (!chartTaken) throw HostError(kExitFiles, "cannot write chart " + o.svgPath + ": " + chartTaken.Problem());
    Database db = OpenHistory(o.dbPath);
    const std::string unread = "cannot read history from " + o.dbPath + ": ";
    Result<HistoryRead> read = ReadHistory(db.get(), o);
    if (!read) throw HostError(kExitFiles, unread + read.Problem());
    const std::vector<Row>& rows = read->rows;
    const std::vector<EventRow>& events = read->events;
    const std::map<uint32_t, ValueLabels>& labels = read->labels;
    const std::map<uint32_t, ValueNameSet>& names = read->names;
    // The summary reads the database too, after the rows are out.
    const auto summary = [&](const std::vector<EventRow>& shown) {
        const Result<Done> said = PrintSummary(db.get(), shown, o, time);
        if (!said) throw HostError(kExitFiles, unread + said.Problem());
    };

    if (!o.svgPath.empty()) {
        WriteChart(rows, events, o, labels, time);
    } else if (o.csv && o.eventsOnly) {
        PrintEventsCsv(events, time);
    } else if (o.csv) {
        ReportImpossible(rows, o.dbPath, "shown as received " + std::string(kImpossibleTime));
        if (o.longCsv) {
            PrintLongCsv(rows, names, time);
        } else {
            PrintCsv(rows, events, SharedLabels(labels, DevicesOf(rows)), time);
        }
    } else if (o.eventsOnly) {
        if (events.empty()) PrintMessage("no events in " + o.dbPath + DevicesText(o));
        PrintEvents(events, time);
        summary(events);
    } else if (rows.empty() && events.empty()) {
        PrintMessage("no records in " + o.dbPath + DevicesText(o));
    } else {
        if (rows.empty()) PrintMessage("no records in " + o.dbPath + DevicesText(o) + "; its events follow");
        ReportImpossible(rows, o.dbPath, "shown as received " + std::string(kImpossibleTime) + " and in no gap");
        PrintTable(rows, events, SharedLabels(labels, DevicesOf(rows)), time);
        summary(events);
    }
    db.Close();
    return kExitOk;
}

}  // namespace host
