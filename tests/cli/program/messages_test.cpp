// What the real qv3 says, and where: why a file was not recognised, errors that name their file once, usage
// errors, the help's width, lists of files and the summary of a batch.
#include "dataset/VariantConversions.h"
#include "platform/db/ClientDataSet.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/Utf.h"

#include "DataFiles.h"
#include "Program.h"
#include "TempDir.h"
#include "UpdateFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>

namespace {

namespace fs = std::filesystem;
using qv3test::Lines;
using qv3test::TChild;
using qv3test::TDataFileOptions;
using qv3test::TProgramRun;
using qv3test::WriteDataFile;

// Matches may overlap, since each search starts one character after the last hit: "aa" is found
// twice in "aaa". The caller passes a file name with its quotes, so part is not empty.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The summary line of a batch, whatever the time it took.
std::string WithoutTime(const std::string& line) {
  // " in 0.03 s: " becomes " in T: ", so that a test can compare the summary with fixed text. A
  // line without that pattern comes back unchanged, so any last line of standard error may be
  // passed in.
  return std::regex_replace(line, std::regex(" in [0-9.]+ s: "), " in T: ");
}

// The update fixture's folders and files; Run here takes the whole command line after the program's name.
class Qv3Messages : public qv3test::Qv3Update {
protected:
  // A data file whose "QV" holds value instead of a header record.
  std::string WriteWithHeaderValue(const std::string& name, const plat::TVariant& value) {
    // The file is first written without a "QV" parameter, then loaded, given the wanted value and
    // saved over itself. The path returned therefore names the changed file.
    const std::string file = Write(name, {.Version = std::nullopt});
    plat::TClientDataSet ds;
    ds.LoadFromFile(FDir / name);
    ds.SetOptionalParam("QV", value);
    ds.SaveToFile(FDir / name);
    return file;
  }
  // args is taken by value, so putting the program in front does not touch the caller's list. The
  // callers reuse theirs in traces and further runs.
  TProgramRun Run(std::vector<std::string> args, const std::string& program = QV3_PROGRAM) {
    args.insert(args.begin(), program);
    return TChild(args, FIo.Path()).Wait();
  }
  // Runs qv3 through the shell: script gets the program as $0 and args as $1...
  TProgramRun Shell(const std::string& script, std::vector<std::string> args = {}) {
    // After -c and the script, sh takes the next word as $0 and those after it as $1 onwards.
    // Paths passed this way need no quoting inside the script text, whatever spaces or line ends
    // they hold.
    std::vector<std::string> command = {"/bin/sh", "-c", script, QV3_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    return TChild(command, FIo.Path()).Wait();
  }
};

// Two kinds of outcome are told apart: a file that is missing or not recognised gives status 1 and
// a status line on standard output, while an error gives status 2 and nothing there. Both put
// exactly one line on standard error.
TEST_F(Qv3Messages, EachFileNotUpdatedGetsItsStatusLineAndOneLineSayingWhy) {
  const std::string junk = Path("Junk.QV3");
  std::ofstream(junk) << "not a data packet";
  const std::string fifo = Path("Pipe.QV3");
  // Nothing opens the other end of this pipe, so a plain blocking open for reading would wait
  // forever. The case expects an error instead of a hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(FDir / "Folder.QV3");
  // Gone.QV3 is never created, which leaves the link dangling. The link after it has its own name
  // as a relative target, so following it ends in the system's "too many levels" error.
  fs::create_symlink(FDir / "Gone.QV3", FDir / "Dangling.QV3");
  fs::create_symlink("Loop.QV3", FDir / "Loop.QV3");
  const std::string blocker = Path("Blocker");
  std::ofstream(blocker) << "a file where the output folder should be";
  // Ten bytes of the right kind of value but the wrong length, against the 119 a header record
  // needs. The text case next to it has the wrong type instead, and both must give the same
  // message.
  const std::vector<unsigned char> shortHeader(10, 0);

  // One command line with what it must print. Why is compared as a whole line unless it ends in a
  // space; then it is only the beginning, because the rest is the system's own wording.
  struct TCase {
    const char* Cause;
    std::string File;
    std::vector<std::string> Flags;
    int Status;
    std::string Status_Line; // empty: none (an error)
    std::string Why;         // the whole line on standard error
  };
  const auto unable = [](const std::string& file) { return "Unable to update \"" + file + "\""; };
  // Building the table also creates the files: the calls to Write and WriteWithHeaderValue run
  // here, before the first qv3 starts. Missing.QV3 is used by two rows and must never be created.
  const std::vector<TCase> cases = {
      {"no such file",
       Path("Missing.QV3"),
       {},
       1,
       unable(Path("Missing.QV3")),
       "qv3: \"" + Path("Missing.QV3") + "\": no such file"},
      {"a link to nothing",
       Path("Dangling.QV3"),
       {},
       1,
       unable(Path("Dangling.QV3")),
       "qv3: \"" + Path("Dangling.QV3") + "\": no such file (a link to a missing file)"},
      {"a link to itself",
       Path("Loop.QV3"),
       {},
       1,
       unable(Path("Loop.QV3")),
       "qv3: \"" + Path("Loop.QV3") + "\": no such file (Too many levels of symbolic links)"},
      {"a folder without -r",
       Path("Folder.QV3"),
       {},
       1,
       unable(Path("Folder.QV3")),
       "qv3: \"" + Path("Folder.QV3") + "\": a folder, not a file (-r takes the data files in it)"},
      {"no header",
       Write("None.QV3", {.Version = std::nullopt}),
       {},
       1,
       unable(Path("None.QV3")),
       "qv3: \"" + Path("None.QV3") + "\": a data packet without a header (no parameter \"QV\")"},
      {"a header that is text",
       WriteWithHeaderValue("Text.QV3", plat::TVariant(std::string("3530"))),
       {},
       1,
       unable(Path("Text.QV3")),
       "qv3: \"" + Path("Text.QV3") + "\": the parameter \"QV\" is not a 119-byte header record"},
      {"a header too short",
       WriteWithHeaderValue("Short.QV3", qv3::BytesToVariant(shortHeader.data(), 10)),
       {},
       1,
       unable(Path("Short.QV3")),
       "qv3: \"" + Path("Short.QV3") + "\": the parameter \"QV\" is not a 119-byte header record"},
      {"a foreign signature",
       Write("Foreign.QV3", {.BadSignature = true}),
       {},
       1,
       unable(Path("Foreign.QV3")),
       "qv3: \"" + Path("Foreign.QV3") + "\": the header carries a foreign signature"},
      {"quiet still says why",
       Path("Missing.QV3"),
       {"--quiet"},
       1,
       "",
       "qv3: \"" + Path("Missing.QV3") + "\": no such file"},
      {"not a data packet",
       junk,
       {},
       2,
       "",
       "qv3: \"" + junk +
           "\" is not a valid data packet: the input does not begin with a packet mark at byte offset 0"},
      {"not a regular file", fifo, {}, 2, "", "qv3: Cannot open file \"" + fifo + "\": not a regular file"},
      {"an output that cannot be made",
       Write("Good.QV3"),
       {"-o", blocker},
       2,
       "",
       "qv3: cannot update \"" + Path("Good.QV3") + "\": Cannot create the output folder \"" + blocker + "\": "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Cause);
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    args.push_back(c.File);
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    const bool quiet = !c.Flags.empty() && c.Flags[0] == "--quiet";
    // The condition groups as (no status line, or quiet) ? nothing : the line. Quiet is recognised
    // only as the first flag, which is where its row puts it.
    EXPECT_EQ(run.Out, c.Status_Line.empty() || quiet ? "" : c.Status_Line + "\n");
    // One line, naming the file once.
    const std::vector<std::string> err = Lines(run.Err);
    // This has to stop the test when it fails, because err[0] is read below.
    ASSERT_EQ(err.size(), 1u) << run.Err;
    // back() needs a text that is not empty, so every row must fill in Why, even one that expects
    // no status line.
    if (c.Why.back() == ' ') {
      EXPECT_EQ(err[0].rfind(c.Why, 0), 0u) << err[0]; // the system's reason follows
    } else {
      EXPECT_EQ(err[0], c.Why);
    }
    // The name is counted with its quotes. In the output folder case the message also quotes the
    // blocker, but that is another path and does not count.
    EXPECT_EQ(Occurrences(err[0], "\"" + c.File + "\""), 1u) << err[0];
  }
}

// Standard error must be exactly two lines, the error and the hint. The operands "a" and "x" are
// only placeholders that the test does not create, so the exact match also shows that no complaint
// about a file is added.
TEST_F(Qv3Messages, UsageErrorsNameTheProgramAndEndWithAHint) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Error; // the first line
    std::string Hint;
  };
  // The hint depends on how far the command line was understood: without a valid command it points
  // to the general help, and after one to that command's own. So "--bogus" alone gets this hint,
  // and "update --bogus x" the next.
  const std::string top = "Try 'qv3 --help' for more information.";
  const std::string update = "Try 'qv3 update --help' for more information.";
  const std::vector<TCase> cases = {
      {{}, "qv3: a command is required: update, info, dump, audit or undo", top},
      {{"bogus"}, "qv3: unknown command 'bogus' (the commands are update, info, dump, audit or undo)", top},
      {{"--bogus"}, "qv3: unrecognised option '--bogus'", top},
      {{"update"}, "qv3: FILE or --files-from is required", update},
      {{"update", "--bogus", "x"}, "qv3: unrecognised option '--bogus'", update},
      {{"dump", "--format", "jsonl", "--null", "N", "a"},
       "qv3: --null applies to --format csv and tsv only",
       "Try 'qv3 dump --help' for more information."},
      {{"dump", "--format", "json", "--no-header", "a"},
       "qv3: --no-header applies to --format csv and tsv only",
       "Try 'qv3 dump --help' for more information."},
      {{"dump", "--int64-as-string", "a"},
       "qv3: --int64-as-string applies to --format json and jsonl only",
       "Try 'qv3 dump --help' for more information."},
      {{"dump", "--null", "a,b", "a"},
       "qv3: the --null text cannot hold a comma, a quote or a line end in CSV",
       "Try 'qv3 dump --help' for more information."},
      {{"dump", "--format", "tsv", "--null", "a\tb", "a"},
       "qv3: the --null text cannot hold a tab or a line end in TSV",
       "Try 'qv3 dump --help' for more information."},
      {{"dump", "--columns", "ID,Name,ID", "a"},
       "qv3: --columns names \"ID\" twice",
       "Try 'qv3 dump --help' for more information."},
      {{"update", "-j", "0", "x"}, "qv3: --jobs: 0 is out of range; expected a whole number from 1 to 1024", update},
      {{"update", "-0", "x"}, "qv3: --null requires --files-from", update},
      {{"info"}, "qv3: FILE is required", "Try 'qv3 info --help' for more information."},
      {{"dump", "x", "--format", "xml"},
       "qv3: --format: xml not in {csv,tsv,json,jsonl}",
       "Try 'qv3 dump --help' for more information."},
      {{"info", "--format", "csv", "x"},
       "qv3: --format: csv not in {text,json}",
       "Try 'qv3 info --help' for more information."},
  };
  for (const TCase& c : cases) {
    std::string name;
    for (const std::string& a : c.Args) name += " " + a;
    SCOPED_TRACE("qv3" + name);
    const TProgramRun run = Run(c.Args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, c.Error + "\n" + c.Hint + "\n");
  }
}

