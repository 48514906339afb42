// The command line's manners, as the GNU tools have them: help text wrapped at word boundaries to the width of the
// terminal, and usage errors that name the program and end with a hint to --help.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Formatter;
class ParseError;
class Validator;
} // namespace CLI

namespace qv3 {

// The exit statuses, as the help and the manual page list them.
inline constexpr std::string_view ExitStatusHelp =
    "Exit status: 0 every file updated (or shown); 1 some file not recognised; 2 a file failed, an error ended the "
    "run, or the command line was wrong; 124 stopped by --stop-after; 130 interrupted (Ctrl-C); 143 terminated "
    "(SIGTERM).";

// The width help text is wrapped to: the terminal's that standard output is on; otherwise COLUMNS when it holds a
// number; otherwise 80. Never below 40.
std::size_t HelpWidth();

// text wrapped at spaces so that no line is longer than width where words allow (a longer word stands alone).
// The first line starts after `first` characters already on it, the next ones are indented by `hanging`. Line
// ends in text are kept.
std::string WrapText(std::string_view text, std::size_t width, std::size_t first, std::size_t hanging);

// A formatter for CLI11 that wraps every description, the footers and the usage line to width.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter(std::size_t width);

// The check of a numeric option that takes a whole number from low to high, shown in the help as "UINT in [low -
// high]". It takes what the option's conversion takes, and refuses anything else saying which of three it is: no
// number, no whole number, or a number out of the range; each message gives the range.
CLI::Validator WholeNumberIn(unsigned low, unsigned high);

// Reports a failed parse of app's command line: the help or the version on out when they were asked for (status
// 0), otherwise "qv3: <what is wrong>" and "Try 'qv3 [COMMAND] --help' for more information." on err (status 2).
// An unknown command is named. args are the arguments after the program's name.
int ReportParseError(const CLI::App& app, const CLI::ParseError& error, int argc, const char* const* argv,
                     std::ostream& out, std::ostream& err);

} // namespace qv3
