// The header record every data file carries as its dataset-level optional parameter "QV".
#pragma once

#include "platform/packet/PacketReader.h"
#include "platform/runtime/Variant.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv3 {

inline constexpr int HeaderSize = 119;
inline constexpr std::string_view HeaderParamName = "QV";
// Compared byte for byte, letter case included.
inline constexpr std::string_view HeaderSignature = "Vodezo Zizudud Qelvarion";
inline constexpr std::string_view HeaderMaker = "Pelqa";
// The version stamped when -1 is asked for.
inline constexpr std::int32_t CurrentDatasetVersionNo = 3540;
// The update tool's threshold: a file whose header version is below it is rebuilt on load.
inline constexpr std::int32_t UpdateThresholdVersion = 3531;

// 119 bytes, no gaps, little-endian. Signature and Maker are short strings: a length byte and a fixed number of
// character places, of which only the first Length count. Never change this layout: every data file holds it.
#pragma pack(push, 1)
struct TQVHeader {
  std::uint8_t SignatureLength;
  char Signature[25];
  std::int32_t VersionNo;
  double SavedAt; // OLE date, local time of the save
  std::uint8_t MakerLength;
  char Maker[80];
};
#pragma pack(pop)
static_assert(sizeof(TQVHeader) == HeaderSize);
static_assert(offsetof(TQVHeader, Signature) == 1);
static_assert(offsetof(TQVHeader, VersionNo) == 26);
static_assert(offsetof(TQVHeader, SavedAt) == 30);
static_assert(offsetof(TQVHeader, MakerLength) == 38);
static_assert(offsetof(TQVHeader, Maker) == 39);

// Sets VersionNo from the record whatever the outcome; True when the signature is exactly HeaderSignature.
bool IsValidHeader(const TQVHeader& Header, std::int32_t& VersionNo);

// VersionNo becomes 0, then the header's version when Value carries one. False when Value holds no byte array,
// one of fewer than HeaderSize bytes, or a header with the wrong signature.
bool ReadHeaderFromVariant(const plat::TVariant& Value, std::int32_t& VersionNo);

// What the value of "QV" holds, for telling a user why a file is not recognised. Valid exactly when
// ReadHeaderFromVariant returns True.
enum class THeaderCheck {
  Valid,
  Missing,          // no value: the parameter is absent, unassigned or null
  NotARecord,       // not a byte array of at least HeaderSize bytes
  ForeignSignature, // a header record whose signature is not HeaderSignature
};
THeaderCheck CheckHeaderVariant(const plat::TVariant& Value);

// True when the header's time of saving is a date of the years 1 to 9999, as every header written holds.
bool HasValidSavedAt(const TQVHeader& Header) noexcept;

// Raises TDataPacketError naming Source when Value holds a header with the valid signature whose time of saving
// is not a date: such a file was never written by the tool and is refused.
void CheckHeaderSavedAt(const plat::TVariant& Value, std::string_view Source);

// The header parameter of a packet, picked out as a packet reader hands the parameters over (the streamed update,
// qv3 info): kept whole, or, when its value comes in pieces, as an array of only its first elements, enough for
// HeaderSize bytes: all that ReadHeaderFromVariant reads of it.
class THeaderParam {
public:
  // True when Param is the header parameter, whose value is then kept.
  bool Take(const plat::TOptionalParam& Param);
  // For a parameter whose value comes in pieces: true when it is the header parameter. Its pieces then go to
  // Piece and the value is complete after End.
  bool Begin(const plat::TLargeValue& Value);
  void Piece(const std::byte* Data, std::size_t Size);
  void End();

  // Unassigned until the header parameter has been seen.
  const plat::TVariant& Value() const noexcept { return FValue; }

private:
  plat::TVariant FValue;
  std::vector<std::byte> FPrefix; // of a value in pieces, in the packet's form
  std::size_t FWanted = 0;
  bool FBooleans = false;
};

// A fresh header for VersionNo (-1: CurrentDatasetVersionNo) saved now, as a byte array of HeaderSize elements.
plat::TVariant BuildHeaderVariant(std::int32_t VersionNo);

} // namespace qv3