// Every numeric option: a value that is no number is refused as such, a number outside the option's range with
// the range. The command line is wrong either way (status 2), and the hint follows.
TEST_F(Qv3Messages, NumericOptionsSayANumberIsExpectedAndTheirRange) {
  // Option holds one or two words, since a value can be joined to its option ("--jobs=4x") or
  // follow it. The short -j is expected to be reported under the long name --jobs.
  struct TCase {
    std::vector<std::string> Option; // the option and its value as typed
    std::string Error;
  };
  const std::string expected = "expected a whole number from 1 to 1024";
  // The values cover each way to be wrong: no number, an empty value, a fraction, just outside
  // either bound, and negative. The last has twenty digits and exceeds what 64 bits hold, about
  // 1.8e19, yet must be called out of range and not "not a number".
  const std::vector<TCase> cases = {
      {{"--jobs", "abc"}, "qv3: --jobs: 'abc' is not a number; " + expected},
      {{"-j", "abc"}, "qv3: --jobs: 'abc' is not a number; " + expected},
      {{"--jobs=4x"}, "qv3: --jobs: '4x' is not a number; " + expected},
      {{"--jobs", ""}, "qv3: --jobs: '' is not a number; " + expected},
      {{"--jobs", "1.5"}, "qv3: --jobs: 1.5 is not a whole number; " + expected},
      {{"--jobs", "0"}, "qv3: --jobs: 0 is out of range; " + expected},
      {{"-j", "1025"}, "qv3: --jobs: 1025 is out of range; " + expected},
      {{"--jobs", "-3"}, "qv3: --jobs: -3 is out of range; " + expected},
      {{"--jobs", "99999999999999999999"}, "qv3: --jobs: 99999999999999999999 is out of range; " + expected},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), c.Option.begin(), c.Option.end());
    args.push_back("x");
    std::string name;
    // Each word is quoted in the trace so that the empty value can be seen.
    for (const std::string& a : args) name += " '" + a + "'";
    SCOPED_TRACE("qv3" + name);
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, c.Error + "\nTry 'qv3 update --help' for more information.\n");
  }
  // The bounds themselves are taken: the run goes on to the file, which is missing.
  for (const char* jobs : {"1", "1024"}) {
    SCOPED_TRACE(jobs);
    const TProgramRun run = Run({"update", "--jobs", jobs, Path("missing.QV3")});
    // Status 1 is what a missing file gives. A refused --jobs value would give 2, so this tells
    // the two apart without reading the message.
    EXPECT_EQ(run.Status, 1) << run.Err;
  }
}

