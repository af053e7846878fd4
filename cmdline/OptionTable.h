// One declaration per command-line option: how its value is checked and stored, and the words
// that explain it. The dev host and the simulator parse with it and write from the same table
// their --help, a man page and a bash completion (CommandDocs.h).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cmdline {

// A command line refused: the one line to print, without the program's name in front.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a shell may offer for an option's value.
enum class Complete { Nothing, File, Directory };

// How one option's value is read. `take` checks the text and stores it, or throws UsageError
// naming the option; a switch's `take` gets an empty text. `sample` is a value it takes and
// `refused` one it does not, for the tests that walk a table.
struct Value {
    std::function<void(const std::string& option, const std::string& text)> take;
    std::string sample;
    std::string refused;
    Complete complete = Complete::Nothing;
};

struct Option {
    Option(std::string optionName, std::string valueName, Value reads, std::string text)
        : name(std::move(optionName)), meta(std::move(valueName)), value(std::move(reads)), help(std::move(text)) {}

    Option& Required() {
        required = true;
        return *this;
    }
    Option& Repeatable() {
        repeatable = true;
        return *this;
    }
    Option& Needs(std::string other) {
        needs = std::move(other);
        return *this;
    }
    Option& Excludes(std::string other) {
        excludes = std::move(other);
        return *this;
    }
    Option& Stops() {
        stops = true;
        return *this;
    }
    Option& Hidden() {
        hidden = true;
        return *this;
    }
    Option& Alias(std::string other) {
        alias = std::move(other);
        return *this;
    }

    std::string name;  // "--rounds"
    std::string meta;  // "N", as in "--rounds N"; empty for a switch, which takes no value
    Value value;
    // One paragraph, wrapped where it is printed; after a '\n', a line that starts with a space
    // is printed as it is (an example).
    std::string help;
    bool required = false;
    bool repeatable = false;
    std::string needs;     // an option this one goes only with
    std::string excludes;  // an option this one does not go with
    bool stops = false;    // the rest is not read and nothing is required (--help)
    bool hidden = false;   // in no help, man page or completion: for the build
    std::string alias;     // a second spelling ("-h")
};

struct Exit {
    int code;
    std::string meaning;
};

struct Command {
    std::string name;     // empty: the program's own, without a command word
    std::string summary;  // what it does, in a few words without a full stop
    // Printed as written, after the synopsis and after the options; paragraphs are apart by an
    // empty line, and lines that start with a space are kept as they are in the man page too.
    std::string about;
    std::vector<Option> options;
    std::string notes;
    std::vector<Exit> exits;
    std::string exitNote;  // after the list of exit codes
};

// A section of the man page beside the commands' (a reference of the files they read): prose as
// Command::about is written.
struct Section {
    std::string title;  // "SETTINGS"
    std::string text;
};

struct Program {
    std::string name;
    std::vector<Command> commands;  // the first is the program's own
    std::vector<Section> sections;  // in the man page after the commands
};

struct Parsed {
    const Command* command = nullptr;
    std::string stop;  // the stopping option that ended the walk ("--help" also for `help`), or empty
};

// Reads the arguments after the program's name: a command word when the program has commands
// ("help [COMMAND]" among them), then "--name value", "--name=value" or a switch alone, each at
// most once unless repeatable. Whatever is refused throws UsageError with its line.
Parsed Parse(const Program& program, const std::vector<std::string>& args);

// The value kinds the tables use. Every refusal names the option and the text it was given.
Value Text(std::string& out, Complete complete = Complete::Nothing);  // any text but an empty one
Value Whole(unsigned long min, unsigned long max, std::function<void(unsigned long)> store);
Value Whole(unsigned long min, unsigned long max, unsigned long& out);
Value Seconds(double& out, bool zero);  // a finite number of seconds, above 0 or (zero) 0 too

// A time with its unit, "500ms" or "3s" (a fraction too: "1.5s", "0.5ms"), from `minMs` to
// `maxMs`, stored in milliseconds. One command's --timeout counts seconds and another's
// milliseconds, so a number without a unit is taken in `bare` only where it cannot be meant in
// the other: seconds up to kBareSecondsMax, milliseconds from kBareMillisecondsMin; any other
// bare number is refused, asking for the unit. `wholeMs`: a fraction of a millisecond is refused.
enum class TimeUnit { Seconds, Milliseconds };
constexpr double kBareSecondsMax = 60;
constexpr double kBareMillisecondsMin = 100;
Value Duration(TimeUnit bare, double minMs, double maxMs, bool wholeMs, std::function<void(double ms)> store);
// "3 s", "500 ms", "1.5 s": a time in milliseconds as a person reads it.
std::string DurationText(double ms);
Value Choice(std::vector<std::string> choices, std::string& out);
Value Switch(bool& out);
Value Switch();  // for an option whose meeting is all there is to it (--help)

// "OPTION needs WANTED, not 'TEXT'", for the value kinds of the tables.
[[noreturn]] void Refuse(const std::string& option, const std::string& wanted, const std::string& text);

// "--rounds N", or a switch's name alone.
std::string Spelled(const Option& o);

// The options every command has.
Option HelpOption();
Option VersionOption();

// "NAME 0.1.0 (commit abc123)".
std::string VersionLine(const std::string& program);

}  // namespace cmdline
