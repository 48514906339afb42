// The engine's data on its own: the record list, the change log's bookkeeping, the value arena and the records
// a load leaves.
#include "platform/engine/DSData.h"

#include "platform/db/DataPacket.h"

#include "DataSetTestUtil.h"
#include "PacketFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace plat;
using namespace plat::test;
using enum TFieldType;

std::byte* Fake(std::uintptr_t n) { return reinterpret_cast<std::byte*>(n * 8); }

std::vector<std::byte*> Contents(const TRecordList& list) {
  std::vector<std::byte*> byIndex, byIterator, byForEach;
  for (std::size_t i = 0; i < list.size(); ++i) byIndex.push_back(list[i]);
  for (std::byte* record : list) byIterator.push_back(record);
  list.ForEach([&](std::byte* record) { byForEach.push_back(record); });
  EXPECT_EQ(byIterator, byIndex);
  EXPECT_EQ(byForEach, byIndex);
  return byIndex;
}

// Deletes at positions that move the gap backwards, forwards and to either end, with appends in between, and
// compares every step with a plain vector.
TEST(RecordListTest, ReadsLikeAVectorWhereverTheGapIs) {
  TRecordList list;
  std::vector<std::byte*> model;
  std::uintptr_t next = 1;
  const auto append = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      list.push_back(Fake(next));
      model.push_back(Fake(next));
    }
  };
  const auto erase = [&](std::size_t index) {
    list.erase(index);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
  };
  append(20);
  std::mt19937 random(7);
  for (int step = 0; step < 400; ++step) {
    if (model.empty() || random() % 4 == 0) {
      append(static_cast<int>(random() % 3) + 1);
    } else {
      const auto where = random() % 3;
      erase(where == 0 ? 0 : where == 1 ? model.size() - 1 : random() % model.size());
    }
    ASSERT_EQ(list.size(), model.size()) << "step " << step;
    ASSERT_EQ(Contents(list), model) << "step " << step;
  }
  while (!model.empty()) erase(model.size() / 2);
  EXPECT_TRUE(list.empty());
  append(2);
  EXPECT_EQ(Contents(list), model);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
}

// Past a huge page of entries the list lives in huge blocks: growing into them and from one to the next keeps
// every record in its place, and the gap works there as anywhere.
TEST(RecordListTest, KeepsEveryRecordWhileGrowingIntoHugeBlocks) {
  TRecordList list;
  std::vector<std::byte*> model;
  const std::uintptr_t count = 3 * HugePageSize / sizeof(std::byte*) + 5; // grows to 2, 4 and then 8 MiB
  for (std::uintptr_t i = 1; i <= count; ++i) {
    list.push_back(Fake(i));
    model.push_back(Fake(i));
  }
  ASSERT_EQ(Contents(list), model);
  const auto first = [](std::size_t) { return std::size_t{0}; };
  const auto middle = [](std::size_t size) { return size / 2; };
  const auto last = [](std::size_t size) { return size - 1; };
  for (const auto& where : {+first, +middle, +middle, +last}) {
    const std::size_t index = where(model.size());
    list.erase(index);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
  }
  list.push_back(Fake(count + 1));
  model.push_back(Fake(count + 1));
  EXPECT_EQ(Contents(list), model);
}

// A record in a packet goes where its status says and counts as a change unless unmodified, with auto-increment
// fields to note or without.
TEST(DSDataTest, LoadedRecordsGoByTheirStatus) {
  for (const bool autoInc : {true, false}) {
    SCOPED_TRACE(autoInc ? "with an auto-increment field" : "without one");
    TFieldDefs defs;
    if (autoInc) defs.Add("Id", ftAutoInc);
    defs.Add("Name", ftString, 10);
    TDSDataPtr data(new TDSData(defs));
    const TRecordLayout& layout = data->Layout();
    const TRecordStatus statuses[] = {rsUnmodified, rsInserted, rsDeleted, rsModified, rsUnmodified};
    std::int32_t id = 5;
    std::vector<std::byte*> visible, deleted;
    for (const TRecordStatus status : statuses) {
      std::byte* record = data->NewRecord();
      TRecordLayout::SetStatus(record, status);
      if (autoInc) {
        std::memcpy(record + layout.Fields[0].Offset, &id, sizeof id);
        TRecordLayout::SetNull(record, 0, false);
      }
      id = id == 5 ? 40 : id - 1; // the highest in the second record: the last is not the highest
      data->AppendLoadedRecord(record);
      (status == rsDeleted ? deleted : visible).push_back(record);
    }
    EXPECT_EQ(Contents(data->Records()), visible);
    EXPECT_EQ(data->Deleted(), deleted);
    EXPECT_EQ(data->ChangeCount(), 3);
    EXPECT_EQ(data->LastAutoInc(), autoInc ? 40 : 0) << "a loaded number is never given again";
    data->MergeChangeLog();
    EXPECT_EQ(data->ChangeCount(), 0);
    EXPECT_TRUE(data->Deleted().empty());
    for (const std::byte* record : data->Records()) EXPECT_EQ(TRecordLayout::Status(record), rsUnmodified);
  }
}

