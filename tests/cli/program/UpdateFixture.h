// What the tests of `qv3 update` through the real program share: a folder of data files, the program run in a
// child process, and readers of its status lines, its folders and its report.
#pragma once

#include "cli/Json.h"
#include "platform/runtime/Errors.h"
#include "platform/runtime/Xxh64.h"

#include "DataFiles.h"
#include "Program.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv3test {

namespace fs = std::filesystem;

// Every file below folder, as paths relative to it.
inline std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!fs::is_directory(entry.symlink_status()))
      names.insert(entry.path().lexically_relative(folder).generic_string());
  return names;
}

inline std::string Updated(const std::string& source, const std::string& output) {
  return "\"" + source + "\" updated to \"" + output + "\"";
}

class Qv3Update : public ::testing::Test {
protected:
  std::string Path(const std::string& name) const { return plat::PathToUtf8(FDir / name); }
  std::string Write(const std::string& name, const TDataFileOptions& options = {}) {
    fs::create_directories((FDir / name).parent_path());
    WriteDataFile(FDir / name, options);
    return Path(name);
  }
  std::string WriteJunk(const std::string& name) {
    fs::create_directories((FDir / name).parent_path());
    std::ofstream(FDir / name) << "not a data packet";
    return Path(name);
  }
  TProgramRun Run(std::vector<std::string> args, bool errOnTerminal = false, const std::string& program = QV3_PROGRAM) {
    args.insert(args.begin(), {program, "update"});
    return TChild(args, FIo.Path(), errOnTerminal).Wait();
  }
  // Runs command, a whole command line, with the environment variables env set, under a time limit: a hang fails
  // the test (status 124) instead of stopping it.
  TProgramRun RunLimited(const std::vector<std::string>& command, const std::vector<std::string>& env = {}) {
    std::vector<std::string> full = {"/usr/bin/env"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), {"timeout", "-s", "KILL", "60"});
    full.insert(full.end(), command.begin(), command.end());
    return TChild(full, FIo.Path()).Wait();
  }

  qv3test::TTempDir FDir; // the data
  qv3test::TTempDir FIo;  // the program's standard output and error
};

inline std::string Text(const qv3::TJsonObject& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end()) return "(missing)";
  if (std::holds_alternative<std::nullptr_t>(found->second)) return "null";
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  if (const auto* number = std::get_if<double>(&found->second)) return std::to_string(static_cast<long long>(*number));
  return "(other)";
}

// The lines of a report: its outcomes, and with naming the lines that announce an output before it is named.
// Lines that do not parse are a fault, unless cut (the test cut some short).
inline std::vector<qv3::TJsonObject> ReadReport(const fs::path& file, bool naming = false, bool cut = false) {
  std::vector<qv3::TJsonObject> entries;
  for (const std::string& line : Lines(qv3test::ReadFile(file))) {
    std::optional<qv3::TJsonObject> entry = qv3::ParseFlatJsonObject(line);
    EXPECT_TRUE(entry || cut) << "not a JSON object: " << line;
    if (entry && (naming || Text(*entry, "action") != "naming")) entries.push_back(std::move(*entry));
  }
  return entries;
}

inline std::string Adler32Of(const fs::path& file) {
  const std::string bytes = qv3test::ReadFile(file);
  return std::to_string(adler32(1, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The XXH64 of a file's bytes as a report writes it.
inline std::string Xxh64Of(const fs::path& file) {
  const std::string bytes = qv3test::ReadFile(file);
  return plat::Xxh64Text(plat::Xxh64(bytes.data(), bytes.size()));
}

} // namespace qv3test
