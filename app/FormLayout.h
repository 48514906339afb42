// The window's fixed layout, the same for both faces: sizes in pixels at 96 DPI (logical pixels on Qt), which each
// toolkit scales to the monitor. Plain numbers and text, no toolkit types.
#pragma once

namespace qv3::layout {

// A control's place in the client area.
struct TBounds {
  int Left, Top, Width, Height;
  constexpr int Right() const noexcept { return Left + Width; }
  constexpr int Bottom() const noexcept { return Top + Height; }
};

inline constexpr char Caption[] = "Update QV3 File(s) - 28th August, 2024";
// The title of the error box.
inline constexpr char ProgramName[] = "DidareVO3Ziv353";

inline constexpr int ClientWidth = 628;
inline constexpr int ClientHeight = 442;
// mmStatus follows all four edges of the client area; btnUpdate follows the right and bottom edges.
inline constexpr TBounds MemoBounds{8, 16, 612, 387};
inline constexpr TBounds ButtonBounds{545, 409, 75, 25};
inline constexpr char ButtonCaption[] = "&Update...";

inline constexpr char FontName[] = "Segoe UI";
// Character height in pixels (the toolkit's negative font height).
inline constexpr int FontPixels = 12;

} // namespace qv3::layout
