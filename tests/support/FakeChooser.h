// A file chooser for window tests: answers Execute with Confirmed and Files with Files, and counts the calls.
#pragma once

#include "app/MainF.h"
#include "platform/runtime/Errors.h" // Utf8ToPath

#include <filesystem>
#include <string>
#include <vector>

namespace qv3test {

struct TChoice {
  bool Confirmed = true;
  std::vector<std::string> Files; // UTF-8
  int Executions = 0;
};

class TFakeChooser : public qv3::TFileChooser {
public:
  explicit TFakeChooser(TChoice& choice) : FChoice(choice) {}
  bool Execute() override {
    ++FChoice.Executions;
    return FChoice.Confirmed;
  }
  std::vector<std::filesystem::path> Files() const override {
    std::vector<std::filesystem::path> files;
    for (const std::string& file : FChoice.Files) files.push_back(plat::Utf8ToPath(file));
    return files;
  }

private:
  TChoice& FChoice;
};

} // namespace qv3test
