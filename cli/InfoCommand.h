// `qv3 info`: a data file's header, field definitions, record count, parameters and whether it is compressed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qv3 {

// Writes what `qv3 info` shows of FILE ("-": standard input) to out, as text. Raises what reading the file raises;
// nothing is written then.
void Info(const std::string& file, std::ostream& out);
// The same as one JSON object on one line, ended by a line feed.
void InfoJson(const std::string& file, std::ostream& out);

// `qv3 info` on the command line: what it is given, its options, and the run.
struct TInfoCommand {
  std::vector<std::string> Files;
  bool Json = false;
};
CLI::App* AddInfoCommand(CLI::App& app, TInfoCommand& command);
// info for each file in turn: as text, a blank line between them; as JSON, a line for each. A file that cannot be
// shown is reported on err, writes nothing on out, and the next one is shown all the same. Returns the exit status;
// raises TOutputLost when out fails.
int RunInfo(const TInfoCommand& command, std::ostream& out, std::ostream& err);

} // namespace qv3