// A reader writes only what a packet holds: the fields a loaded record holds no value in keep empty slots, also
// where the memory held other records' values before.
TEST(DSDataTest, LoadedRecordsKeepEmptySlotsForFieldsWithoutValues) {
  TClientDataSet ds;
  CreateWith(ds, {{"Number", ftInteger, 0, false},
                  {"Name", ftString, 20, false},
                  {"Wide", ftWideString, 20, false},
                  {"Amount", ftFloat, 0, false},
                  {"Flag", ftBoolean, 0, false},
                  {"Data", ftBlob, 0, false}});
  const auto fill = [&](int records, bool withValues) {
    while (ds.RecordCount() > 0) ds.Delete();
    for (int i = 0; i < records; ++i) {
      ds.Append();
      if (withValues || i % 2) {
        ds.FieldByName("Number").SetAsInteger(-1);
        ds.FieldByName("Name").SetAsString("name name name");
        ds.FieldByName("Wide").SetAsString("wide");
        ds.FieldByName("Amount").SetAsFloat(-1.5);
        ds.FieldByName("Flag").SetAsBoolean(true);
        ds.FieldByName("Data").SetAsString(std::string(300, '\xFF'));
      }
      ds.Post();
    }
    ds.MergeChangeLog();
    return SaveToBytes(ds);
  };
  const TPacket full = fill(2000, true);
  const TPacket halfEmpty = fill(2000, false);
  ReadDataPacket(full.data(), full.size(), "full"); // leaves its memory spoiled with values behind it
  const TDSDataPtr data = ReadDataPacket(halfEmpty.data(), halfEmpty.size(), "half empty");
  const TRecordLayout& layout = data->Layout();
  ASSERT_EQ(data->Records().size(), 2000u);
  std::size_t nulls = 0;
  for (const std::byte* record : data->Records()) {
    for (std::size_t field = 0; field < layout.Fields.size(); ++field) {
      if (!TRecordLayout::IsNull(record, field)) continue;
      ++nulls;
      const std::byte* slot = record + layout.Fields[field].Offset;
      const std::size_t size = IsVarKind(layout.Fields[field].Kind) ? sizeof(TVarSlot) : 8;
      ASSERT_TRUE(std::all_of(slot, slot + size, [](std::byte b) { return b == std::byte{0}; })) << "field " << field;
    }
  }
  EXPECT_EQ(nulls, 1000u * layout.Fields.size());
}

struct TLargeLoadCase {
  const char* Name;
  std::uint32_t Records;
  std::size_t ValueBytes;
};

