// Walking a command line against its option table, and the value kinds the tables use.
#include "OptionTable.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "OskvelVersion.h"

namespace cmdline {

namespace {

// Turns an argument list into a chosen command and stored values. Parse picks the Command,
// ParseOptions walks the remaining arguments and passes each option's text to the take function of
// its Value, and CheckTogether applies the rules between options at the end. Values are stored as
// they are met, so a later refusal leaves earlier ones already written. The factories further down
// build the take functions; those given an output reference keep it, so the target must outlive
// the table. Refusals leave as a UsageError thrown here.
[[noreturn]] void Usage(const std::string& message) { throw UsageError(message); }

// The result points into c.options, so it holds only while that vector is unchanged. Empty aliases
// are skipped so that an empty argument does not match an option without one.
const Option* Find(const Command& c, const std::string& name) {
    for (const Option& o : c.options) {
        if (o.name == name || (!o.alias.empty() && o.alias == name)) return &o;
    }
    return nullptr;
}

// What was given, checked against the rules between options once every argument is read.
void CheckTogether(const Command& c, const std::set<std::string>& seen) {
    for (const Option& o : c.options) {
        if (!o.required || seen.count(o.name) != 0) continue;
        Usage(c.name.empty() ? Spelled(o) + " is required" : c.name + " needs " + Spelled(o));
    }
    // seen holds main names even where an alias was typed, so needs and excludes must be written
    // with the main name to match.
    for (const Option& o : c.options) {
        if (seen.count(o.name) == 0) continue;
        if (!o.excludes.empty() && seen.count(o.excludes) != 0)
            Usage(o.name + " and " + o.excludes + " do not go together");
        if (!o.needs.empty() && seen.count(o.needs) == 0) {
            const Option* other = Find(c, o.needs);
            Usage(o.name + " needs " + (other != nullptr ? Spelled(*other) : o.needs));
        }
    }
}

std::string ParseOptions(const Command& c, const std::vector<std::string>& args, std::size_t first) {
    std::set<std::string> seen;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string name = args[i];
        std::string inlineValue;
        bool hasInline = false;
        const Option* o = Find(c, name);
        // The whole argument is tried first, and only a miss is split at the first '='.
        // "--rounds=5" becomes "--rounds" with the value "5", and any further '=' stays in the
        // value. Single-dash spellings match only whole, and a lone "--" is refused.
        if (o == nullptr) {
            if (name.rfind("--", 0) != 0 || name.size() == 2) Usage("unexpected argument '" + name + "'");
            const auto eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                hasInline = true;
                name.erase(eq);
            }
            o = Find(c, name);
        }
        if (o == nullptr) Usage("unknown option " + name + (c.name.empty() ? "" : " for " + c.name));
        // Keyed on the main name, so an option and its alias count as the same one given twice.
        if (!seen.insert(o->name).second && !o->repeatable) Usage(o->name + " is given twice");
        if (o->meta.empty()) {
            if (hasInline) Usage(o->name + " takes no value");
            o->value.take(o->name, "");
        } else if (hasInline) {
            o->value.take(o->name, inlineValue);
        } else {
            if (i + 1 >= args.size()) Usage(o->name + " needs a value");
            // The next argument is consumed whatever it looks like, even one that starts with
            // dashes; take decides whether it will do.
            o->value.take(o->name, args[++i]);
        }
        // Returning here skips CheckTogether, so a stopping option works without the required
        // ones. Faults in earlier arguments have already been thrown.
        if (o->stops) return o->name;
    }
    CheckTogether(c, seen);
    return "";
}

}  // namespace

