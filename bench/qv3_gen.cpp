// qv3-gen: writes a sample data file of N records (see sample_data.h for the schema).
//
// Exit status: 0 written, 1 the file could not be made, 2 wrong arguments.
#include "bench/sample_data.h"

#include "platform/runtime/Errors.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// Turns the command line into a record count, a seed, header options and an output path, then has
// WriteSampleFile build and save the data. ParseArguments does its checking first and throws
// TUsageError, so a wrong command line ends with status 2 before the output file is touched.
// Failures while writing arrive as std::exception and end with status 1. Errors go to standard
// error, the summary to standard output.
constexpr const char* Usage =
    "usage: qv3-gen --records N [--seed S] [--version V | --no-header | --bad-signature] [--compress] OUT\n"
    "\n"
    "Writes a data file of N records with a mixed schema (integer, string, float, currency,\n"
    "large integer, boolean, date-time, wide string, memo and blob columns; some nulls) to OUT,\n"
    "replacing OUT if it exists. The same arguments always give the same file.\n"
    "\n"
    "  --records N      number of records, 0 to 2147483647\n"
    "  --seed S         seed of the pseudo-random values (default 1), 0 to 18446744073709551615\n"
    "  --version V      stamp a header of version V (default 3540); below 3531 the tool rebuilds the file\n"
    "  --no-header      write no header: the tool does not recognise the file\n"
    "  --bad-signature  stamp a header whose signature is wrong: not recognised either\n"
    "  --compress       write one zlib stream of the data packet, as the compressed versioned save does\n"
    "  -h, --help       show this text\n";

// Not derived from std::exception, so the handler around the writing in main would not catch it;
// parsing has to stay inside the first try block.
struct TUsageError {
  std::string Message;
};

std::uint64_t ParseNumber(std::string_view option, std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so end must be the end of text:
  // "12x" parses as 12 but stops at x and is refused. Overflow of the type shows in ec, a smaller
  // excess in the test against max.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
    throw TUsageError{std::string(option) + " takes a whole number from 0 to " + std::to_string(max) + ", not '" +
                      std::string(text) + "'"};
  return value;
}

// Signed, unlike ParseNumber, so negative versions are accepted; the range is that of the type
// itself, and ec alone reports a number outside it.
std::int32_t ParseVersion(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw TUsageError{"--version takes a whole number from -2147483648 to 2147483647, not '" + std::string(text) + "'"};
  return value;
}

struct TArguments {
  std::uint64_t Records = 0;
  std::uint64_t Seed = 1;
  qv3::bench::TSampleFileOptions Options;
  std::filesystem::path Out;
  // When set, parsing stopped early and Records and Out are not filled in, so main tests it before
  // using them.
  bool Help = false;
};

TArguments ParseArguments(int argc, char** argv) {
  TArguments args;
  // Optional, so that a given 0 can be told from a missing option. A repeated --records replaces
  // the earlier value, while a second output name is an error.
  std::optional<std::uint64_t> records;
  std::optional<std::string> out;
  bool optionsEnded = false;
  // Shared by the three header options, so even --version given twice is refused.
  bool headerChosen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" has size 1 and so counts as the output name, as does whatever follows "--".
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        optionsEnded = true;
        continue;
      }
      if (arg == "-h" || arg == "--help") {
        args.Help = true;
        return args;
      }
      if (arg == "--no-header" || arg == "--bad-signature" || arg == "--compress") {
        if (arg == "--compress") {
          args.Options.Compress = true;
          continue;
        }
        if (headerChosen) throw TUsageError{"choose one of --version, --no-header and --bad-signature"};
        headerChosen = true;
        args.Options.Header =
            arg == "--no-header" ? qv3::bench::THeaderKind::None : qv3::bench::THeaderKind::BadSignature;
        continue;
      }
      // --name VALUE or --name=VALUE
      std::string_view name = arg;
      std::optional<std::string_view> value;
      // Splits at the first '=': "--seed=7" gives "--seed" and "7". "--seed=" gives an empty
      // value, which ParseNumber refuses, instead of taking the next argument.
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
      if (name != "--records" && name != "--seed" && name != "--version")
        throw TUsageError{"unknown option '" + std::string(arg) + "'"};
      if (!value) {
        if (i + 1 >= argc) throw TUsageError{std::string(name) + " needs a value"};
        // Takes the next argument whatever it looks like, so "--version -5" works; the increment
        // keeps the loop from reading it again as an option.
        value = argv[++i];
      }
      if (name == "--version") {
        if (headerChosen) throw TUsageError{"choose one of --version, --no-header and --bad-signature"};
        headerChosen = true;
        args.Options.Version = ParseVersion(*value);
      } else if (name == "--records")
        records = ParseNumber(name, *value, qv3::bench::MaxSampleRecords);
      else
        args.Seed = ParseNumber(name, *value, UINT64_MAX);
      continue;
    }
    if (out) throw TUsageError{"more than one output file given ('" + *out + "', '" + std::string(arg) + "')"};
    out = std::string(arg);
  }
  if (!records) throw TUsageError{"--records is required"};
  if (!out) throw TUsageError{"no output file given"};
  args.Records = *records;
  args.Out = *out;
  return args;
}

} // namespace

int main(int argc, char** argv) {
  TArguments args;
  try {
    args = ParseArguments(argc, argv);
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "qv3-gen: %s\nTry 'qv3-gen --help'.\n", e.Message.c_str());
    return 2;
  }
  if (args.Help) {
    std::fputs(Usage, stdout);
    return 0;
  }

  try {
    // The time covers generating the records as well as saving them, on a clock that never runs
    // backwards.
    const auto start = std::chrono::steady_clock::now();
    const std::uintmax_t bytes = qv3::bench::WriteSampleFile(args.Out, args.Records, args.Seed, args.Options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("qv3-gen: wrote %s: %llu records, %llu bytes, seed %llu (%.2f s)\n", plat::PathToUtf8(args.Out).c_str(),
                static_cast<unsigned long long>(args.Records), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(args.Seed), took.count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv3-gen: cannot write %s: %s\n", plat::PathToUtf8(args.Out).c_str(), e.what());
    return 1;
  }
}
