// A replacing save in a process of its own, for the crash tests: crash_save KIND FILE RECORDS saves a data file of
// RECORDS records over FILE with the library's plain save (SaveToFile), the versioned save (SaveToFileEx) or the
// compressed save (SaveToFileEx with compression). Exit status 0 when saved, 2 with the message otherwise.
#include "DataFiles.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_save plain|versioned|compressed FILE RECORDS\n");
    return 2;
  }
  try {
    const std::string kind = argv[1];
    qv3::TQVClientDataSet ds;
    ds.FieldDefs().Add("Name", plat::TFieldType::ftString, 20);
    ds.FieldDefs().Add("Count", plat::TFieldType::ftInteger);
    ds.CreateDataSet();
    ds.SetLogChanges(false);
    const int records = std::stoi(argv[3]);
    for (int i = 0; i < records; ++i) {
      ds.Append();
      ds.FieldByName("Name").SetAsString("record " + std::to_string(i));
      ds.FieldByName("Count").SetAsInteger(i * 7);
      ds.Post();
    }
    const std::filesystem::path file = plat::Utf8ToPath(argv[2]);
    if (kind == "plain")
      ds.SaveToFile(file);
    else if (kind == "versioned" || kind == "compressed")
      ds.SaveToFileEx(file, 3531, kind == "compressed");
    else
      throw std::runtime_error("unknown kind " + kind);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash_save: %s\n", e.what());
    return 2;
  }
  return 0;
}
