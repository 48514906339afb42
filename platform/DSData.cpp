/*
 * Lays out dataset records in memory and manages the storage behind them. TRecordLayout::Build
 * turns the field definitions into one slot per field, and TDSData uses that layout to carve blank
 * records out of an arena. Values of variable length go to a second arena, and a TVarSlot holds
 * only their address and length. Records may point at values of another TDSData, whose arenas are
 * then kept in FShared. Optional parameters live beside the records in a list searched without
 * regard to case, and the object deletes itself when its last reference is released.
 */
#include "platform/DSData.h"

#include "platform/Errors.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace plat {

// Decides how a field type is held in a record. Several types share a kind: dates and times are
// doubles, and ftBCD is held as currency. ftUnknown, or a code outside the enumeration, reaches
// the error at the end.
TStorageKind StorageKindOf(TFieldType type) {
  using enum TFieldType;
  switch (type) {
  case ftShortint:
    return TStorageKind::Int8;
  case ftByte:
    return TStorageKind::UInt8;
  case ftSmallint:
    return TStorageKind::Int16;
  case ftWord:
    return TStorageKind::UInt16;
  case ftInteger:
  case ftAutoInc:
    return TStorageKind::Int32;
  case ftLongWord:
    return TStorageKind::UInt32;
  case ftLargeint:
    return TStorageKind::Int64;
  case ftSingle:
    return TStorageKind::Single;
  case ftFloat:
  case ftExtended:
  case ftDate:
  case ftTime:
  case ftDateTime:
  case ftTimeStamp:
    return TStorageKind::Double;
  case ftBoolean:
    return TStorageKind::Boolean;
  case ftCurrency:
  case ftBCD:
    return TStorageKind::Currency;
  case ftString:
  case ftFixedChar:
  case ftGuid:
  case ftMemo:
  case ftFmtMemo:
  case ftOraClob:
  case ftBytes:
  case ftVarBytes:
  case ftBlob:
  case ftGraphic:
  case ftParadoxOle:
  case ftDBaseOle:
  case ftTypedBinary:
  case ftOraBlob:
    return TStorageKind::Bytes;
  case ftWideString:
  case ftFixedWideChar:
  case ftWideMemo:
    return TStorageKind::WideBytes;
  case ftUnknown:
    break;
  }
  DatabaseError("Field type " + std::to_string(static_cast<unsigned>(type)) + " is not supported");
}

// Bytes a value really occupies, which can be less than its slot: Build gives even a one-byte
// value 8 bytes. Zero means that the length is in the slot instead.
std::size_t FixedValueSize(TStorageKind kind) noexcept {
  switch (kind) {
  case TStorageKind::Int8:
  case TStorageKind::UInt8:
  case TStorageKind::Boolean:
    return 1;
  case TStorageKind::Int16:
  case TStorageKind::UInt16:
    return 2;
  case TStorageKind::Int32:
  case TStorageKind::UInt32:
  case TStorageKind::Single:
    return 4;
  case TStorageKind::Int64:
  case TStorageKind::Double:
  case TStorageKind::Currency:
    return 8;
  case TStorageKind::Bytes:
  case TStorageKind::WideBytes:
    return 0;
  }
  return 0;
}

namespace {
// Types whose definition size is an upper limit on the value. Memos and blobs are not among them,
// so their MaxLength stays 0.
bool IsLengthLimited(TFieldType type) noexcept {
  using enum TFieldType;
  return type == ftString || type == ftFixedChar || type == ftGuid || type == ftBytes || type == ftVarBytes ||
         type == ftWideString || type == ftFixedWideChar;
}
} // namespace

