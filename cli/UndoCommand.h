// `qv3 undo REPORT...`: removes exactly the outputs that reports of `qv3 update` say qv3 made and that are still as
// it made them; keeps, and lists, every other.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qv3 {

struct TUndoCommand {
  std::vector<std::string> Reports;
  bool DryRun = false;
  bool Quiet = false;
};

CLI::App* AddUndoCommand(CLI::App& app, TUndoCommand& command);

// Removes each output a report names (the last line naming it) when it is a regular file with one link, reached
// without a symbolic link as its last part, of the size and checksum recorded, and no source of the reports.
// Before it removes one, it appends a "removed" line for it to the report that names it, synced to disk. Lines on
// out for what it removes (would remove, with DryRun) and keeps; a summary on err. Returns 0 when every output
// named was removed or was not there, 1 when some were kept, 2 on an error.
int RunUndo(const TUndoCommand& command, std::ostream& out, std::ostream& err);

} // namespace qv3
