// `qv3 audit REPORT...`: checks again, writing nothing, what reports of `qv3 update` say: each output still there
// with its size and checksum, each source unchanged since, with --values each output's values those of its source as
// the update makes them, and outputs beside the sources that no report names.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qv3 {

struct TAuditCommand {
  std::vector<std::string> Reports;
  bool Checksums = false; // hash every source, also one whose size and time are as recorded
  bool Values = false;    // compare each output's values with those the update of its source gives
  bool Json = false;      // JSON Lines instead of text
};

CLI::App* AddAuditCommand(CLI::App& app, TAuditCommand& command);

// One line per finding on out, then a summary (on err as text; the last JSON line with Json). Returns 0 when all
// holds, 1 when something differs, 2 on an error (a report that cannot be read).
int RunAudit(const TAuditCommand& command, std::ostream& out, std::ostream& err);

} // namespace qv3
