// What a program's option table says to a reader: --help, a man page, a bash completion. Each is
// written from the table alone, so an option cannot be parsed and left unexplained.
#pragma once

#include <string>

#include "OptionTable.h"

namespace cmdline {

// The usage, the command's own text and its options, at most kHelpWidth columns (an option's
// example lines excepted). The program's own command also lists the others.
std::string HelpText(const Program& program, const Command& command);

// roff for man(7), section 1: every command, its options, the program's sections and its exit codes.
std::string ManPage(const Program& program, const std::string& version);

// A bash script that completes the command words, the option names of the command being typed
// and, for an option that names a file or a directory, the file.
std::string BashCompletion(const Program& program);

inline constexpr std::size_t kHelpWidth = 96;

}  // namespace cmdline