// A packet of tens of megabytes starts its load on huge blocks and a reserved record list: with many small
// records the list outgrows what was reserved, with a few large values each value takes a good part of a block;
// either way every record and value arrives whole and in order.
TEST(DSDataTest, LargePacketsLoadWhole) {
  const TLargeLoadCase cases[] = {
      {"many small records", 400'000, 80},
      {"a few large values", 20, std::size_t{2} << 20},
  };
  const auto valueOf = [](std::uint32_t record, std::size_t bytes) {
    std::string value(bytes, static_cast<char>('a' + record % 26));
    std::memcpy(value.data(), &record, sizeof record);
    return value;
  };
  for (const TLargeLoadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPacketBuilder b;
    b.Header().U32(2).Def("N", static_cast<std::uint16_t>(ftInteger)).U32(0);
    b.Def("Value", static_cast<std::uint16_t>(ftBlob)).U32(0).U32(0);
    for (std::uint32_t i = 0; i < c.Records; ++i) b.U8(rsUnmodified).U8(0).U32(i).LongText(valueOf(i, c.ValueBytes));
    const TPacket packet = b.Finish(c.Records);
    ASSERT_GE(packet.size(), std::size_t{32} << 20);
    const TDSDataPtr data = ReadDataPacket(packet.data(), packet.size(), "large");
    const TRecordLayout& layout = data->Layout();
    ASSERT_EQ(data->Records().size(), c.Records);
    for (std::uint32_t i = 0; i < c.Records; ++i) {
      const std::byte* record = data->Records()[i];
      std::uint32_t n;
      std::memcpy(&n, record + layout.Fields[0].Offset, sizeof n);
      const TVarSlot value = layout.Var(record, 1);
      ASSERT_EQ(n, i);
      ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(value.Data), value.Length), valueOf(i, c.ValueBytes))
          << "record " << i;
    }
  }
}

struct TDeleteCase {
  TRecordStatus Status;
  bool Logged;
  std::int64_t ChangesAfter; // one change before the delete unless the record is unmodified
  bool KeptAsDeleted;
};

TEST(DSDataTest, DeletingKeepsTheChangeCountEqualToTheLoggedRecords) {
  const TDeleteCase cases[] = {
      {rsUnmodified, true, 1, true},   {rsModified, true, 1, true},   {rsInserted, true, 0, false},
      {rsUnmodified, false, 0, false}, {rsModified, false, 0, false}, {rsInserted, false, 0, false},
  };
  for (const TDeleteCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Status) + (c.Logged ? " logged" : " not logged"));
    TFieldDefs defs;
    defs.Add("Name", ftString, 10);
    TDSDataPtr data(new TDSData(defs));
    std::byte* record = data->NewRecord();
    TRecordLayout::SetStatus(record, c.Status);
    data->AppendLoadedRecord(record);
    data->DeleteRecord(0, c.Logged);
    EXPECT_TRUE(data->Records().empty());
    EXPECT_EQ(data->ChangeCount(), c.ChangesAfter);
    ASSERT_EQ(data->Deleted().size(), c.KeptAsDeleted ? 1u : 0u);
    if (c.KeptAsDeleted) {
      EXPECT_EQ(TRecordLayout::Status(data->Deleted()[0]), rsDeleted);
    }
  }
}

TEST(DSDataTest, ModifyingCountsARecordOnce) {
  TFieldDefs defs;
  defs.Add("Name", ftString, 10);
  TDSDataPtr data(new TDSData(defs));
  data->AppendRecord(data->NewRecord(), false);
  data->AppendRecord(data->NewRecord(), true);
  EXPECT_EQ(data->ChangeCount(), 1);
  for (int i = 0; i < 2; ++i) {
    data->ModifyRecord(0, true);
    data->ModifyRecord(1, true); // inserted stays inserted
  }
  EXPECT_EQ(data->ChangeCount(), 2);
  EXPECT_EQ(TRecordLayout::Status(data->Records()[0]), rsModified);
  EXPECT_EQ(TRecordLayout::Status(data->Records()[1]), rsInserted);
}

// A record that Post refuses takes no number: the next one posted gets the number it would have had.
TEST(DSDataTest, ARefusedRecordUsesNoAutoIncrementNumber) {
  TClientDataSet ds;
  CreateWith(ds, {{"Id", ftAutoInc, 0, false}, {"Name", ftString, 10, true}});
  ds.FieldByName("Name").SetRequired(false); // the definition still asks for a value
  ds.Append();
  EXPECT_ERROR(TDatabaseError, ds.Post(), "Record refused", "'Name'");
  ds.FieldByName("Name").SetAsString("a");
  ds.Post();
  EXPECT_EQ(ds.FieldByName("Id").AsInteger(), 1);
}

struct TArenaCase {
  const char* Name;
  std::size_t Size;
  std::size_t Reserved; // after storing one value of Size bytes into a new arena
};