Parsed Parse(const Program& program, const std::vector<std::string>& args) {
    Parsed p;
    // commands must not be empty. The pointer refers into program, which has to outlive the
    // returned Parsed.
    p.command = &program.commands.front();
    if (program.commands.size() > 1 && !args.empty()) {
        if (args[0] == "help") {
            p.stop = "--help";
            if (args.size() > 2) Usage("unexpected argument '" + args[2] + "' after help " + args[1]);
            if (args.size() == 1) return p;
            for (const Command& c : program.commands) {
                if (!c.name.empty() && c.name == args[1]) {
                    p.command = &c;
                    return p;
                }
            }
            std::string names;
            for (const Command& c : program.commands) {
                if (!c.name.empty()) names += (names.empty() ? "" : ", ") + c.name;
            }
            Usage("no command '" + args[1] + "' to help with (commands: " + names + ")");
        }
        for (const Command& c : program.commands) {
            if (!c.name.empty() && c.name == args[0]) p.command = &c;
        }
    }
    // A named command skips its own word. When the unnamed one is kept, the walk starts at 0, so
    // an unknown word such as "foo" is refused there as an unexpected argument.
    p.stop = ParseOptions(*p.command, args, p.command->name.empty() ? 0 : 1);
    return p;
}

std::string Spelled(const Option& o) { return o.meta.empty() ? o.name : o.name + " " + o.meta; }

void Refuse(const std::string& option, const std::string& wanted, const std::string& text) {
    Usage(option + " needs " + wanted + ", not '" + text + "'");
}

Value Text(std::string& out, Complete complete) {
    return {[&out](const std::string& option, const std::string& text) {
                if (text.empty()) Usage(option + " needs a non-empty value");
                out = text;
            },
            "x", "", complete};
}

Value Whole(unsigned long min, unsigned long max, std::function<void(unsigned long)> store) {
    auto take = [min, max, store = std::move(store)](const std::string& option, const std::string& text) {
        const std::string wanted = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        // Checked before strtoul, which would itself accept leading spaces and a sign, and would
        // wrap "-1" to a huge number.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) Refuse(option, wanted, text);
        // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
        // refuse a good number.
        errno = 0;
        const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
        if (errno == ERANGE || v < min || v > max) Refuse(option, wanted, text);
        store(v);
    };
    // One past the maximum is refused whatever unsigned long holds: out of range or too long.
    const unsigned long long above = max;
    // For 1 to 10 the sample is "1" and the refused text "11". The appended "0" serves only a
    // maximum where adding one would wrap to 0.
    return {take, std::to_string(min), above < ULLONG_MAX ? std::to_string(above + 1) : std::to_string(above) + "0"};
}

Value Whole(unsigned long min, unsigned long max, unsigned long& out) {
    return Whole(min, max, [&out](unsigned long v) { out = v; });
}

Value Seconds(double& out, bool zero) {
    return {[&out, zero](const std::string& option, const std::string& text) {
                char* end = nullptr;
                errno = 0;
                // end must reach the terminator, which refuses "1.5x". strtod also reads "inf" and
                // "nan", hence the finite check.
                const double v = std::strtod(text.c_str(), &end);
                // Past about three years the deadline would leave the clock's range.
                if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0.0 ||
                    (v == 0.0 && !zero) || v > 1e8) {
                    Refuse(option, zero ? "a number of seconds, 0 or more" : "a number of seconds above 0", text);
                }
                out = v;
            },
            "1.5", zero ? "-1" : "0"};
}

std::string DurationText(double ms) {
    char text[32];
    if (ms >= 1000) {
        std::snprintf(text, sizeof text, "%g s", ms / 1000);
    } else {
        std::snprintf(text, sizeof text, "%g ms", ms);
    }
    return text;
}