// The words of a text in their order: what wrapping must keep.
std::vector<std::string> Words(const std::string& text) {
  // Extraction skips any run of blanks and line ends, so two texts that differ only in where they
  // wrap or how far they indent give equal lists.
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The help printed at 1000 columns serves as the reference. Each narrower run must hold the same
// words in the same order, keep its lines within the width and leave no spaces at their ends.
TEST_F(Qv3Messages, HelpWrapsAtWordsToTheWidthAndListsTheExitStatuses) {
  for (const char* command : {"", "update", "info", "dump"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (*command) args.push_back(command);
    args.push_back("--help");
    // $1 is the width and the program's arguments start at $2, hence i + 2. For update the script
    // becomes: COLUMNS=$1 exec "$0" "$2" "$3", with $2 as "update" and $3 as "--help".
    std::string script = "COLUMNS=$1 exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 2) + "\"";
    std::vector<std::string> wide = {"1000"};
    wide.insert(wide.end(), args.begin(), args.end());
    const TProgramRun reference = Shell(script, wide);
    ASSERT_EQ(reference.Status, 0) << reference.Err;
    for (const int width : {40, 57, 80, 132}) {
      SCOPED_TRACE(width);
      std::vector<std::string> shellArgs = {std::to_string(width)};
      shellArgs.insert(shellArgs.end(), args.begin(), args.end());
      const TProgramRun run = Shell(script, shellArgs);
      ASSERT_EQ(run.Status, 0) << run.Err;
      // A word broken across two lines would be read as two words, so the lists would differ from
      // there on.
      EXPECT_EQ(Words(run.Out), Words(reference.Out)) << "wrapping lost or split a word";
      for (const std::string& line : Lines(run.Out)) {
        // Longer only for a single word that does not fit.
        if (line.size() > static_cast<std::size_t>(width)) {
          EXPECT_EQ(Words(line).size(), 1u) << "|" << line << "|";
        }
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "|" << line << "|";
      }
    }
    // Only the general help and that of update are checked for the statuses. The command is made a
    // std::string because comparing the char pointer itself would compare addresses, not text.
    if (std::string(command) == "" || std::string(command) == "update") {
      std::string flat;
      // The words are joined again with single spaces, so a status and its meaning can be found as
      // one phrase however the help aligns its columns.
      for (const std::string& word : Words(reference.Out)) flat += word + " ";
      for (const char* status :
           {"0 every file updated", "1 some file not recognised", "2 a file failed, an error ended the run",
            "124 stopped by --stop-after", "130 interrupted (Ctrl-C)", "143 terminated (SIGTERM)"})
        EXPECT_NE(flat.find(status), std::string::npos) << status;
    }
  }
  const std::string page = qv3test::ReadFile(QV3_MANUAL_PAGE);
  const std::size_t section = page.find(".SH EXIT STATUS");
  ASSERT_NE(section, std::string::npos);
  // The search for the next heading starts one character on, or it would find this same heading
  // again. If no heading follows, find gives npos and substr simply takes the rest of the page.
  const std::string statuses = page.substr(section, page.find(".SH", section + 1) - section);
  for (const char* status : {".B 0\n", ".B 1\n", ".B 2\n", ".B 130\n"})
    EXPECT_NE(statuses.find(status), std::string::npos) << status;
}

// On a terminal the help takes the terminal's width, whatever COLUMNS says.
TEST_F(Qv3Messages, HelpOnATerminalTakesItsWidth) {
  // The pair acts as a terminal: the child writes its help to the slave side and the test reads it
  // from the master side. TChild is not used here because standard output itself must be a
  // terminal with a known width.
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 50;
  size.ws_row = 24;
  // The size is set when the pair is made, so the terminal is already 50 columns wide when qv3
  // asks.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios mode{};
  tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST); // no \r added before each \n
  tcsetattr(slave, TCSANOW, &mode);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is put on the terminal; standard input and error stay those of the
    // test.
    dup2(slave, 1);
    close(master);
    setenv("COLUMNS", "200", 1);
    execl(QV3_PROGRAM, QV3_PROGRAM, "update", "--help", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process, and 127 then fails the check for status 0.
    _exit(127);
  }
  // The parent's copy must go before reading starts. While any slave descriptor is open the master
  // sees no end, and the loop below would wait on after the child has finished.
  close(slave);
  std::string out;
  char buffer[4096];
  // When the last slave descriptor closes, Linux reports an error on the master instead of an end
  // of file, so the loop stops on zero and on negative results alike. Reading comes before
  // waitpid, because a child that fills the terminal's buffer blocks until someone reads it.
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_NE(out.find("--files-from"), std::string::npos) << out;
  // Lines of a single word are left out, as such a word may be longer than the terminal. The upper
  // bound shows that the 200 in COLUMNS was not used; the lower one shows that the text fills the
  // 50 columns instead of wrapping at some narrower width.
  std::size_t longest = 0;
  for (const std::string& line : Lines(out))
    if (Words(line).size() > 1) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 50u) << out;
  EXPECT_GT(longest, 40u) << out;
}