// A value too large to share a block gets one of exactly its size, huge-page sized or not; small values share the
// arena's first block.
TEST(ArenaTest, SizesLargeValuesExactly) {
  const TArenaCase cases[] = {
      {"small", 100, TArena::FirstBlockSize},
      {"just too large for the first block", TArena::FirstBlockSize / 4 + 1, TArena::FirstBlockSize / 4 + 1},
      {"a little over a huge page", 2'100'000, 2'100'000},
      {"exactly a huge page", TArena::HugePageSize, TArena::HugePageSize},
  };
  for (const TArenaCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TArena arena;
    std::byte* p = arena.Allocate(c.Size, 1);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, c.Size); // the whole value is writable
    EXPECT_EQ(arena.ReservedBytes(), c.Reserved);
  }
}

// Every kind of block hands out zero-filled memory, even after the heap has had other data in it: a record taken
// from the arena needs no clearing.
TEST(ArenaTest, HandsOutZeroFilledMemoryFromEveryKindOfBlock) {
  const auto expectZeroAndSpoil = [](std::byte* p, std::size_t size, std::size_t align) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    EXPECT_TRUE(std::all_of(p, p + size, [](std::byte b) { return b == std::byte{0}; })) << size << " bytes";
    std::memset(p, 0xAB, size); // spoils the memory for whoever is handed it next
  };
  for (int round = 0; round < 2; ++round) { // the second round may get back the spoiled memory of the first
    SCOPED_TRACE(round);
    TArena arena;
    for (const std::size_t own : {TArena::FirstBlockSize / 4 + 1, std::size_t{2'100'000}})
      expectZeroAndSpoil(arena.Allocate(own, 1), own, 1);
    bool sawHugeBlock = false;
    while (!sawHugeBlock) {
      const std::size_t before = arena.ReservedBytes();
      for (const std::size_t size : {std::size_t{1}, std::size_t{24}, std::size_t{4096}, std::size_t{3000}})
        expectZeroAndSpoil(arena.Allocate(size, 8), size, 8);
      sawHugeBlock = arena.ReservedBytes() - before >= TArena::HugePageSize;
    }
  }
}

struct TExpectCase {
  const char* Name;
  std::size_t Bytes;    // expected
  std::size_t Reserved; // after storing one small value
};

// An arena told to expect much starts on a block of that size, rounded to huge pages from a huge page on, and no
// larger than the largest block; a smaller hint changes nothing.
TEST(ArenaTest, ExpectingBytesSizesTheNextBlock) {
  const TExpectCase cases[] = {
      {"nothing", 0, TArena::FirstBlockSize},
      {"less than the first block", 1000, TArena::FirstBlockSize},
      {"more than the first block", 100'000, 100'000},
      {"a few huge pages and some", 5'000'000, 3 * TArena::HugePageSize},
      {"more than the largest block", std::size_t{1} << 30, TArena::MaxBlockSize},
  };
  for (const TExpectCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TArena arena;
    arena.ExpectBytes(c.Bytes);
    std::byte* p = arena.Allocate(16, 8);
    EXPECT_EQ(arena.ReservedBytes(), c.Reserved);
    if (c.Reserved >= TArena::HugePageSize) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % TArena::HugePageSize, 0u);
    }
    arena.Allocate(c.Reserved - 16, 1); // the rest of the block
    EXPECT_EQ(arena.ReservedBytes(), c.Reserved) << "the block holds what it was sized for";
  }
}

// The arena's own blocks grow to huge-page sizes and are then aligned and rounded to whole huge pages.
TEST(ArenaTest, OwnBlocksFromHugePageSizeAreHugePageAligned) {
  TArena arena;
  std::size_t total = 0;
  bool sawHugeBlock = false;
  while (total < 4 * TArena::HugePageSize) {
    const std::size_t before = arena.ReservedBytes();
    std::byte* p = arena.Allocate(4096, 1);
    total += 4096;
    const std::size_t grown = arena.ReservedBytes() - before;
    if (grown >= TArena::HugePageSize) {
      sawHugeBlock = true;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % TArena::HugePageSize, 0u);
      EXPECT_EQ(grown % TArena::HugePageSize, 0u);
    }
  }
  EXPECT_TRUE(sawHugeBlock);
}

} // namespace
