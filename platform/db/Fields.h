// Field objects: typed access to one column of a dataset's current record.
//
// A field is created for a data type by CreateField (one class per data type, below). Fields made before their
// dataset opens are persistent: they stay when the dataset closes. Fields made by opening a dataset without
// persistent fields belong to the dataset and go when it closes.
#pragma once

#include "platform/engine/FieldDefs.h"
#include "platform/engine/RecordLayout.h"
#include "platform/io/Classes.h"
#include "platform/runtime/Variant.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plat {

class TDataSet;

class TField : public TComponent {
public:
  TField(TComponent* AOwner, TFieldType type);
  ~TField() override;

  const std::string& FieldName() const noexcept { return FFieldName; }
  void SetFieldName(std::string name);
  TFieldType DataType() const noexcept { return FDataType; }
  // Largest value for text and binary types (0: no limit), else 0.
  std::int32_t Size() const noexcept { return FSize; }
  void SetSize(std::int32_t size);
  // While True, Post refuses a record in which this field holds no value.
  bool Required() const noexcept { return FRequired; }
  void SetRequired(bool value);
  // Position in the dataset's records, from 1; 0 while the field is not bound to open data.
  std::int32_t FieldNo() const noexcept { return FFieldNo; }
  TDataSet* DataSet() const noexcept { return FDataSet; }
  // Attaches a persistent field to a closed dataset (nullptr detaches).
  void SetDataSet(TDataSet* dataSet);

  // True for types whose values are kept as blobs: the blob, memo and graphic kinds.
  virtual bool IsBlob() const noexcept { return false; }
  // True when the current record holds no value here, also when there is no current record.
  bool IsNull() const;
  // Sets the field of the record being edited to no value.
  // REQUIRES: the dataset's state is dsEdit or dsInsert.
  void Clear();

  // Reading gives a null variant for no value. Writing a null or unassigned variant clears the field; an empty
  // text stores empty text. Raises TDatabaseError when the value is not accepted (wrong kind, out of range, too
  // long).
  TVariant AsVariant() const;
  void SetAsVariant(const TVariant& value);
  // Text of the value: empty for no value.
  std::string AsString() const;
  void SetAsString(std::string_view value);
  std::u16string AsWideString() const;
  void SetAsWideString(std::u16string_view value);
  // 0 for no value.
  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t value);
  std::int64_t AsLargeInt() const;
  void SetAsLargeInt(std::int64_t value);
  double AsFloat() const;
  void SetAsFloat(double value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);

  // Takes source's value: what SetAsVariant(source.AsVariant()) stores, copied without the detour through a
  // variant when both fields keep their values the same way.
  // REQUIRES: the dataset's state is dsEdit or dsInsert.
  void AssignValue(const TField& source);

  // Fast access to the stored representation, for bulk copies.
  // Text and binary kinds: the stored bytes (UTF-16LE code units for the wide kinds); empty for no value.
  std::string_view RawBytes() const;
  void SetRawBytes(std::string_view bytes);

  // How the value is kept; and whether data kept as bytes is text (TextKindOf tells which types are) or binary.
  TStorageKind StorageKind() const noexcept { return FKind; }
  bool IsTextType() const noexcept { return TextKindOf(FDataType) != TTextKind::None; }

private:
  // What a dataset does to its fields: binding to the open data's records and back, and taking in a field it made.
  friend class TDataSet;
  void Bind(std::size_t index, const TFieldLayout& layout) noexcept;
  void Unbind() noexcept { FFieldNo = 0; }
  void Detach() noexcept {
    FDataSet = nullptr;
    FFieldNo = 0;
  }
  void AttachMade(TDataSet* dataSet, const TFieldDef& def);
  bool Persistent() const noexcept { return FPersistent; }

  TVariant GetAsVariant() const;
  void SetVariantValue(const TVariant& value);
  [[noreturn]] void NotAccepted(std::string_view what) const;
  const std::byte* ActiveRecord() const;
  std::size_t Index() const noexcept { return static_cast<std::size_t>(FFieldNo - 1); }
  template <class T> T ReadFixed() const;
  template <class T> void WriteFixed(T value);
  void StoreBytes(std::string_view bytes);

  std::string FFieldName;
  TFieldType FDataType;
  TStorageKind FKind;
  std::int32_t FSize = 0;
  bool FRequired = false;
  std::int32_t FFieldNo = 0;
  std::uint32_t FOffset = 0;    // of the slot in a record buffer, while bound
  std::uint32_t FMaxLength = 0; // longest stored value in bytes, 0 for no limit
  TDataSet* FDataSet = nullptr;
  bool FPersistent = true;
};