TEST_F(Qv3Messages, FilesFromAListOrStandardInput) {
  const std::string a = Write("A.QV3");
  const std::string spaced = Write("with space.QV3");
  const std::string lined = Write("two\nlines.QV3");
  const std::string crlf = Write("dos.QV3");
  Write("tree/T.QV3");
  const auto updated = [&](const std::string& source, const std::string& output) {
    return "\"" + source + "\" updated to \"" + Path(output) + "\"";
  };

  // NUL-separated on standard input, as find -print0 writes it: names with spaces and line ends stay whole.
  {
    // Each '\0' is streamed as a character, which writes one zero byte. As a string literal it
    // would write nothing, and the two names would run together.
    std::ofstream(FDir / "nul.list", std::ios::binary) << spaced << '\0' << lined << '\0';
    const TProgramRun run = Shell("exec \"$0\" update --files-from - -0 \"$1\" < \"$2\"", {a, Path("nul.list")});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // The command line's files first, then the list's.
    const std::vector<std::string> expected = {updated(a, "A-1.qv3"), updated(spaced, "with space-1.qv3"),
                                               updated(lined, "two\nlines-1.qv3")};
    // The whole output is compared and not its lines, because the third name holds a line end and
    // would be split in two.
    EXPECT_EQ(run.Out, expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n");
  }
  // Lines from a pipe: blank lines skipped, a carriage return before the line end dropped; with -r a folder.
  {
    // The list sent is the first name with a carriage return, an empty line, then the folder. If
    // the carriage return stayed, it would belong to the name and dos.QV3 would not be found.
    const TProgramRun run =
        Shell("printf '%s\\r\\n\\n%s\\n' \"$1\" \"$2\" | exec \"$0\" update -r --files-from /dev/stdin",
              {crlf, Path("tree")});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Lines(run.Out),
              (std::vector<std::string>{updated(crlf, "dos-1.qv3"), updated(Path("tree/T.QV3"), "tree/T-1.qv3")}));
  }
  // An empty list is an empty batch.
  {
    // The temporary stream creates the file and closes it at once, leaving it empty. Without
    // --files-from, update with no file is a usage error with status 2; an empty list must end
    // with 0 and say nothing.
    std::ofstream(FDir / "empty.list");
    const TProgramRun run = Run({"update", "--files-from", Path("empty.list")});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out + run.Err, "");
  }
}