Value Duration(TimeUnit bare, double minMs, double maxMs, bool wholeMs, std::function<void(double ms)> store) {
    // Unlike DurationText this puts no space before the unit, as take expects, and uses seconds
    // only for whole ones: 3000 gives "3s", 1500 gives "1500ms".
    const auto spelled = [](double ms) {
        char text[32];
        if (ms >= 1000 && std::fmod(ms, 1000) == 0) {
            std::snprintf(text, sizeof text, "%gs", ms / 1000);
        } else {
            std::snprintf(text, sizeof text, "%gms", ms);
        }
        return std::string(text);
    };
    const std::string wanted = "a time from " + spelled(minMs) + " to " + spelled(maxMs) + " such as 500ms or 3s";
    auto take = [=](const std::string& option, const std::string& text) {
        std::size_t digits = 0;
        while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
            ++digits;
        const std::string number = text.substr(0, digits), unit = text.substr(digits);
        // Digits with at most one point, and a digit on at least one side of it.
        if (number.empty() || number.size() > 12 || number == "." || number.find('.') != number.rfind('.') ||
            (unit != "" && unit != "s" && unit != "ms")) {
            Refuse(option, wanted, text);
        }
        // number holds only digits and at most one point by now, so no end check is needed.
        const double v = std::strtod(number.c_str(), nullptr);
        double ms = 0;
        if (unit == "s") {
            ms = v * 1000;
        } else if (unit == "ms") {
            // With bare seconds "2" becomes 2000 and "60" still counts, while "500" falls through
            // to the refusal that asks for a unit.
            ms = v;
        } else if (bare == TimeUnit::Seconds && v <= kBareSecondsMax) {
            ms = v * 1000;
        } else if (bare == TimeUnit::Milliseconds && v >= kBareMillisecondsMin) {
            ms = v;
        } else {
            char limit[16];
            std::snprintf(limit, sizeof limit, "%g",
                          bare == TimeUnit::Seconds ? kBareSecondsMax : kBareMillisecondsMin);
            Usage(option + " '" + text + "' has no unit, and " + text + " could be seconds or milliseconds: write " +
                  text + "ms or " + text + "s (without a unit " + option + " counts " +
                  (bare == TimeUnit::Seconds ? std::string("seconds, up to ") + limit
                                             : std::string("milliseconds, from ") + limit) +
                  ")");
        }
        // The limits apply after conversion, so they hold alike for either unit and for bare
        // numbers.
        if (ms < minMs || ms > maxMs) Refuse(option, wanted, text);
        // "1.5s" passes as 1500, while "0.5ms" is refused.
        if (wholeMs && ms != std::floor(ms)) Refuse(option, "whole milliseconds (" + wanted + ")", text);
        store(ms);
    };
    // The samples are fixed, so the range must include 2000 ms or 500 ms for them to be accepted.
    // A maximum of 60000 with bare seconds gives "61s" as the refused text.
    return {take, bare == TimeUnit::Seconds ? "2" : "500",
            bare == TimeUnit::Seconds ? spelled(maxMs + 1000) : spelled(maxMs + 1)};
}

Value Choice(std::vector<std::string> choices, std::string& out) {
    // Copied before choices is moved into the lambda; the list must not be empty.
    const std::string sample = choices.front();
    return {[&out, choices = std::move(choices)](const std::string& option, const std::string& text) {
                std::string names;
                for (const std::string& c : choices) {
                    if (c == text) {
                        out = text;
                        return;
                    }
                    // The list is complete only when nothing matched, which is when Refuse needs
                    // it.
                    names += (names.empty() ? "" : " or ") + c;
                }
                Refuse(option, names, text);
            },
            sample, sample + "x"};
}

Value Switch(bool& out) {
    // Only ever sets true, so the caller must initialise out to false.
    return {[&out](const std::string&, const std::string&) { out = true; }, "", ""};
}

Value Switch() {
    return {[](const std::string&, const std::string&) {}, "", ""};
}

// ParseOptions returns the main name, so "-h" also reports "--help" as the stop.
Option HelpOption() { return Option("--help", "", Switch(), "this help.").Alias("-h").Stops(); }

Option VersionOption() {
    return Option("--version", "", Switch(), "the version and the commit it was built from.").Stops();
}

std::string VersionLine(const std::string& program) {
    return program + " " + oskvel_version::kVersion + " (commit " + oskvel_version::kCommit + ")";
}

}  // namespace cmdline
