/*
 * Compares the files on disk with what update reports recorded about them. AddAuditCommand ties
 * the command line to a TAuditCommand, which RunAudit then reads. RunAudit first merges all
 * reports into maps by output and by source, because a later line replaces an earlier one and
 * nothing can be checked until the last is known. It then goes through the outputs, the sources
 * and the folders they point to, in that order. The helpers answer with an empty string when all
 * holds and with the reason otherwise, and TFindings prints each reason at once and keeps the
 * count that decides the exit status.
 */
#include "cli/AuditCommand.h"

#include "app/OutputName.h"
#include "app/UpdateSteps.h"
#include "cli/ExitCodes.h"
#include "cli/Json.h"
#include "cli/Report.h"
#include "dataset/QVHeaderU.h"
#include "dataset/QVStreamUpdate.h"
#include "platform/io/Classes.h"
#include "platform/packet/PacketDigest.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/SysUtils.h"
#include "platform/runtime/Xxh64.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

namespace qv3 {

namespace {

namespace fs = std::filesystem;
using plat::PathToUtf8;
using plat::Utf8ToPath;

std::string Count(std::uint64_t n) { return std::to_string(n); }
// "1 finding", "2 findings".
std::string Counted(std::uint64_t n, const std::string& thing) {
  // Zero takes the plural too: 0 gives "0 findings".
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Writes each finding as it comes, as a JSON line or as text, and holds nothing back but the
// count. The stream is kept by reference and must outlive the object.
class TFindings {
public:
  TFindings(std::ostream& out, bool json) : FOut(out), FJson(json) {}

  // A finding of kind about path (an output or a source); differs: it counts against the archive.
  void Add(const char* kind, const std::string& path, const std::string& detail, bool differs = true,
           const std::string& source = {}) {
    // A finding with differs false is printed but leaves the exit status alone.
    if (differs) ++FDiffer;
    if (FJson) {
      // kind goes in without quoting, so it must be a plain word; the other texts pass through
      // JsonQuote. An empty source becomes null. The text form leaves the source out.
      std::string line = "{\"finding\": \"" + std::string(kind) + "\", \"path\": " + JsonQuote(path);
      line += ", \"source\": " + (source.empty() ? std::string("null") : JsonQuote(source));
      line += ", \"detail\": " + JsonQuote(detail) + ", \"differs\": " + (differs ? "true" : "false") + "}";
      FOut << line << '\n';
    } else {
      FOut << kind << ": \"" << plat::EscapeControlBytes(path) << "\": " << detail << '\n';
    }
  }
  std::uint64_t Differ() const noexcept { return FDiffer; }

private:
  std::ostream& FOut;
  bool FJson;
  std::uint64_t FDiffer = 0;
};

// What the output under a report's line is now, against the line: empty when it holds.
std::string OutputDifference(const TUpdateResult& line) {
  std::error_code error;
  // The link itself is looked at, not its target: a symbolic link in the output's place is "not a
  // regular file" even when it leads to the right bytes.
  const auto status = fs::symlink_status(line.Output, error);
  if (error || !fs::exists(status)) return "missing";
  if (!fs::is_regular_file(status)) return "not a regular file";
  // Adler-32 is used only for a line that has it and no XXH64; a line with both is held to the
  // XXH64.
  const bool adler = line.Adler32 && !line.Checksum;
  const std::optional<TFileChecksums> sums = FileChecksums(line.Output, adler);
  if (!sums) return "cannot be read";
  if (sums->Bytes != line.Stream.BytesWritten)
    return Count(sums->Bytes) + " bytes, " + Count(line.Stream.BytesWritten) + " written";
  if (adler ? sums->Adler32 != *line.Adler32 : sums->Xxh64 != line.Checksum)
    return std::string("its ") + (adler ? "Adler-32" : "XXH64") + " differs from the one recorded";
  return {};
}

// What the source is now, against the line that made its output: empty when it is unchanged. Size and time first;
// the checksum when they differ, or always with checksums.
std::string SourceDifference(const fs::path& source, const TUpdateResult& line, bool checksums) {
  const TFileStamp now = StampOf(source);
  if (!now.Known) return "missing";
  // Both must match to skip the hashing; a file rewritten with its old size and time passes here
  // unless checksums is set.
  const bool sameStamp = now.Size == line.SourceStamp.Size && now.ModifiedNs == line.SourceStamp.ModifiedNs;
  if (sameStamp && !checksums) return {};
  // Another size settles it without reading the file, also with checksums.
  if (now.Size != line.SourceStamp.Size)
    return Count(now.Size) + " bytes, " + Count(line.SourceStamp.Size) + " when its output was made";
  // Reached with the size unchanged, so the bytes decide: a source that was merely touched, or
  // copied with a new time, still counts as unchanged.
  const std::optional<TFileChecksums> sums = FileChecksums(source);
  if (!sums) return "cannot be read";
  if (sums->Xxh64 != line.SourceChecksum) return "its bytes differ from those its output was made from";
  return {};
}

// Takes every byte and keeps none.
class TDiscardStream final : public plat::TStream {
public:
  // Write reports the full count so that the writer carries on as if all had been stored. It
  // serves only code that writes straight through, since a seek raises.
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t count) override { return count; }
  std::int64_t Seek(std::int64_t, plat::TSeekOrigin) override { plat::StreamError("A discarding stream cannot seek"); }
};

// Empty when the values in the output are those the update of source gives now.
std::string ValuesDifference(const fs::path& source, const fs::path& output) {
  // Runs the update of the source again with its output thrown away, keeping the record count and
  // the digest of the values, then digests the packet in the output the same way. Comparing
  // digests rather than file bytes looks at values alone.
  try {
    TDiscardStream nowhere;
    const TStreamUpdateResult updated = StreamUpdateFile(
        source, UpdateThresholdVersion, [&]() -> plat::TStream& { return nowhere; }, true, true);
    if (updated.Action == TUpdateAction::NotRecognised) return "the source is no longer recognised";
    plat::TFileStream in(output, plat::TFileMode::fmOpenRead);
    const plat::TPacketDigestResult read = plat::DigestPacket(in, PathToUtf8(output));
    if (read.Records != updated.Records)
      return Count(read.Records) + " records, " + Count(updated.Records) + " from the source";
    if (read.Digest != updated.Digest) return "its values differ from those the update of its source gives";
    return {};
  } catch (const std::exception& e) {
    // A failure on either side becomes a finding about this one output, so the audit goes on with
    // the next.
    return std::string("cannot be compared: ") + e.what();
  }
}

} // namespace

// The options write into command when app parses, so command must live until then and be the one
// given to RunAudit.
CLI::App* AddAuditCommand(CLI::App& app, TAuditCommand& command) {
  CLI::App* audit = app.add_subcommand(
      "audit", "Check again, writing nothing, what reports of qv3 update say: every output there with its size and "
               "checksum, every source unchanged since, and no output beside them that no report names.");
  audit->footer("Exit status: 0 all holds; 1 something differs; 2 an error (a report that cannot be read).\n"
                "Example: qv3 audit /upgraded/report-*.jsonl");
  audit->add_option("REPORT", command.Reports, "reports of qv3 update, read together (the shares of one batch)")
      ->required();
  audit->add_flag("--checksum", command.Checksums,
                  "hash every source, also one whose size and modification time are as recorded");
  audit->add_flag("--values", command.Values,
                  "also read each output and its source and compare the values with those the update gives");
  audit->add_flag("--json", command.Json, "one JSON object per line, the summary last");
  return audit;
}

int RunAudit(const TAuditCommand& command, std::ostream& out, std::ostream& err) {
  std::map<std::string, TReportedFile> outputs; // by output, the last line naming it
  std::map<std::string, TReportedFile> sources; // by source, its last line
  std::set<std::string> named;                  // every output any report names
  try {
    // The order of the reports matters: if two name the same output, the line from the one given
    // last is checked. named keeps the outputs of them all. An unreadable report ends the run
    // here, before any finding is printed.
    for (const std::string& report : command.Reports) {
      if (!fs::is_regular_file(Utf8ToPath(report)))
        plat::FileError("Cannot audit", Utf8ToPath(report), "no such report");
      TReportContents contents = ReadReport(report);
      named.insert(contents.Outputs.begin(), contents.Outputs.end());
      for (auto& [name, line] : contents.ByOutput) outputs[name] = std::move(line);
      for (auto& [name, line] : contents.Files) sources[name] = std::move(line);
    }
  } catch (const std::exception& e) {
    err << "qv3: " << e.what() << '\n';
    return ExitError;
  }

  TFindings findings(out, command.Json);
  std::uint64_t checked = 0, sourcesChecked = 0, failed = 0, removed = 0, unknown = 0;
  // Folders where outputs of this tool may stand, with the stems of their sources.
  std::map<fs::path, std::set<std::string>> places;
  for (const auto& [name, line] : outputs) {
    const TUpdateResult& result = line.Result;
    const fs::path source = Utf8ToPath(line.Source);
    places[result.Output.parent_path()].insert(std::string(NameStem(PathToUtf8(source.filename()))));
    // The output should be gone. It is a finding only if it still matches its line; another file
    // that has since taken the name is not held against the undo.
    if (line.Removed) {
      ++removed;
      std::error_code error;
      if (fs::exists(fs::symlink_status(result.Output, error)) && OutputDifference(result).empty())
        findings.Add("output-not-removed", name, "qv3 undo was removing it and it is still there", true, line.Source);
      continue;
    }
    const std::string output = OutputDifference(result);
    if (line.Naming) {
      // A batch stopped around the naming: the output may never have been named.
      if (output != "missing") ++checked;
      if (!output.empty() && output != "missing")
        findings.Add("output-changed", name, output + " (named when the batch stopped)", true, line.Source);
      continue;
    }
    ++checked;
    if (!output.empty()) {
      findings.Add(output == "missing" ? "output-missing" : "output-changed", name, output, true, line.Source);
      continue;
    }
    // The source is checked against the line of its latest output; older outputs of it are checked as files.
    const auto latest = sources.find(line.Source);
    // With a source updated first to A and then to B, sources holds the line of B. A was made from
    // an earlier state of the source, so comparing the two would report a change that is no fault
    // of A.
    if (latest == sources.end() || latest->second.Result.Output != result.Output) continue;
    // Without a recorded stamp there is nothing to compare the source with, but its values can
    // still be compared below.
    if (result.SourceStamp.Known) {
      ++sourcesChecked;
      const std::string differs = SourceDifference(source, result, command.Checksums);
      if (!differs.empty()) {
        // A changed source ends the checks of this output: its values would differ for that reason
        // alone.
        findings.Add(differs == "missing" ? "source-missing" : "source-changed", line.Source, differs, true,
                     line.Source);
        continue;
      }
    }
    if (command.Values) {
      const std::string values = ValuesDifference(source, result.Output);
      if (!values.empty()) findings.Add("values-differ", name, values, true, line.Source);
    }
  }
  for (const auto& [name, line] : sources) {
    // A failure the batch already reported is repeated for the reader, but does not count as a
    // difference.
    if (!line.Result.Error.empty()) {
      ++failed;
      findings.Add("failed", name, line.Result.Error, false, name);
    }
    // A source without an output still has its own folder searched for outputs nobody reported.
    if (line.Result.Output.empty())
      places[Utf8ToPath(name).parent_path()].insert(std::string(NameStem(PathToUtf8(Utf8ToPath(name).filename()))));
  }
  // Outputs by the output-name rule that no report names: in each folder, of the stems of the data files there and
  // of the sources whose outputs the reports put there.
  for (const auto& [folder, reported] : places) {
    // A bare file name has an empty folder, which cannot be listed, hence ".". The paths below are
    // built from folder instead, so that they read "name" and not "./name" and match the reports.
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error))
      names.push_back(PathToUtf8(it->path().filename()));
    // A directory lists its files in no set order; sorting makes two runs print alike.
    std::sort(names.begin(), names.end());
    std::set<std::string, std::less<>> stems(reported.begin(), reported.end());
    for (const std::string& file : names)
      if (HasDataFileExtension(file) && !ParseOutputName(file)) stems.insert(std::string(NameStem(file)));
    for (const std::string& file : names) {
      const std::optional<TOutputNameParts> parts = ParseOutputName(file);
      // A name that fits the rule but belongs to no known stem is left alone, as it may have
      // nothing to do with these batches.
      if (!parts || !stems.count(parts->Stem)) continue;
      const std::string path = PathToUtf8(folder / Utf8ToPath(file));
      // An output may itself have been the source of a later update, and is then known by that
      // line.
      if (named.count(path) || sources.count(path)) continue;
      ++unknown;
      findings.Add("unknown", path, "an output's name that no report names", true);
    }
  }

  // Unknown files are findings too, so the numbers overlap: one changed output and two unknown
  // files give "3 findings, 2 unknown". Failures of the batch stand apart.
  const std::string summary = Counted(checked, "output") + " checked, " + Counted(sourcesChecked, "source") +
                              " checked, " + Counted(findings.Differ(), "finding") + ", " + Count(unknown) +
                              " unknown, " + Count(removed) + " removed by undo, " + Count(failed) +
                              " failed in the batch";
  if (command.Json) {
    out << "{\"summary\": " << JsonQuote(summary) << ", \"outputs\": " << checked << ", \"sources\": " << sourcesChecked
        << ", \"findings\": " << findings.Differ() << ", \"unknown\": " << unknown
        << ", \"holds\": " << (findings.Differ() ? "false" : "true") << "}\n";
  } else {
    // The text summary goes to err, which leaves out with the findings alone; in JSON it is the
    // last line of out.
    err << "qv3 audit: " << summary << (findings.Differ() ? "" : ": all holds") << '\n';
  }
  // Flushing brings out a write error still waiting in the buffer. Findings that could not be
  // written in full must not end in a status that says all holds.
  out.flush();
  if (!out) return ExitError;
  return findings.Differ() ? 1 : 0;
}

} // namespace qv3