TRecordLayout TRecordLayout::Build(const TFieldDefs& defs) {
  TRecordLayout layout;
  const std::size_t n = defs.Count();
  // One null bit per field, rounded up to whole bytes: 9 fields need 2 bytes.
  layout.NullBytes = static_cast<std::uint32_t>((n + 7) / 8);
  // One leading byte and the null bytes come before the slots, rounded up to a multiple of 8. Up
  // to 56 fields, 1 + 7 bytes, the slots start at 8; with 57 they start at 16.
  std::size_t offset = (1 + layout.NullBytes + 7) / 8 * 8;
  std::unordered_set<std::string> names;
  layout.Fields.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TFieldDef& def = defs[i];
    if (def.Name.empty()) DatabaseError("Field definition " + std::to_string(i) + " has no name");
    if (!IsUsableName(def.Name))
      DatabaseError("Field definition " + std::to_string(i) + " has a name with a zero byte");
    // Compared in lower case, so "ID" and "id" collide. Only ASCII letters are folded.
    if (!names.insert(LowerCaseAscii(def.Name)).second) DatabaseError("Duplicate field name '" + def.Name + "'");
    // Tested before StorageKindOf, whose own error could not name the field.
    if (!IsKnownFieldType(static_cast<std::uint16_t>(def.DataType)))
      DatabaseError("Field '" + def.Name + "' has unsupported type " +
                    std::to_string(static_cast<unsigned>(def.DataType)));
    if (def.Size < 0) DatabaseError("Field '" + def.Name + "' has a negative size");
    TFieldLayout field{};
    field.Kind = StorageKindOf(def.DataType);
    field.Offset = static_cast<std::uint32_t>(offset);
    if (IsLengthLimited(def.DataType)) {
      // For wide text the size counts UTF-16 units while MaxLength counts bytes, so a size of 12
      // gives 24. The product is formed in 64 bits so that doubling cannot overflow.
      const std::uint64_t unit = field.Kind == TStorageKind::WideBytes ? 2 : 1;
      const std::uint64_t max = static_cast<std::uint64_t>(def.Size) * unit;
      field.MaxLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, UINT32_MAX));
    }
    // Both slot sizes are multiples of 8, which keeps each offset aligned without padding. An
    // integer, a wide string and a blob get offsets 8, 16 and 32, and a record size of 48.
    offset += IsVarKind(field.Kind) ? 16 : 8;
    layout.Fields.push_back(field);
  }
  static_assert(sizeof(TVarSlot) <= 16);
  layout.RecordSize = static_cast<std::uint32_t>(offset);
  return layout;
}

// From the huge page size upwards a block is aligned to huge pages and its size rounded up to
// whole ones, so that the kernel can back it with them. The rounding is not reported to the
// caller.
TArena::TBlock TArena::NewBlock(std::size_t size) {
  const std::size_t alignment = size >= HugePageSize ? HugePageSize : alignof(std::max_align_t);
  if (alignment == HugePageSize) size = (size + HugePageSize - 1) / HugePageSize * HugePageSize;
  // Memory from the aligned operator new must be released with the same alignment, so the deleter
  // carries it along.
  TBlock block(static_cast<std::byte*>(::operator new(size, std::align_val_t(alignment))), TBlockDeleter{alignment});
#ifdef MADV_HUGEPAGE
  if (alignment == HugePageSize) ::madvise(block.get(), size, MADV_HUGEPAGE); // a hint: failure changes nothing
#endif
  return block;
}

// Hands out uninitialised memory that lives as long as its block; there is no way to give back a
// single piece. The start of a block is aligned for max_align_t at least, and a larger align is
// not provided for on the paths that open a block.
std::byte* TArena::Allocate(std::size_t size, std::size_t align) {
  // With align 8, an address that leaves remainder 5 needs 3 bytes of padding.
  const auto misalign = reinterpret_cast<std::uintptr_t>(FNext) % align;
  const std::size_t pad = misalign ? align - misalign : 0;
  if (FNext && FLeft >= size + pad) {
    std::byte* p = FNext + pad;
    FNext = p + size;
    FLeft -= size + pad;
    return p;
  }
  // Large values get a block of their own, so that the current block keeps its free space.
  if (size > FNextBlockSize / 4) {
    FBlocks.push_back(NewBlock(size ? size : 1));
    return FBlocks.back().get();
  }
  // What is left of the current block is given up here. The request is at most a quarter of the
  // new block, so the subtraction for FLeft cannot wrap, and doubling the size keeps the number of
  // blocks low as the data grows.
  const std::size_t blockSize = FNextBlockSize;
  FBlocks.push_back(NewBlock(blockSize));
  FNextBlockSize = std::min(blockSize * 2, MaxBlockSize);
  FNext = FBlocks.back().get() + size;
  FLeft = blockSize - size;
  return FBlocks.back().get();
}

// Members are initialised in the order of their declaration, so FLayout must be declared before
// FRecordsArena, which needs the record size. Four records is the smallest block size at which the
// quarter test in Allocate still lets a record share a block.
TDSData::TDSData(const TFieldDefs& defs, std::string name)
    : FName(std::move(name)), FDefs(defs), FLayout(TRecordLayout::Build(defs)),
      FRecordsArena(std::size_t{FLayout.RecordSize} * 4) {}

std::uint32_t TDSData::Release() noexcept {
  // The count is copied to a local because the member is gone after the delete. A caller that gets
  // 0 must not touch the object again.
  const std::uint32_t left = --FRefCount;
  if (left == 0) delete this;
  return left;
}

