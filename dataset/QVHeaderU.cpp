/*
 * Builds, reads and judges the fixed-size header record that travels as a parameter's value.
 * BuildHeaderVariant fills a TQVHeader and turns it into a byte array; ReadHeaderFromVariant
 * checks the size, copies the bytes back and has IsValidHeader compare the signature, and the
 * checks for callers rest on that result. THeaderParam gathers the same value from a packet
 * reader, whole through Take or in pieces through Begin, Piece and End, in that order.
 */
#include "dataset/QVHeaderU.h"

#include "dataset/VariantConversions.h"
#include "platform/runtime/SysUtils.h"

#include "platform/runtime/Errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace qv3 {

bool IsValidHeader(const TQVHeader& Header, std::int32_t& VersionNo) {
  VersionNo = Header.VersionNo;
  // The signature fills 24 of its 25 places; the length byte must say 24, and the last place is
  // not compared.
  return Header.SignatureLength == HeaderSignature.size() &&
         std::memcmp(Header.Signature, HeaderSignature.data(), HeaderSignature.size()) == 0;
}

bool ReadHeaderFromVariant(const plat::TVariant& Value, std::int32_t& VersionNo) {
  // Cleared first, so a value too short or of another kind leaves 0, while a foreign signature
  // leaves the number found in its record.
  VersionNo = 0;
  if (!plat::VarIsArray(Value)) return false;
  // A shorter array cannot be a header; its missing bytes are not invented.
  if (Value.ArrayRef().Data().size() < static_cast<std::size_t>(HeaderSize)) return false;
  TQVHeader header;
  VariantToBytes(&header, HeaderSize, Value);
  return IsValidHeader(header, VersionNo);
}

THeaderCheck CheckHeaderVariant(const plat::TVariant& Value) {
  if (Value.IsEmpty() || Value.IsNull()) return THeaderCheck::Missing;
  if (!plat::VarIsArray(Value) || Value.ArrayRef().Data().size() < static_cast<std::size_t>(HeaderSize))
    return THeaderCheck::NotARecord;
  std::int32_t version = 0;
  // Kind and size are settled above, so a failure here can only come from the signature.
  return ReadHeaderFromVariant(Value, version) ? THeaderCheck::Valid : THeaderCheck::ForeignSignature;
}

bool HasValidSavedAt(const TQVHeader& Header) noexcept { return plat::IsValidOleDate(Header.SavedAt); }

void CheckHeaderSavedAt(const plat::TVariant& Value, std::string_view Source) {
  std::int32_t version = 0;
  // A value without a valid header passes silently; telling the caller about that is left to
  // ReadHeaderFromVariant and CheckHeaderVariant.
  if (!ReadHeaderFromVariant(Value, version)) return;
  TQVHeader header;
  VariantToBytes(&header, HeaderSize, Value);
  if (HasValidSavedAt(header)) return;
  char text[32];
  // 17 significant digits identify a double exactly, and the longest such text, 24 characters,
  // fits the buffer.
  std::snprintf(text, sizeof text, "%.17g", header.SavedAt);
  plat::DataPacketError(Source, std::string("is not a valid data file: the header's time of saving, ") + text +
                                    ", is not a date in the years 1 to 9999");
}

bool THeaderParam::Take(const plat::TOptionalParam& Param) {
  if (!plat::SameText(Param.Name, HeaderParamName)) return false;
  FValue = Param.Value;
  return true;
}

bool THeaderParam::Begin(const plat::TLargeValue& Value) {
  if (!Value.Param || !plat::SameText(Value.Param->Name, HeaderParamName)) return false;
  FPrefix.clear();
  FWanted = 0;
  FBooleans = false;
  if (!(Value.Type & plat::varArray)) {
    FValue = plat::TVariant(std::string()); // a text: no header, whatever it holds
    return true;
  }
  const plat::TVarType element = Value.Type & plat::varTypeMask;
  const std::size_t size = plat::VarElementSize(element);
  FBooleans = element == plat::varBoolean;
  // Rounded up to whole elements: 119 of one byte, or 60 of two bytes, which makes 120. Booleans
  // take two bytes in the array but one in the packet, so 60 of them want only 60 bytes from the
  // pieces.
  const std::size_t elements = std::min<std::size_t>(Value.Count, (HeaderSize + size - 1) / size);
  FWanted = elements * (FBooleans ? 1 : size);
  FValue = plat::VarArrayCreate(Value.LowBound, static_cast<std::int32_t>(Value.LowBound + elements - 1), element);
  return true;
}

void THeaderParam::Piece(const std::byte* Data, std::size_t Size) {
  // Pieces may have any size; what goes beyond FWanted is dropped. The cap keeps FPrefix from
  // outgrowing FWanted, so the subtraction cannot wrap.
  const std::size_t take = std::min(Size, FWanted - FPrefix.size());
  FPrefix.insert(FPrefix.end(), Data, Data + take);
}

void THeaderParam::End() {
  // A text value has no array to fill, and with FWanted at 0 no bytes were kept for it.
  if (!plat::VarIsArray(FValue)) return;
  std::byte* data = FValue.ArrayRef().Data().data();
  if (!FBooleans) {
    std::memcpy(data, FPrefix.data(), FPrefix.size());
    return;
  }
  for (std::size_t i = 0; i < FPrefix.size(); ++i) {
    // Widens each packet byte to a two-byte OLE boolean, whose true is -1: 01 becomes FF FF.
    const std::int16_t ole = FPrefix[i] != std::byte{0} ? -1 : 0;
    std::memcpy(data + i * 2, &ole, 2);
  }
}

plat::TVariant BuildHeaderVariant(std::int32_t VersionNo) {
  TQVHeader header;
  // Zeroes the character places behind the signature and the maker, so no leftover memory gets
  // into a saved file.
  std::memset(&header, 0, sizeof header);
  header.SignatureLength = static_cast<std::uint8_t>(HeaderSignature.size());
  std::memcpy(header.Signature, HeaderSignature.data(), HeaderSignature.size());
  header.VersionNo = VersionNo == -1 ? CurrentDatasetVersionNo : VersionNo;
  header.MakerLength = static_cast<std::uint8_t>(HeaderMaker.size());
  std::memcpy(header.Maker, HeaderMaker.data(), HeaderMaker.size());
  header.SavedAt = plat::Now();
  return BytesToVariant(&header, HeaderSize);
}

} // namespace qv3
