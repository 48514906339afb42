// qv3 info and qv3 dump through the real program, their outputs read by the tools people read them with: jq,
// Python's csv module, and the line tools.
#include "DataFiles.h"
#include "Program.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qv3test::Lines;
using qv3test::TChild;
using qv3test::TProgramRun;

// A file with some records beside the fixtures kept in the tree: mixed.QV3 (a 64-bit integer field, dates with
// milliseconds), a change log with other fields, a compressed file.
const fs::path Mixed = fs::path(QV3_GOLDEN_DIR) / "mixed.QV3";
const fs::path ChangeLog = fs::path(QV3_DUMP_CORPUS_DIR) / "change_log.pkt";
const fs::path Compressed = fs::path(QV3_DUMP_CORPUS_DIR) / "version5compress.QV3";

class Qv3Inspect : public ::testing::Test {
protected:
  TProgramRun Qv3(std::vector<std::string> args) {
    args.insert(args.begin(), QV3_PROGRAM);
    return TChild(args, FIo.Path()).Wait();
  }
  // A bash command line, with qv3 as "$Q".
  TProgramRun Shell(const std::string& script) {
    return TChild({"/bin/bash", "-c", "Q=\"$0\"; " + script, QV3_PROGRAM}, FIo.Path()).Wait();
  }
  std::string Write(const std::string& name, const qv3test::TDataFileOptions& options = {}) {
    qv3test::WriteDataFile(FDir / name, options);
    return (FDir / name).string();
  }
  std::string Save(const std::string& name, const std::string& text) {
    std::ofstream(FDir / name, std::ios::binary) << text;
    return (FDir / name).string();
  }
  qv3test::TTempDir FDir, FIo;
};

TEST_F(Qv3Inspect, JsonLinesAreAnObjectALineThatJqStreamsAsTheArrayHoldsThem) {
  const std::string pump = Write("Pump.QV3", {.Records = 7});
  for (const std::string& file : {Mixed.string(), pump}) {
    SCOPED_TRACE(file);
    const TProgramRun lines = Qv3({"dump", "--format", "jsonl", file});
    ASSERT_EQ(lines.Status, 0) << lines.Err;
    const std::string jsonl = Save("dump.jsonl", lines.Out);
    // Each line parses on its own.
    const TProgramRun each =
        Shell("n=0; while IFS= read -r line; do printf '%s\\n' \"$line\" | jq -e 'type == \"object\"' >/dev/null || "
              "exit 1; n=$((n+1)); done < '" +
              jsonl + "'; echo $n");
    EXPECT_EQ(each.Status, 0) << each.Err;
    const std::size_t records = Lines(lines.Out).size();
    EXPECT_EQ(each.Out, std::to_string(records) + "\n");
    // jq -c streams them, and they are the objects of the JSON array, in order.
    const TProgramRun same = Shell("cmp <(jq -c . '" + jsonl + "') <(\"$Q\" dump --format json '" + file +
                                   "' | jq -c '.[]') && jq -c . '" + jsonl + "' | wc -l");
    EXPECT_EQ(same.Status, 0) << same.Err;
  }
  EXPECT_EQ(Lines(Qv3({"dump", "--format", "jsonl", Mixed.string()}).Out).size(), 40u);
}

TEST_F(Qv3Inspect, SixtyFourBitIntegersStayWholeAsStrings) {
  // jq reads numbers as doubles; as strings, every digit stays, the same digits CSV shows.
  const TProgramRun run = Shell("\"$Q\" dump --format jsonl --int64-as-string '" + Mixed.string() +
                                "' | jq -r '.Big // \"null\"' && \"$Q\" dump --columns Big --null null --no-header '" +
                                Mixed.string() + "' | tr -d '\\r'");
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 80u) << run.Out;
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(lines[i], lines[40 + i]) << "record " << i;
  EXPECT_NE(run.Out.find("1431424704041287370\n"), std::string::npos) << run.Out; // above 2^53
  const TProgramRun quoted = Qv3({"dump", "--format", "jsonl", "--int64-as-string", "--limit", "1", Mixed.string()});
  EXPECT_NE(quoted.Out.find("\"Big\": \"1431424704041287370\""), std::string::npos) << quoted.Out;
  EXPECT_NE(quoted.Out.find("\"ID\": 1,"), std::string::npos) << quoted.Out; // other integers stay numbers
}