// Class per data type. Each is a TField with the behaviour of its kind; the ones with extra operations declare
// them.
class TStringField : public TField {
public:
  explicit TStringField(TComponent* o, TFieldType t = TFieldType::ftString) : TField(o, t) {}
};
class TGuidField : public TStringField {
public:
  explicit TGuidField(TComponent* o) : TStringField(o, TFieldType::ftGuid) {}
};
class TWideStringField : public TField {
public:
  explicit TWideStringField(TComponent* o, TFieldType t = TFieldType::ftWideString) : TField(o, t) {}
};
class TNumericField : public TField {
public:
  using TField::TField;
};
class TIntegerField : public TNumericField {
public:
  explicit TIntegerField(TComponent* o, TFieldType t = TFieldType::ftInteger) : TNumericField(o, t) {}
};
class TSmallintField : public TIntegerField {
public:
  explicit TSmallintField(TComponent* o) : TIntegerField(o, TFieldType::ftSmallint) {}
};
class TWordField : public TIntegerField {
public:
  explicit TWordField(TComponent* o) : TIntegerField(o, TFieldType::ftWord) {}
};
class TShortintField : public TIntegerField {
public:
  explicit TShortintField(TComponent* o) : TIntegerField(o, TFieldType::ftShortint) {}
};
class TByteField : public TIntegerField {
public:
  explicit TByteField(TComponent* o) : TIntegerField(o, TFieldType::ftByte) {}
};
class TLongWordField : public TIntegerField {
public:
  explicit TLongWordField(TComponent* o) : TIntegerField(o, TFieldType::ftLongWord) {}
};
class TAutoIncField : public TIntegerField {
public:
  explicit TAutoIncField(TComponent* o) : TIntegerField(o, TFieldType::ftAutoInc) {}
};
class TLargeintField : public TNumericField {
public:
  explicit TLargeintField(TComponent* o) : TNumericField(o, TFieldType::ftLargeint) {}
};
class TFloatField : public TNumericField {
public:
  explicit TFloatField(TComponent* o, TFieldType t = TFieldType::ftFloat) : TNumericField(o, t) {}
};
class TCurrencyField : public TFloatField {
public:
  explicit TCurrencyField(TComponent* o) : TFloatField(o, TFieldType::ftCurrency) {}
};
class TExtendedField : public TFloatField {
public:
  explicit TExtendedField(TComponent* o) : TFloatField(o, TFieldType::ftExtended) {}
};
class TSingleField : public TFloatField {
public:
  explicit TSingleField(TComponent* o) : TFloatField(o, TFieldType::ftSingle) {}
};
class TBCDField : public TNumericField {
public:
  explicit TBCDField(TComponent* o) : TNumericField(o, TFieldType::ftBCD) {}
};
class TBooleanField : public TField {
public:
  explicit TBooleanField(TComponent* o) : TField(o, TFieldType::ftBoolean) {}
};
class TDateTimeField : public TField {
public:
  explicit TDateTimeField(TComponent* o, TFieldType t = TFieldType::ftDateTime) : TField(o, t) {}
};
class TDateField : public TDateTimeField {
public:
  explicit TDateField(TComponent* o) : TDateTimeField(o, TFieldType::ftDate) {}
};
class TTimeField : public TDateTimeField {
public:
  explicit TTimeField(TComponent* o) : TDateTimeField(o, TFieldType::ftTime) {}
};
class TSQLTimeStampField : public TDateTimeField {
public:
  explicit TSQLTimeStampField(TComponent* o) : TDateTimeField(o, TFieldType::ftTimeStamp) {}
};
class TBinaryField : public TField {
public:
  using TField::TField;
};
class TBytesField : public TBinaryField {
public:
  explicit TBytesField(TComponent* o) : TBinaryField(o, TFieldType::ftBytes) {}
};
class TVarBytesField : public TBinaryField {
public:
  explicit TVarBytesField(TComponent* o) : TBinaryField(o, TFieldType::ftVarBytes) {}
};

class TBlobField : public TField {
public:
  explicit TBlobField(TComponent* o, TFieldType t = TFieldType::ftBlob) : TField(o, t) {}
  bool IsBlob() const noexcept override { return true; }
  // Writes all bytes of the blob into stream at its position.
  void SaveToStream(TStream& stream) const;
  // Replaces the blob by all bytes of stream, read from its start.
  // REQUIRES: the dataset's state is dsEdit or dsInsert.
  void LoadFromStream(TStream& stream);
};
class TMemoField : public TBlobField {
public:
  explicit TMemoField(TComponent* o, TFieldType t = TFieldType::ftMemo) : TBlobField(o, t) {}
};
class TWideMemoField : public TBlobField {
public:
  explicit TWideMemoField(TComponent* o) : TBlobField(o, TFieldType::ftWideMemo) {}
};
class TGraphicField : public TBlobField {
public:
  explicit TGraphicField(TComponent* o) : TBlobField(o, TFieldType::ftGraphic) {}
};

// A new field of the class for type, owned by owner. Raises TDatabaseError for an unknown type.
TField* CreateField(TFieldType type, TComponent* owner);

// A dataset's fields in field order, with case-insensitive lookup by name.
class TFields {
public:
  std::size_t Count() const noexcept { return FList.size(); }
  TField* operator[](std::size_t index) const { return FList.at(index); }
  TField* FindField(std::string_view name) const;

private:
  friend class TDataSet;
  void Add(TField* field);
  void Remove(TField* field) noexcept;
  // Rebuilds the lookup after a field was renamed.
  void Reindex();
  void Clear() noexcept;
  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<TField*> FList;
  std::unordered_map<std::string, TField*, THash, std::equal_to<>> FIndex; // key: lower-case name
};

} // namespace plat
