// A status memo for tests: keeps every line it is given, in order.
#pragma once

#include "app/MainF.h"

#include <string>
#include <vector>

namespace qv3test {

class TListMemo : public qv3::TStatusMemo {
public:
  void Add(const std::string& line) override { Lines.push_back(line); }
  std::vector<std::string> Lines;
};

} // namespace qv3test