// Python's csv module reads a null and empty text alike unless --null marks the null; TSV's \N is never text.
TEST_F(Qv3Inspect, NullMarkersRoundTripAgainstEmptyTextThroughPythonsCsv) {
  // Pump.QV3: A with every value; B with none; C with empty Notes and an empty blob, the other text null.
  const std::string file = Write("Pump.QV3");
  const std::string reader = Save("read.py", R"(import csv, json, sys
marker = sys.argv[2] if len(sys.argv) > 2 else None
with open(sys.argv[1], newline='', encoding='utf-8', errors='surrogateescape') as f:
    rows = list(csv.reader(f, delimiter=',' if sys.argv[1].endswith('.csv') else '\t',
                           quoting=csv.QUOTE_MINIMAL if sys.argv[1].endswith('.csv') else csv.QUOTE_NONE))
print(json.dumps([[None if v == marker else v for v in row[0:4]] for row in rows[1:]]))
)");
  const std::string nulls = R"(null, null, null, null)";
  const struct {
    std::vector<std::string> Args;
    std::string Extension;
    std::string Marker;   // what the reader takes for a null; none when empty
    std::string Expected; // Name, Wide, Notes, WideNotes of B, then of C
  } cases[] = {
      {{"--null", "\\N"}, "csv", "\\N", "[" + nulls + "], [\"C\", null, \"\", null]"},
      {{"--null", "NULL"}, "csv", "NULL", "[" + nulls + "], [\"C\", null, \"\", null]"},
      {{}, "csv", "", R"(["", "", "", ""], ["C", "", "", ""])"}, // no marker: null and empty text read alike
      {{"--format", "tsv"}, "tsv", "\\N", "[" + nulls + "], [\"C\", null, \"\", null]"},
      {{"--format", "tsv", "--null", "-"}, "tsv", "-", "[" + nulls + "], [\"C\", null, \"\", null]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.push_back(file);
    std::string trace;
    for (const std::string& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    const TProgramRun run = Qv3(args);
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::string out = Save("out." + c.Extension, run.Out);
    std::vector<std::string> python = {"/usr/bin/env", "python3", reader, out};
    if (!c.Marker.empty()) python.push_back(c.Marker);
    const TProgramRun read = TChild(python, FIo.Path()).Wait();
    ASSERT_EQ(read.Status, 0) << read.Err;
    const std::vector<std::string> rows = Lines(read.Out);
    ASSERT_EQ(rows.size(), 1u) << read.Out;
    EXPECT_NE(rows[0].find(c.Expected), std::string::npos) << rows[0];
  }
}

TEST_F(Qv3Inspect, ColumnsRangesAndSeveralFiles) {
  const std::string pump = Write("Pump.QV3");
  const std::string other = Write("Other.QV3", {.Records = 4});
  const std::string log = ChangeLog.string();
  const struct {
    std::vector<std::string> Args;
    std::string Out;
  } cases[] = {
      {{"--columns", "Count,Name", pump}, "\"Count\",\"Name\"\r\n-42,\"A\"\r\n,\r\n2,\"C\"\r\n"},
      {{"--columns", "count", "--null", "N", pump}, "\"Count\"\r\n-42\r\nN\r\n2\r\n"}, // any letter case
      {{"--columns", "Name", "--offset", "1", "--limit", "1", "--null", "N", pump}, "\"Name\"\r\nN\r\n"},
      {{"--columns", "Name", "--limit", "0", pump}, "\"Name\"\r\n"},
      {{"--columns", "Name", "--offset", "5", pump}, "\"Name\"\r\n"},
      {{"--columns", "Name", "--no-header", pump}, "\"A\"\r\n\r\n\"C\"\r\n"},
      // Several files: one header, the range over them all.
      {{"--columns", "Name,Count", "--offset", "2", "--limit", "3", pump, other},
       "\"Name\",\"Count\"\r\n\"C\",2\r\n\"A\",-42\r\n,\r\n"},
      {{"--format", "tsv", "--columns", "Count,Name", pump, other},
       "Count\tName\n-42\tA\n\\N\t\\N\n2\tC\n-42\tA\n\\N\t\\N\n2\tC\n-42\tA\n"},
      {{"--format", "jsonl", "--columns", "Name", "--offset", "2", "--limit", "2", pump, log},
       "{\"file\": \"" + pump + "\", \"record\": {\"Name\": \"C\"}}\n{\"file\": \"" + log +
           "\", \"record\": {\"Name\": \"kept\"}}\n"},
      {{"--format", "json", "--columns", "Name", "--limit", "1", pump, log},
       "[\n  {\"file\": \"" + pump + "\", \"record\": {\"Name\": \"A\"}}\n]\n"},
      {{"--format", "jsonl", "--columns", "Name,Count", "--limit", "1", pump}, "{\"Name\": \"A\", \"Count\": -42}\n"},
      // Files whose other fields differ agree in those shown.
      {{"--columns", "Name", pump, log},
       "\"Name\"\r\n\"A\"\r\n\r\n\"C\"\r\n\"kept\"\r\n\"changed\"\r\n\"inserted\"\r\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    std::string trace;
    for (const std::string& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    const TProgramRun run = Qv3(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, "");
  }
}

TEST_F(Qv3Inspect, AFieldNoFileHasOrFilesThatDisagreeAreErrorsNamingThem) {
  const std::string pump = Write("Pump.QV3");
  const struct {
    std::vector<std::string> Args;
    std::string Out; // what was dumped before the error
    std::string Err;
  } cases[] = {
      {{"--columns", "Name,Nope", pump},
       "",
       "qv3: \"" + pump +
           "\" has no field \"Nope\" (its fields: Name, Wide, Notes, WideNotes, Fixed, FixedWide, "
           "Formatted, Count, When, Data, Picture)\n"},
      {{"--columns", "Count", pump, ChangeLog.string()},
       "\"Count\"\r\n-42\r\n\r\n2\r\n",
       "qv3: \"" + ChangeLog.string() + "\" has no field \"Count\" (its fields: ID, Name, Note)\n"},
      {{"--columns", "Name", pump, Compressed.string()},
       "\"Name\"\r\n\"A\"\r\n\r\n\"C\"\r\n",
       "qv3: \"" + Compressed.string() + "\" cannot follow \"" + pump +
           "\" under one header: its field 1 is \"Name\" (ftWideString) where the first file's is \"Name\" "
           "(ftString)\n"},
      {{pump, ChangeLog.string()},
       Qv3({"dump", pump}).Out,
       "qv3: \"" + ChangeLog.string() + "\" cannot follow \"" + pump +
           "\" under one header: its field 1 is \"ID\" (ftInteger) where the first file's is \"Name\" "
           "(ftString)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TProgramRun run = Qv3(args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, c.Err);
  }
}

TEST_F(Qv3Inspect, InfoAsJsonNamesEveryFieldAndSaysWhetherCompressed) {
  const std::string pump = Write("Pump.QV3");
  const std::string none = Write("None.QV3", {.Version = std::nullopt});
  const struct {
    std::string File;
    std::string Expected; // what jq -c makes of the parts of the object that matter
  } cases[] = {
      {pump, R"({"compressed":false,"fields":["Name","Wide","Notes","WideNotes","Fixed","FixedWide","Formatted",)"
             R"("Count","When","Data","Picture"],"types":["ftString","ftWideString"],"sizes":[20,20],)"
             R"("records":3,"params":["QV","Number","Text","Bytes","Nothing","Unassigned"],"valid":true,)"
             R"("version":3530,"saved":true})"},
      {none, R"({"compressed":false,"fields":["Name","Wide","Notes","WideNotes","Fixed","FixedWide","Formatted",)"
             R"("Count","When","Data","Picture"],"types":["ftString","ftWideString"],"sizes":[20,20],)"
             R"("records":3,"params":["Number","Text","Bytes","Nothing","Unassigned"],"valid":null,"version":null,)"
             R"("saved":false})"},
  };
  const std::string query = "{compressed, fields: [.fields[].name], types: [.fields[0:2][].type], sizes: "
                            "[.fields[0:2][].size], records, params: [.parameters[].name], valid: .header.valid, "
                            "version: .header.version, saved: (.header.savedAt | type == \"string\")}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const TProgramRun run = Shell("\"$Q\" info --format json '" + c.File + "' | jq -c '" + query + "'");
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, c.Expected + "\n");
  }
  // A date-time in info and in dump: one ISO 8601 form.
  const TProgramRun info = Shell("\"$Q\" info --format json '" + pump + "' | jq -r .header.savedAt");
  EXPECT_EQ(info.Status, 0) << info.Err;
  EXPECT_TRUE(info.Out.size() >= 19 && info.Out[10] == 'T') << info.Out;
  const TProgramRun dump = Qv3({"dump", "--columns", "When", "--limit", "1", "--no-header", pump});
  EXPECT_EQ(dump.Out, "\"2024-08-28T18:00:00\"\r\n");

  // Compressed, in both forms; the text form's lines as before, with the one that says it.
  EXPECT_EQ(Shell("\"$Q\" info --format json '" + Compressed.string() + "' | jq -c .compressed").Out, "true\n");
  EXPECT_NE(Qv3({"info", Compressed.string()}).Out.find("\nCompressed: yes\n"), std::string::npos);
  EXPECT_NE(Qv3({"info", pump}).Out.find("\nCompressed: no\n"), std::string::npos);
}

TEST_F(Qv3Inspect, AFileThatFailsLeavesNothingOnStandardOutput) {
  const std::string pump = Write("Pump.QV3");
  const std::string broken = Save("Broken.QV3", "not a data packet at all");
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    const TProgramRun one = Qv3({"info", "--format", format, pump});
    const TProgramRun three = Qv3({"info", "--format", format, broken, pump, broken});
    EXPECT_EQ(three.Status, 2);
    EXPECT_EQ(three.Out, one.Out); // no blank line, no line at all, for the files that fail
    EXPECT_EQ(Lines(three.Err).size(), 2u) << three.Err;
    const TProgramRun twice = Qv3({"info", "--format", format, pump, broken, pump});
    EXPECT_EQ(twice.Out, one.Out + (format == "text" ? "\n" : "") + one.Out);
  }
}

// A file damaged in record 6: with --salvage, the six records before it and an error naming it and the place;
// without, nothing.
TEST_F(Qv3Inspect, SalvageShowsTheRecordsBeforeTheDamagedOne) {
  // The records repeat every three in kind and size (C's count differs), so records 6 to 8 take the bytes nine
  // records take more than six, and end where the end mark, the count and the checksum (13 bytes) begin.
  const std::string six = qv3test::ReadFile(Write("Six.QV3", {.Records = 6}));
  const std::string nine = qv3test::ReadFile(Write("Nine.QV3", {.Records = 9}));
  const std::size_t three = nine.size() - six.size();
  const std::size_t record6 = nine.size() - 13 - three;
  ASSERT_EQ(nine.compare(record6 - three, 16, nine, record6, 16), 0); // A's status, marks and first values
  std::string badStatus = nine;
  badStatus[record6] = '\x7F';
  const struct {
    std::string Name, Bytes, Problem;
  } damages[] = {
      {"status", badStatus, "record 6 has unknown status 127 at byte offset " + std::to_string(record6)},
      {"cut", nine.substr(0, record6 + 9), "at byte offset "},
  };
  const std::string expected = Qv3({"dump", "--format", "jsonl", "--limit", "6", (FDir / "Nine.QV3").string()}).Out;
  ASSERT_EQ(Lines(expected).size(), 6u);
  for (const auto& d : damages) {
    SCOPED_TRACE(d.Name);
    const std::string file = Save(d.Name + ".QV3", d.Bytes);
    const TProgramRun salvaged = Qv3({"dump", "--format", "jsonl", "--salvage", file});
    EXPECT_EQ(salvaged.Status, 2);
    EXPECT_EQ(salvaged.Out, expected);
    EXPECT_EQ(salvaged.Err.rfind("qv3: the dump of \"" + file +
                                     "\" stops before record 6 (counting from 0), which is damaged: \"" + file +
                                     "\" is not a valid data packet: ",
                                 0),
              0u)
        << salvaged.Err;
    EXPECT_NE(salvaged.Err.find(d.Problem), std::string::npos) << salvaged.Err;
    // As JSON, the records shown are an array that parses.
    const TProgramRun json = Shell("\"$Q\" dump --format json --salvage '" + file + "' | jq length");
    EXPECT_EQ(json.Out, "6\n") << json.Err;
    // Without --salvage, nothing of the file.
    const TProgramRun plain = Qv3({"dump", "--format", "jsonl", file});
    EXPECT_EQ(plain.Status, 2);
    EXPECT_EQ(plain.Out, "");
  }
  // Damage past the records: every record is shown, and the message says what is wrong.
  std::string badCount = nine;
  badCount[nine.size() - 12] = '\x08'; // the trailer's count: 8 instead of 9
  std::string badValue = nine;
  badValue[record6 + 12] ^= 0x20; // inside record 6, but only the checksum can tell
  const struct {
    std::string Name, Bytes, Said;
  } afterRecords[] = {
      {"count", badCount,
       "shows every record, but what follows them is damaged: \"%\" is not a valid data packet: the trailer counts 8 "
       "records but the packet holds 9"},
      {"checksum", badValue, "shows every record, but the checksum does not match, so a value shown may be damaged"},
      {"more", nine + "x", "shows every record, but what follows them is damaged"},
  };
  const std::string all = Qv3({"dump", "--format", "jsonl", (FDir / "Nine.QV3").string()}).Out;
  for (const auto& d : afterRecords) {
    SCOPED_TRACE(d.Name);
    const std::string file = Save(d.Name + ".QV3", d.Bytes);
    const TProgramRun salvaged = Qv3({"dump", "--format", "jsonl", "--salvage", file});
    EXPECT_EQ(salvaged.Status, 2);
    if (d.Name != "checksum") {
      EXPECT_EQ(salvaged.Out, all);
    }
    EXPECT_EQ(Lines(salvaged.Out).size(), 9u);
    std::string said = d.Said;
    if (const std::size_t at = said.find('%'); at != std::string::npos) said.replace(at, 1, file);
    EXPECT_NE(salvaged.Err.find("qv3: the dump of \"" + file + "\" " + said), std::string::npos) << salvaged.Err;
  }
  // A whole file salvaged is the file dumped.
  const std::string whole = (FDir / "Nine.QV3").string();
  EXPECT_EQ(Qv3({"dump", "--salvage", whole}).Out, Qv3({"dump", whole}).Out);
}

} // namespace