std::byte* TDSData::NewRecord() {
  // The alignment of 8 matches the slot offsets. Arena memory is uninitialised, so the record must
  // be blanked before anyone reads its null bits or slots. It is not added to Records here.
  std::byte* record = FRecordsArena.Allocate(FLayout.RecordSize, 8);
  FLayout.Blank(record);
  return record;
}

void TDSData::ShareValuesSlowly(const TDSData& other) {
  // other's records may point at values it shares in turn.
  for (const auto& arena : other.FShared)
    if (arena != FValues && std::find(FShared.begin(), FShared.end(), arena) == FShared.end()) FShared.push_back(arena);
  // Removing the arena first moves it to the end instead of listing it twice: A, B becomes B, A
  // when A is shared again.
  std::erase(FShared, other.FValues);
  FShared.push_back(other.FValues); // last, for the quick test
}

TVarSlot TDSData::StoreValue(const void* data, std::size_t size) {
  // The slot keeps the length in 32 bits, so a longer value is refused before anything is stored.
  if (size > UINT32_MAX) DatabaseError("A value of " + std::to_string(size) + " bytes is too large to store");
  return TVarSlot{FValues->Store(data, size), static_cast<std::uint32_t>(size)};
}

// Returns a pointer into Params, or null when no name matches; use it before the list changes.
const TOptionalParam* TDSData::FindParam(std::string_view name) const noexcept {
  for (const auto& p : Params)
    if (SameText(p.Name, name)) return &p;
  return nullptr;
}

void TDSData::SetParam(std::string_view name, TVariant value, bool includeInDelta) {
  // The checks come before any change, so a refused call leaves the list as it was.
  if (name.empty()) DatabaseError("An optional parameter needs a name");
  if (!IsUsableName(name)) DatabaseError("An optional parameter name cannot contain a zero byte");
  if (value.IsArray() && VarElementSize(value.ArrayRef().ElementType()) == 0)
    DatabaseError("Optional parameter '" + std::string(name) + "' holds an array of an unsupported element type");
  for (auto& p : Params) {
    if (SameText(p.Name, name)) {
      // Replacing in place keeps the position, and so the number GetOptParameter knows it by, as
      // well as the spelling first used.
      p.Value = std::move(value);
      p.IncludeInDelta = includeInDelta;
      return;
    }
  }
  Params.push_back(TOptionalParam{std::string(name), std::move(value), includeInDelta});
}

DBResult TDSData::GetOptParameter(std::uint32_t number, std::uint32_t fieldNo, const char** name, std::uint32_t* type,
                                  std::uint32_t* length, const void** value) {
  // Parameters are numbered from 1, and only field number 0 has any. The output pointers are
  // optional: a null one is skipped.
  if (fieldNo != 0 || number == 0 || number > Params.size()) return DBERR_NOSUCHPARAM;
  const TOptionalParam& p = Params[number - 1];
  if (name) *name = p.Name.c_str();
  if (type) *type = p.Value.VarType();
  if (length) {
    // Text and arrays report their size in bytes, so a wide text of 8 units gives 16. Other values
    // report 8 whatever their type, and empty or null ones 0. The value handed out is the variant
    // itself, not its bytes.
    std::size_t bytes = 0;
    if (p.Value.VarType() == varString)
      bytes = p.Value.StringRef().size();
    else if (p.Value.VarType() == varOleStr)
      bytes = p.Value.WideStringRef().size() * 2;
    else if (p.Value.IsArray())
      bytes = p.Value.ArrayRef().Data().size();
    else if (!p.Value.IsEmpty() && !p.Value.IsNull())
      bytes = 8;
    *length = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
  }
  if (value) *value = &p.Value;
  return DBERR_NONE;
}

DBResult TDSData::GetProps(TDSProps& props) {
  // Zeroing also terminates the name, since at most one byte less than the buffer is copied into
  // it.
  std::memset(&props, 0, sizeof props);
  const std::size_t n = std::min(FName.size(), sizeof props.Name - 1);
  std::memcpy(props.Name, FName.data(), n);
  // Counts too large for the signed 32-bit fields stop at 2147483647 instead of turning negative.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
  };
  props.FieldCount = clamp(FDefs.Count());
  props.RecordSize = clamp(FLayout.RecordSize);
  props.BookmarkSize = sizeof(std::int64_t);
  props.OptionalParamCount = clamp(Params.size());
  props.RecordCount = clamp(Records.size());
  // A negative count must become 0 before the cast: -1 as unsigned would be huge and come out of
  // clamp as 2147483647.
  props.ChangeCount = clamp(static_cast<std::uint64_t>(std::max<std::int64_t>(ChangeCount, 0)));
  return DBERR_NONE;
}

} // namespace plat
