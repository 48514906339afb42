// The shell completion that the package installs, run in a real bash against the real qv3's options.
#include "Program.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qv3test::Lines;
using qv3test::TChild;
using qv3test::TProgramRun;

// Each case feeds a typed command line to the completion function in a fresh bash and compares the
// words offered with what is expected. For options, the expectation is read from the program's own
// help, so an option added on one side only fails the test. For commands, files and values it is a
// fixed table over a small folder.
class Qv3Completion : public ::testing::Test {
protected:
  // What bash offers for the command line typed so far (a trailing space starts a new word), in folder.
  std::vector<std::string> Complete(const std::string& typed, const fs::path& folder) {
    // Bash gets the completion script as $0, the typed text as $1 and the folder as $2. The cd
    // comes before source, so a relative script path would be looked up in the folder. read drops
    // a trailing space, so an empty word is appended for it: "qv3 update " gives the words qv3,
    // update and an empty one, with COMP_CWORD 2.
    const std::string script = "cd \"$2\" && source \"$0\" && read -ra COMP_WORDS <<< \"$1\" && "
                               "if [[ $1 == *' ' ]]; then COMP_WORDS+=(''); fi && "
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _qv3 && "
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const TProgramRun run =
        TChild({"/bin/bash", "-c", script, QV3_BASH_COMPLETION, typed, folder.string()}, FIo.Path()).Wait();
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    std::vector<std::string> words = Lines(run.Out);
    // With an empty COMPREPLY, printf still prints one blank line; without this, offering nothing
    // would give one empty word instead of an empty list.
    std::erase(words, "");
    // Byte order puts capitals first, so the expected lists have C.qv3 before a.QV3.
    std::sort(words.begin(), words.end());
    return words;
  }
  qv3test::TTempDir FIo;
};

// The options in the first column of `qv3 [COMMAND] --help`.
std::set<std::string> HelpOptions(const std::string& command, const fs::path& io) {
  std::vector<std::string> args = {"/bin/sh", "-c", "COLUMNS=1000 exec \"$0\" \"$@\"", QV3_PROGRAM};
  if (!command.empty()) args.push_back(command);
  args.push_back("--help");
  const TProgramRun run = TChild(args, io).Wait();
  EXPECT_EQ(run.Status, 0);
  std::set<std::string> options;
  for (const std::string& line : Lines(run.Out)) {
    if (line.rfind("  -", 0) != 0) continue;
    // The names end at the first space after the indent and are split at commas: "  -n,--null
    // text" yields -n and --null.
    std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
    for (std::string name; std::getline(names, name, ',');) options.insert(name);
  }
  return options;
}

TEST_F(Qv3Completion, OffersTheOptionsOfEachCommandAndNoOther) {
  for (const std::string command : {"", "update", "info", "dump", "audit", "undo"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> offered =
        Complete("qv3 " + (command.empty() ? "" : command + " ") + "-", FIo.Path());
    const std::set<std::string> help = HelpOptions(command, FIo.Path());
    // Two empty sets would compare equal below, so help without options must fail here.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), help);
  }
}

TEST_F(Qv3Completion, OffersCommandsDataFilesFoldersAndValues) {
  qv3test::TTempDir dir;
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "with space");
  // The names cover both letter cases of the extension, an unrelated file and a near miss that
  // only a loose pattern would take.
  for (const char* name : {"a.QV3", "C.qv3", "notes.txt", "near.qv3x"}) std::ofstream(dir / name) << "x";
  using TWords = std::vector<std::string>;
  struct TCase {
    std::string Typed;
    TWords Offered;
  };
  const std::vector<TCase> cases = {
      {"qv3 ", {"audit", "dump", "info", "undo", "update"}},
      {"qv3 un", {"undo"}},
      {"qv3 audit ", {"C.qv3", "a.QV3", "near.qv3x", "notes.txt", "sub", "with space"}},
      {"qv3 undo --d", {"--dry-run"}},
      {"qv3 up", {"update"}},
      {"qv3 update --fi", {"--files-from"}},
      {"qv3 update ", {"C.qv3", "a.QV3", "sub", "with space"}},
      {"qv3 update -r s", {"sub"}},
      {"qv3 info ", {"C.qv3", "a.QV3", "sub", "with space"}},
      {"qv3 update -o ", {"sub", "with space"}},
      {"qv3 update --files-from n", {"near.qv3x", "notes.txt"}},
      {"qv3 dump --format ", {"csv", "json", "jsonl", "tsv"}},
      {"qv3 dump --format j", {"json", "jsonl"}},
      {"qv3 dump --n", {"--no-header", "--null"}},
      {"qv3 dump --limit ", {}},
      {"qv3 dump --columns ", {}},
      {"qv3 dump --limit 5 ", {"C.qv3", "a.QV3", "sub", "with space"}},
      {"qv3 info --format ", {"json", "text"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("\"" + c.Typed + "\"");
    EXPECT_EQ(Complete(c.Typed, dir.Path()), c.Offered);
  }
}

} // namespace