// Lists as Windows tools write them: UTF-8 with a byte-order mark (the first name whole), and UTF-16 in either
// byte order (PowerShell 5.1's `>`), with line ends or 16-bit NULs.
TEST_F(Qv3Messages, FilesFromListsWithAByteOrderMark) {
  // Both names go beyond ASCII, so a wrong decoding changes them and the file is not found. The
  // second also has a space.
  const std::string first = Write("P\xC3\xBCmpe.QV3");
  const std::string second = Write("\xE6\xB0\xB4 B.QV3");
  const auto utf16 = [](const std::string& mark, const std::string& text, bool bigEndian) {
    std::string bytes = mark;
    // Each 16-bit unit is cut into two bytes and written in the order asked for. U+6C34 becomes 6C
    // 34 in big-endian and 34 6C in little-endian order; an ASCII letter such as Q becomes 51 00
    // in the latter, so even a list of lines holds zero bytes.
    for (const char16_t unit : plat::Utf8ToUtf16(text)) {
      const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
      bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  const std::string lines = first + "\r\n" + second + "\r\n";
  // Adding '\0' as a character keeps it in the string, and utf16 then turns it into a 16-bit NUL
  // like any other unit.
  const std::string nuls = first + '\0' + second + '\0';
  struct TCase {
    const char* Name;
    std::string Bytes;
    bool Nul;
  };
  const std::vector<TCase> cases = {
      {"utf8-bom", "\xEF\xBB\xBF" + lines, false},           {"utf8-bom-nul", "\xEF\xBB\xBF" + nuls, true},
      {"utf16le", utf16("\xFF\xFE", lines, false), false},   {"utf16be", utf16("\xFE\xFF", lines, true), false},
      {"utf16le-nul", utf16("\xFF\xFE", nuls, false), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string list = Path(std::string(c.Name) + ".list");
    std::ofstream(FDir / (std::string(c.Name) + ".list"), std::ios::binary) << c.Bytes;
    // The cases all update the same two files, so outputs of earlier cases are already there when
    // later ones run. The checks below therefore stop at "updated to" and leave the output's name
    // open.
    std::vector<std::string> args = {"update", "--files-from", list, "--always-new"};
    if (c.Nul) args.push_back("-0");
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    const std::vector<std::string> out = Lines(run.Out);
    ASSERT_EQ(out.size(), 2u) << run.Out << run.Err;
    // The expected beginning includes the opening quote, so a byte-order mark left at the front of
    // the first name would make this fail.
    EXPECT_EQ(out[0].rfind("\"" + first + "\" updated to ", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind("\"" + second + "\" updated to ", 0), 0u) << out[1];
  }
}

TEST_F(Qv3Messages, AListThatCannotBeReadIsAnErrorNamingIt) {
  // The length is given because a string built from the bare literal would end at the NUL. 6 bytes
  // for the first line, 5 for B.QV3, 1 for the NUL and 6 for the rest make 18.
  std::ofstream(FDir / "nul-in-lines.list", std::ios::binary) << std::string("A.QV3\nB.QV3\0C.QV3\n", 18);
  std::ofstream(FDir / "long.list") << "A.QV3\n" << std::string(64 * 1024 + 1, 'x') << "\n";
  std::ofstream(FDir / "long-nul.list", std::ios::binary) << std::string(64 * 1024 + 1, 'x');
  std::ofstream(FDir / "just-long-enough.list") << std::string(64 * 1024, 'x') << "\n";
  fs::create_directory(FDir / "folder.list");
  struct TCase {
    std::string List;
    bool Nul;
    int Status;
    std::string Err;
  };
  const auto list = [&](const std::string& name) { return Path(name); };
  const std::vector<TCase> cases = {
      {list("missing.list"), false, 2,
       "qv3: Cannot open the file list \"" + list("missing.list") + "\": No such file or directory\n"},
      {list("folder.list"), false, 2,
       "qv3: Cannot read the file list \"" + list("folder.list") + "\": Is a directory\n"},
      {list("nul-in-lines.list"), false, 2,
       "qv3: Cannot read the file list \"" + list("nul-in-lines.list") +
           "\": line 2 holds a NUL byte: a NUL-separated list needs -0\n"},
      {list("long.list"), false, 2,
       "qv3: Cannot read the file list \"" + list("long.list") + "\": line 2 is longer than 65536 bytes\n"},
      {list("long-nul.list"), true, 2,
       "qv3: Cannot read the file list \"" + list("long-nul.list") + "\": name 1 is longer than 65536 bytes\n"},
      // The longest name taken: the file is not there, which is no error of the list.
      {list("just-long-enough.list"), false, 1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.List);
    std::vector<std::string> args = {"update", "--files-from", c.List};
    if (c.Nul) args.push_back("-0");
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    // A.QV3 stands on a good line before the bad one in two of the lists, and the test never
    // creates it. The exact error and the empty output show that no file is taken up once the list
    // turns out bad. With status 1 the messages are not compared.
    if (c.Status == 2) {
      EXPECT_EQ(run.Err, c.Err);
      EXPECT_EQ(run.Out, "");
    }
  }
}

TEST_F(Qv3Messages, ASummaryOnStandardErrorEndsABatchOfMoreThanOneFile) {
  const std::string a = Write("A.QV3");
  const std::string b = Write("B.QV3", {.Version = 3540});
  const std::string none = Write("None.QV3", {.Version = std::nullopt});
  const std::string junk = Path("Junk.QV3");
  std::ofstream(junk) << "not a data packet";
  // Two rows share this report: one writes it and the next resumes from it, so their order in the
  // table matters.
  const std::string report = Path("run.jsonl");
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Summary; // the last line of standard error; empty: no summary
  };
  // The counts add up to the files given: in the row where an error ends the batch, 1 updated, 1
  // failed and 2 not handled make 4. One job there keeps the files in order, so none after the
  // junk has been started. The resumed row still expects status 1, although its summary counts
  // both earlier files as skipped and none as not recognised.
  const std::vector<TCase> cases = {
      {"one file", {a}, 0, ""},
      {"every kind of outcome",
       {"--keep-going", "-j", "1", a, none, junk, b},
       2,
       "qv3: 4 files in T: 2 updated, 1 not recognised, 0 skipped, 1 failed"},
      {"quiet", {"--keep-going", "-q", a, none, junk, b}, 2, ""},
      {"an error ends the batch",
       {"-j", "1", a, junk, b, none},
       2,
       "qv3: 4 files in T: 1 updated, 0 not recognised, 0 skipped, 1 failed, 2 not handled"},
      {"a dry run", {"-n", a, none}, 1, "qv3: 2 files in T: 1 would be updated, 1 not recognised, 0 skipped, 0 failed"},
      {"first part of a resumed batch",
       {"--report", report, a, none},
       1,
       "qv3: 2 files in T: 1 updated, 1 not recognised, 0 skipped, 0 failed"},
      {"resumed",
       {"--resume", report, a, none, b},
       1,
       "qv3: 3 files in T: 1 updated, 0 not recognised, 2 skipped, 0 failed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TProgramRun run = Run(args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    // Standard output holds nothing but status lines.
    for (const std::string& line : Lines(run.Out))
      EXPECT_TRUE(line.rfind("Unable to update \"", 0) == 0 || line.rfind("\"", 0) == 0) << line;
    const std::vector<std::string> err = Lines(run.Err);
    // The summary must come after all other messages, so only the last line is looked at. A run
    // with nothing on standard error has no last line, and back() may not be called on an empty
    // list.
    const std::string last = err.empty() ? "" : WithoutTime(err.back());
    if (c.Summary.empty()) {
      // The searched text also occurs in the shortened form, "4 files in T: ", so replacing the
      // time does not hide a summary that should not be there.
      EXPECT_EQ(last.find(" files in "), std::string::npos) << run.Err;
    } else {
      EXPECT_EQ(last, c.Summary) << run.Err;
    }
  }
}

TEST_F(Qv3Messages, InfoTakesSeveralFiles) {
  const std::string a = Write("A.QV3");
  const std::string b = Write("B.QV3", {.Version = 3540});
  const std::string missing = Path("Missing.QV3");
  const TProgramRun both = Run({"info", a, b});
  EXPECT_EQ(both.Status, 0) << both.Err;
  // B is shown alone to give the second half of the expected text. The first half comes from
  // showing A alone in the same way.
  const TProgramRun one = Run({"info", b});
  // Each file's block as info shows it alone, a blank line between them.
  EXPECT_EQ(both.Out, Run({"info", a}).Out + "\n" + one.Out);
  // A file that cannot be shown is named on standard error; the others are shown all the same.
  const TProgramRun gap = Run({"info", a, missing, b});
  EXPECT_EQ(gap.Status, 2);
  EXPECT_NE(gap.Out.find("File: " + a), std::string::npos);
  EXPECT_NE(gap.Out.find("File: " + b), std::string::npos);
  // The whole of standard error is compared, so the missing file gets its one line and no batch
  // summary follows, unlike with update.
  EXPECT_EQ(gap.Err, "qv3: Cannot open file \"" + missing + "\": No such file or directory\n");
}

} // namespace
