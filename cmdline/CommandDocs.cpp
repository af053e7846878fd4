// --help, the man page and the bash completion, each written from a program's option table.
#include "CommandDocs.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <vector>

namespace cmdline {

namespace {

// As the list of options shows it, with its second spelling.
std::string Listed(const Option& o) { return (o.alias.empty() ? "" : o.alias + ", ") + Spelled(o); }

// The synopsis, the help, the man page and the completion all filter through this, so a hidden
// option appears in none of them.
bool Shown(const Option& o) { return !o.hidden; }

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Empty lines in the middle are kept, which RoffProse needs to find paragraphs; a final newline
// adds no extra line.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Words filled into lines of at most `width` columns: the first line after `first`, the others
// after `indent` spaces. A word longer than a line gets a line of its own.
std::string Fill(const std::vector<std::string>& words, const std::string& first, std::size_t indent,
                 std::size_t width) {
    // out collects the whole text, while line repeats only the current line so that its width can
    // be measured.
    std::string out = first, line = first;
    bool lineHasWord = false;
    for (const std::string& w : words) {
        // The 1 is the space before the word. With width 10, "  abc" and "defgh" would make 5 + 1
        // + 5 = 11 columns, so the word moves down. A line without a word never breaks, which
        // keeps a too long word from leaving an empty line above it.
        if (lineHasWord && line.size() + 1 + w.size() > width) {
            out += "\n" + std::string(indent, ' ');
            line = std::string(indent, ' ');
            lineHasWord = false;
        }
        // The first word gets no space of its own, because first and the indent already end where
        // the text starts.
        const std::string piece = lineHasWord ? " " + w : w;
        out += piece;
        line += piece;
        lineHasWord = true;
    }
    return out + "\n";
}

// The synopsis words of a command: required options bare, the others in brackets, an option
// and the ones that exclude it as alternatives, a repeatable one followed by "...".
std::vector<std::string> SynopsisWords(const Command& c) {
    std::vector<std::string> words;
    std::set<std::string> done;
    for (const Option& o : c.options) {
        // done holds the options already printed as an alternative of an earlier one, so they
        // don't get a second item.
        if (!Shown(o) || o.stops || done.count(o.name) != 0) continue;
        std::string item = Spelled(o);
        for (const Option& x : c.options) {
            if (Shown(x) && x.excludes == o.name) {
                item += " | " + Spelled(x);
                done.insert(x.name);
            }
        }
        // Brackets go on before the dots: an optional, repeatable "--a X" becomes "[--a X]...".
        if (!o.required) item = "[" + item + "]";
        if (o.repeatable) item += "...";
        // An item is one word for filling: its own spaces do not break.
        std::replace(item.begin(), item.end(), ' ', '\x01');
        words.push_back(item);
    }
    return words;
}

std::string Unbreak(std::string s) {
    std::replace(s.begin(), s.end(), '\x01', ' ');
    return s;
}

// One synopsis line per command: the command alone, or the program's own with every command
// after it and `help`.
std::string Synopsis(const Program& p, const Command& c, const std::string& lead, std::size_t width) {
    std::string out;
    auto line = [&](const Command& of, const std::string& prefix) {
        // Continuation lines are indented by start.size() + 1, under the first option. For "usage:
        // prog", 11 characters, that is column 12.
        const std::string start = prefix + p.name + (of.name.empty() ? "" : " " + of.name);
        out += Unbreak(Fill(SynopsisWords(of), start + " ", start.size() + 1, width));
    };
    line(c, lead);
    // The program's own command is an entry in p.commands with an empty name, so fewer than two
    // entries means there are no subcommands to list.
    if (!c.name.empty() || p.commands.size() < 2) return out;
    // Spaces as wide as the lead align the other commands below the first: seven for "usage: ",
    // none for the man page's empty lead.
    const std::string more(lead.size(), ' ');
    for (const Command& other : p.commands) {
        if (!other.name.empty()) line(other, more);
    }
    out += more + p.name + " help [COMMAND]\n";
    return out;
}

std::string ExitList(const Command& c) {
    std::string list;
    for (const Exit& e : c.exits) list += (list.empty() ? "" : ", ") + std::to_string(e.code) + " " + e.meaning;
    return list;
}

// Removes newlines at the end only, so callers can add exactly one; text made of nothing but
// newlines becomes empty.
std::string Trimmed(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// roff: a backslash written as such, minus signs (options) as minus, and no line taken for a request.
std::string Roff(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\\') {
            out += "\\e";
        } else if (ch == '-') {
            out += "\\-";
        } else {
            out += ch;
        }
    }
    // A leading dot or apostrophe would start a roff request; the zero-width \& prevents that. It
    // is added after the loop, which would otherwise escape its backslash: ".x-y" becomes
    // "\&.x\-y". Only the start of the text is checked, so callers pass one line at a time.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Text as the tables hold it, for roff: a paragraph filled again, lines that start with a space
// kept as they are.
std::string RoffProse(const std::string& text) {
    std::string out, filled;
    // verbatim means a .nf is open and still needs its .fi; paragraph means the next line with
    // text must first write .PP.
    bool verbatim = false, paragraph = true;
    auto flush = [&] {
        if (filled.empty()) return;
        out += Roff(filled) + "\n";
        filled.clear();
    };
    for (const std::string& l : LinesOf(Trimmed(text))) {
        if (l.find_first_not_of(' ') == std::string::npos) {
            flush();
            // A blank line also ends an indented block, so the .nf is closed before the next .PP.
            // An indented block with a gap becomes two blocks.
            if (verbatim) out += ".fi\n";
            verbatim = false;
            paragraph = true;
            continue;
        }
        if (paragraph) out += ".PP\n";
        paragraph = false;
        const bool indented = l[0] == ' ';
        if (indented != verbatim) {
            // Text collected so far must be written before .nf, or it would land after the
            // indented lines that follow it.
            flush();
            out += indented ? ".nf\n" : ".fi\n";
            verbatim = indented;
        }
        if (verbatim) {
            out += Roff(l) + "\n";
        } else {
            // The lines of a paragraph are joined into one, so a dot that began a line in the
            // table ends up in mid-line, where roff does not read it as a request.
            filled += (filled.empty() ? "" : " ") + l;
        }
    }
    flush();
    // Text that ends in an indented block has no blank line to close it, and an open .nf would
    // spoil all that follows on the page.
    if (verbatim) out += ".fi\n";
    return out;
}

std::string RoffOptions(const Command& c) {
    std::string out;
    for (const Option& o : c.options) {
        if (!Shown(o)) continue;
        out += ".TP\n";
        // .TP takes the next single line as its tag, so alias, name and value word are put on one
        // line. The font changes are written around the Roff calls, which would escape their
        // backslashes.
        if (!o.alias.empty()) out += "\\fB" + Roff(o.alias) + "\\fR, ";
        out += "\\fB" + Roff(o.name) + "\\fR";
        if (!o.meta.empty()) out += " \\fI" + Roff(o.meta) + "\\fR";
        out += "\n";
        bool verbatim = false;
        for (const std::string& part : LinesOf(o.help)) {
            const bool example = !part.empty() && part[0] == ' ';
            // The requests are written only on a change, so neighbouring example lines share one
            // .nf block.
            if (example != verbatim) out += example ? ".nf\n" : ".fi\n";
            verbatim = example;
            out += Roff(example ? part.substr(part.find_first_not_of(' ')) : part) + "\n";
        }
        if (verbatim) out += ".fi\n";
    }
    return out;
}

std::string Capitalised(std::string s) {
    // toupper is undefined for negative values other than EOF, so a char is made unsigned first.
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// Makes a bash $'...' string with the words separated by newlines: run and help give $'run\nhelp'.
// The generated function sets IFS to a newline, so compgen -W splits it there. The words go in
// unescaped and so must not contain a quote or a backslash.
std::string Quoted(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : "\\n") + w;
    return "$'" + out + "'";
}

}  // namespace

std::string HelpText(const Program& p, const Command& c) {
    std::string out = Synopsis(p, c, "usage: ", kHelpWidth);
    // The about text and the notes keep their own line breaks here; only option help, command
    // summaries and exit codes are filled.
    if (!c.about.empty()) out += "\n" + Trimmed(c.about) + "\n";

    std::size_t longest = 0;
    for (const Option& o : c.options) {
        if (Shown(o)) longest = std::max(longest, Listed(o).size());
    }
    // Two columns of indent and two of gap are added to the longest option, up to a limit of 24: a
    // longest of 12 gives column 16, one of 30 gives 24.
    const std::size_t column = std::min<std::size_t>(longest + 4, 24);
    out += "\n";
    for (const Option& o : c.options) {
        if (!Shown(o)) continue;
        std::string head = "  " + Listed(o);
        // At least two spaces separate option and help. With column 24, a head of 10 is padded by
        // 14, while one of 25 gets two spaces and its text starts late; the lines after it still
        // return to column 24.
        head += std::string(head.size() + 2 <= column ? column - head.size() : 2, ' ');
        bool firstPart = true;
        for (const std::string& part : LinesOf(o.help)) {
            if (!part.empty() && part[0] == ' ') {
                out += std::string(column, ' ') + part.substr(part.find_first_not_of(' ')) + "\n";
            } else {
                out += Fill(Words(part), firstPart ? head : std::string(column, ' '), column, kHelpWidth);
            }
            firstPart = false;
        }
    }
    if (!c.notes.empty()) out += "\n" + Trimmed(c.notes) + "\n";

    // Only the program's own help lists the other commands; the help of a single command stops at
    // its own options.
    if (c.name.empty() && p.commands.size() > 1) {
        out += "\n";
        for (const Command& other : p.commands) {
            if (other.name.empty()) continue;
            std::string head = "  " + other.name;
            head += std::string(column > head.size() + 2 ? column - head.size() : 2, ' ');
            // The summary continues with a semicolon, and the man page adds a full stop to it, so
            // summaries in the tables carry no final punctuation.
            out += Fill(Words(other.summary + "; see " + p.name + " " + other.name + " --help."), head, column,
                        kHelpWidth);
        }
    }
    if (!c.exits.empty()) {
        const std::string note = c.exitNote.empty() ? "" : " " + c.exitNote;
        out += "\n" + Fill(Words("Exit codes: " + ExitList(c) + "." + note), "", 0, kHelpWidth);
    }
    return out;
}

std::string ManPage(const Program& p, const std::string& version) {
    const Command& own = p.commands.front();
    std::string title = p.name;
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    std::string out = ".\\\" Written by " + p.name + " from its option table; edit the table, not this file.\n";
    out += ".TH " + Roff(title) + " 1 \"\" \"" + Roff(version) + "\" \"User Commands\"\n";
    // No hyphenation and a ragged right: option names stay whole and searchable.
    out += ".nh\n.ad l\n";
    out += ".SH NAME\n" + Roff(p.name) + " \\- " + Roff(own.summary) + "\n";
    out += ".SH SYNOPSIS\n.nf\n";
    for (const std::string& l : LinesOf(Synopsis(p, own, "", 78))) out += Roff(l) + "\n";
    out += ".fi\n.SH DESCRIPTION\n" + RoffProse(own.about);
    out += ".SH OPTIONS\n" + RoffOptions(own) + RoffProse(own.notes);
    if (p.commands.size() > 1) {
        out += ".SH COMMANDS\n";
        for (const Command& c : p.commands) {
            if (c.name.empty()) continue;
            out += ".SS \"" + Roff(p.name + " " + c.name) + "\"\n";
            out += Roff(Capitalised(c.summary) + ".") + "\n.PP\n.nf\n";
            for (const std::string& l : LinesOf(Synopsis(p, c, "", 78))) out += Roff(l) + "\n";
            out += ".fi\n" + RoffProse(c.about) + ".PP\nOptions:\n" + RoffOptions(c) + RoffProse(c.notes);
        }
    }
    for (const Section& section : p.sections) out += ".SH " + Roff(section.title) + "\n" + RoffProse(section.text);
    out += ".SH EXIT STATUS\n";
    for (const Command& c : p.commands) {
        if (c.exits.empty()) continue;
        if (p.commands.size() > 1) out += ".SS \"" + Roff(c.name.empty() ? p.name : p.name + " " + c.name) + "\"\n";
        out += ".PD 0\n";
        for (const Exit& e : c.exits) out += ".TP\n.B " + std::to_string(e.code) + "\n" + Roff(e.meaning) + "\n";
        out += ".PD\n";
        if (!c.exitNote.empty()) out += ".PP\n" + Roff(c.exitNote) + "\n";
    }
    return out;
}

std::string BashCompletion(const Program& p) {
    std::string function = "_";
    // Characters other than letters and digits become underscores: "my-tool" gives the function
    // "_my_tool".
    for (char ch : p.name) function += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    std::vector<std::string> commandWords;
    for (const Command& c : p.commands) {
        if (!c.name.empty()) commandWords.push_back(c.name);
    }
    // help is not in the table, so it is added by hand, and only if there are commands. It must
    // stay last, because helpable below drops the last word.
    if (!commandWords.empty()) commandWords.push_back("help");

    std::string files, directories, others, lists, own;
    for (const Command& c : p.commands) {
        std::vector<std::string> names;
        for (const Option& o : c.options) {
            if (!Shown(o)) continue;
            names.push_back(o.name);
            // An option without a value word takes no value, so after it the normal word list is
            // offered and it needs no pattern.
            if (o.meta.empty()) continue;
            // Matched against "$command $prev". For the program's own options the command is
            // empty, so the pattern starts with a space, as in " --out".
            const std::string pattern = "\"" + c.name + " " + o.name + "\"";
            std::string& into = o.value.complete == Complete::File        ? files
                                : o.value.complete == Complete::Directory ? directories
                                                                          : others;
            into += (into.empty() ? "" : "|") + pattern;
        }
        std::string branch = "        " + (c.name.empty() ? std::string("*") : c.name) + ")\n";
        branch += "            words=" + Quoted(names) + "\n";
        if (c.name.empty() && !commandWords.empty()) {
            std::vector<std::string> first = commandWords;
            first.insert(first.end(), names.begin(), names.end());
            // Command names are offered only as the first word, together with the program's own
            // options; later words get the options alone.
            branch += "            ((COMP_CWORD == 1)) && words=" + Quoted(first) + "\n";
        }
        branch += "            ;;\n";
        (c.name.empty() ? own : lists) += branch;
    }
    // The program's own command matches whatever is left, so it comes last.
    lists += own;

    std::string out =
        "# bash completion for " + p.name + ", written from its option table (" + p.name + " --completion bash).\n";
    out += function + "() {\n";
    // IFS is local and holds just a newline, so file names with spaces stay whole in COMPREPLY and
    // the user's shell keeps its own setting.
    out += "    local cur=${COMP_WORDS[COMP_CWORD]} prev= command= words IFS=$'\\n'\n";
    out += "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
    out += "    # --name=value reaches here as \"--name\" \"=\" \"value\".\n";
    // For "--out=fi" cur is "fi" and prev is "=", so prev is taken from one word further back,
    // "--out". Directly after "--out=" cur is the "=" itself and is emptied, while prev is already
    // right.
    out += "    if [[ $cur == = ]]; then\n        cur=\n";
    out +=
        "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n        prev=${COMP_WORDS[COMP_CWORD - 2]}\n    fi\n";
    if (!commandWords.empty()) {
        std::string alternatives;
        for (const std::string& w : commandWords) alternatives += (alternatives.empty() ? "" : "|") + w;
        // The first word counts as a command only once the cursor has moved past it; while it is
        // still being typed, command stays empty.
        out += "    if ((COMP_CWORD > 1)); then\n        case ${COMP_WORDS[1]} in " + alternatives +
               ") command=${COMP_WORDS[1]} ;; esac\n    fi\n";
    }
    out += "    case \"$command $prev\" in\n";
    // Each branch is written only if it has patterns, because bash rejects a case branch without
    // one.
    if (!files.empty()) {
        out += "        " + files + ")\n";
        out += "            compopt -o filenames 2>/dev/null\n";
        out += "            COMPREPLY=($(compgen -f -- \"$cur\"))\n            return\n            ;;\n";
    }
    if (!directories.empty()) {
        out += "        " + directories + ")\n";
        out += "            compopt -o filenames 2>/dev/null\n";
        out += "            COMPREPLY=($(compgen -d -- \"$cur\"))\n            return\n            ;;\n";
    }
    if (!others.empty()) {
        // Values that are neither files nor directories get an empty reply and return, so option
        // names are not offered in their place.
        out += "        " + others + ")\n";
        out += "            COMPREPLY=()\n            return\n            ;;\n";
    }
    out += "    esac\n";
    out += "    case $command in\n";
    if (!commandWords.empty()) {
        // The commands without the final help, since these are the words offered after "help", and
        // only in the position right behind it.
        std::vector<std::string> helpable(commandWords.begin(), commandWords.end() - 1);
        out += "        help)\n";
        out += "            COMPREPLY=()\n";
        out += "            ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W " + Quoted(helpable) + " -- \"$cur\"))\n";
        out += "            return\n            ;;\n";
    }
    // case takes the first match, so these branches follow help): the last of them can be the
    // program's own "*", which would catch help as well.
    out += lists;
    out += "    esac\n";
    out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
    out += "}\n";
    out += "complete -F " + function + " " + p.name + "\n";
    return out;
}

}  // namespace cmdline
