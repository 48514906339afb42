// A file chooser for window tests: answers Execute with Confirmed and Files with Files, and counts the calls.
#pragma once

#include "app/MainF.h"

#include <string>
#include <vector>

namespace qv3test {

struct TChoice {
  bool Confirmed = true;
  std::vector<std::string> Files;
  int Executions = 0;
};

class TFakeChooser : public qv3::TFileChooser {
public:
  explicit TFakeChooser(TChoice& choice) : FChoice(choice) {}
  bool Execute() override {
    ++FChoice.Executions;
    return FChoice.Confirmed;
  }
  std::vector<std::string> Files() const override { return FChoice.Files; }

private:
  TChoice& FChoice;
};

} // namespace qv3test
