#include "cli/HelpFormatter.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace qv3 {

namespace {

constexpr std::size_t MinimumWidth = 40;

std::size_t TerminalWidth() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return static_cast<std::size_t>(std::max(0, info.srWindow.Right - info.srWindow.Left + 1));
#else
  winsize size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
#endif
  return 0;
}

// The column the descriptions start at: room for most option names on wide terminals, less on narrow ones.
std::size_t DescriptionColumn(std::size_t width) { return width >= 80 ? 30 : std::max<std::size_t>(12, width / 3); }

class THelpFormatter final : public CLI::Formatter {
public:
  explicit THelpFormatter(std::size_t width) : FWidth(width) { column_width(DescriptionColumn(width)); }

  std::string make_option(const CLI::Option* opt, bool positional) const override {
    return Item(make_option_name(opt, positional) + make_option_opts(opt), make_option_desc(opt));
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return Item(sub->get_display_name(true), sub->get_description());
  }
  std::string make_description(const CLI::App* app) const override {
    const std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : WrapText(text, FWidth, 0, 0);
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    return WrapText(CLI::Formatter::make_usage(app, std::move(name)), FWidth, 0, 4);
  }
  std::string make_footer(const CLI::App* app) const override {
    // Line by line: a line that is a list entry (text, two spaces or more, text) continues below its second part.
    std::istringstream lines(CLI::Formatter::make_footer(app));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t text = line.find_first_not_of(' ');
      std::size_t hanging = text == std::string::npos ? 0 : text + 2;
      const std::size_t gap = line.find("  ", text == std::string::npos ? 0 : text);
      if (gap != std::string::npos) {
        const std::size_t second = line.find_first_not_of(' ', gap);
        if (second != std::string::npos && second < FWidth * 2 / 3) hanging = second;
      }
      out += WrapText(line, FWidth, 0, hanging);
      out += '\n';
    }
    return out;
  }

private:
  // "  NAME   description", the description wrapped in its column; a long name has the description below it.
  std::string Item(const std::string& name, const std::string& description) const {
    const std::size_t column = get_column_width();
    std::string out = "  " + name;
    if (out.size() > FWidth) out = "  " + WrapText(name, FWidth, 2, 6);
    if (description.empty()) return out + '\n';
    if (out.size() + 1 > column) {
      out += '\n';
      out.append(column, ' ');
    } else {
      out.append(column - out.size(), ' ');
    }
    return out + WrapText(description, FWidth, column, column) + '\n';
  }

  std::size_t FWidth;
};

} // namespace

std::size_t HelpWidth() {
  std::size_t width = TerminalWidth();
  if (width == 0) {
    const char* columns = std::getenv("COLUMNS");
    if (columns && *columns) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(columns, &end, 10);
      if (*end == '\0' && value > 0 && value < 100000) width = value;
    }
  }
  if (width == 0) width = 80;
  return std::max(width, MinimumWidth);
}

std::string WrapText(std::string_view text, std::size_t width, std::size_t first, std::size_t hanging) {
  std::string out;
  std::size_t column = first;
  bool lineStart = true; // nothing but indentation on the line so far
  bool indent = false;   // the line's indentation is still to be written: an empty line gets none
  const auto newLine = [&] {
    out += '\n';
    column = hanging;
    lineStart = true;
    indent = true;
  };
  const auto put = [&](std::string_view piece) {
    if (indent) out.append(hanging, ' ');
    indent = false;
    out.append(piece);
    column += piece.size();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      newLine();
      ++i;
      continue;
    }
    std::size_t end = text.find_first_of(" \n", i);
    if (end == std::string_view::npos) end = text.size();
    if (end == i) {
      // Spaces: at the start of a line they are its indentation and stay; between words they are a gap, which
      // becomes a line end when the next word does not fit.
      end = text.find_first_not_of(' ', i);
      if (end == std::string_view::npos) end = text.size();
      std::size_t word = text.find_first_of(" \n", end);
      if (word == std::string_view::npos) word = text.size();
      if (!lineStart && word > end && column + (end - i) + (word - end) > width)
        newLine();
      else if (end < text.size() && text[end] != '\n')
        put(std::string(end - i, ' '));
      i = end;
      continue;
    }
    if (!lineStart && column + (end - i) > width) newLine();
    put(text.substr(i, end - i));
    lineStart = false;
    i = end;
  }
  return out;
}

std::shared_ptr<CLI::Formatter> MakeHelpFormatter(std::size_t width) { return std::make_shared<THelpFormatter>(width); }

CLI::Validator WholeNumberIn(unsigned low, unsigned high) {
  const std::string range = "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  CLI::Validator check(
      [low, high, range](std::string& input) -> std::string {
        unsigned value = 0;
        if (CLI::detail::lexical_cast(input, value)) {
          if (value >= low && value <= high) return {};
          return input + " is out of range; " + range;
        }
        std::int64_t whole = 0;
        if (CLI::detail::lexical_cast(input, whole)) return input + " is out of range; " + range;
        double number = 0;
        if (CLI::detail::lexical_cast(input, number) && std::isfinite(number)) {
          if (number == std::trunc(number)) return input + " is out of range; " + range;
          return input + " is not a whole number; " + range;
        }
        return "'" + input + "' is not a number; " + range;
      },
      "UINT in [" + std::to_string(low) + " - " + std::to_string(high) + "]");
  return check;
}

int ReportParseError(const CLI::App& app, const CLI::ParseError& error, int argc, const char* const* argv,
                     std::ostream& out, std::ostream& err) {
  if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    // --help or --version: CLI11 prints them, for the command that was asked.
    CLI::App& parsed = const_cast<CLI::App&>(app);
    parsed.exit(error, out, err);
    return 0;
  }
  std::string command;
  const CLI::App* parsed = &app;
  for (const CLI::App* sub : app.get_subcommands()) {
    command = sub->get_name();
    parsed = sub;
  }
  std::string message = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    // Arguments left over: name the first as a coreutils program would.
    const std::vector<std::string> extras = parsed->remaining();
    if (!extras.empty()) {
      const std::string& first = extras.front();
      message = (first.size() > 1 && first[0] == '-' ? "unrecognised option '" : "unexpected argument '") + first + "'";
    }
  }
  if (command.empty()) {
    // No command was taken: the first argument is an option the top level does not know, or no command's name.
    std::string known;
    const std::vector<const CLI::App*> subs = app.get_subcommands({});
    for (std::size_t i = 0; i < subs.size(); ++i)
      known += (i == 0 ? "" : i + 1 == subs.size() ? " or " : ", ") + subs[i]->get_name();
    if (argc < 2)
      message = "a command is required: " + known;
    else if (argv[1][0] == '-' && argv[1][1] != '\0')
      message = "unrecognised option '" + std::string(argv[1]) + "'";
    else
      message = "unknown command '" + std::string(argv[1]) + "' (the commands are " + known + ")";
  }
  err << "qv3: " << message << '\n'
      << "Try 'qv3 " << (command.empty() ? "" : command + " ") << "--help' for more information.\n";
  return 2;
}

} // namespace qv3
