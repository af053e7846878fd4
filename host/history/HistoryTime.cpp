// The one time formatter of `history`, and the parser of its time options.
#include "host/history/HistoryTime.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "host/history/HistoryEvents.h"

namespace host {

// Turns stored milliseconds into text in one zone, and option text back into milliseconds. The
// zone is fixed when a HistoryTime is made. Times are broken down by Parts alone, which refuses
// what PossibleMs rejects; the date and clock formatters then return kImpossibleTime, while
// OffsetSeconds falls back to 0. ParseHistoryTime uses no HistoryTime: its zone comes from the
// text or, failing that, from its flag.
bool HistoryTime::Parts(int64_t ms, std::tm& tm) const {
    if (!PossibleMs(ms)) return false;
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    tm = std::tm{};
    return (utc_ ? gmtime_r(&secs, &tm) : localtime_r(&secs, &tm)) != nullptr;
}

long HistoryTime::OffsetSeconds(int64_t ms) const {
    std::tm tm{};
    return Parts(ms, tm) ? tm.tm_gmtoff : 0;
}

std::string HistoryTime::DateTime(int64_t ms) const {
    std::tm tm{};
    if (!Parts(ms, tm)) return kImpossibleTime;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string HistoryTime::Clock(int64_t ms) const {
    std::tm tm{};
    if (!Parts(ms, tm)) return kImpossibleTime;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string HistoryTime::Offset(int64_t ms) const {
    if (utc_) return "Z";
    const long off = OffsetSeconds(ms);
    // The sign is split off first so that hours and minutes come from a positive number: -19800
    // gives 5 and 30, shown as "-05:30".
    const long a = off < 0 ? -off : off;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return buf;
}

std::string HistoryTime::Iso(int64_t ms) const {
    std::string text = DateTime(ms);
    if (text == kImpossibleTime) return text;
    // Index 10 is the space after the ten characters of the date; the impossible text has to be
    // returned before this.
    text[10] = 'T';
    return text + Offset(ms);
}

std::string HistoryTime::Format(int64_t ms, const char* format) const {
    std::tm tm{};
    if (!Parts(ms, tm)) return kImpossibleTime;
    char buf[64];
    return std::strftime(buf, sizeof buf, format, &tm) > 0 ? buf : "";
}

std::string HistoryTime::Zone(int64_t ms) const { return utc_ ? "UTC" : "UTC" + Offset(ms); }

bool ParseHistoryTime(const std::string& text, bool utc, int64_t& ms) {
    // Digits alone are milliseconds, so "20260102" is not a date. Fifteen digits at most keep
    // strtoll within range.
    if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
        ms = static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
        return true;
    }
    static const std::regex form(
        R"((\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?\s?(Z|[+-]\d{2}(?::?\d{2})?)?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    auto part = [&](int i) { return m[i].matched ? std::atoi(m[i].str().c_str()) : 0; };
    std::tm tm{};
    tm.tm_year = part(1) - 1900;
    tm.tm_mon = part(2) - 1;
    tm.tm_mday = part(3);
    tm.tm_hour = part(4);
    tm.tm_min = part(5);
    tm.tm_sec = part(6);
    tm.tm_isdst = -1;
    // Kept because the conversion below normalises `tm` in place; comparing the two shows whether
    // a field was carried over.
    const std::tm asked = tm;
    const bool zoned = m[7].matched;
    long offset = 0;
    if (zoned && m[7].str() != "Z") {
        const std::string z = m[7].str();
        const int hours = std::atoi(z.substr(1, 2).c_str());
        std::string minutes = z.size() > 3 ? z.substr(z.size() - 2) : "00";
        if (hours > 23 || std::atoi(minutes.c_str()) > 59) return false;
        offset = (z[0] == '-' ? -1 : 1) * (hours * 3600L + std::atoi(minutes.c_str()) * 60L);
    }
    // timegm and mktime carry 2026-02-30 over into March; such a date is refused instead.
    const std::time_t t = zoned || utc ? timegm(&tm) : std::mktime(&tm);
    // The hour is only checked against 23, not compared: mktime may shift a local time that a
    // clock change skips.
    if (t == static_cast<std::time_t>(-1) || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
        tm.tm_mday != asked.tm_mday || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec || asked.tm_hour > 23) {
        return false;
    }
    // 03:04+01:00 is 02:04 UTC, hence the subtraction.
    ms = (static_cast<int64_t>(t) - offset) * 1000;
    return true;
}

}  // namespace host
