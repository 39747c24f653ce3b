#pragma once

#include <cstdint>

#include <QColor>

// A colour as the window's form and the progress control store it: 0x00BBGGRR for an explicit
// colour (red in the low byte), or kSystemColorFlag plus a palette slot for a system colour that
// follows the desktop theme.
using TColor = std::uint32_t;

inline constexpr TColor kSystemColorFlag = 0x80000000u;

// Explicit colours.
inline constexpr TColor clBlack = 0x000000u;
inline constexpr TColor clMaroon = 0x000080u;
inline constexpr TColor clGreen = 0x008000u;
inline constexpr TColor clOlive = 0x008080u;
inline constexpr TColor clNavy = 0x800000u;
inline constexpr TColor clPurple = 0x800080u;
inline constexpr TColor clTeal = 0x808000u;
inline constexpr TColor clGray = 0x808080u;
inline constexpr TColor clSilver = 0xC0C0C0u;
inline constexpr TColor clRed = 0x0000FFu;
inline constexpr TColor clLime = 0x00FF00u;
inline constexpr TColor clYellow = 0x00FFFFu;
inline constexpr TColor clBlue = 0xFF0000u;
inline constexpr TColor clFuchsia = 0xFF00FFu;
inline constexpr TColor clAqua = 0xFFFF00u;
inline constexpr TColor clWhite = 0xFFFFFFu;

// System colours, resolved through the application palette when drawn.
inline constexpr TColor clWindow = kSystemColorFlag | 5u;
inline constexpr TColor clWindowText = kSystemColorFlag | 8u;
inline constexpr TColor clHighlight = kSystemColorFlag | 13u;
inline constexpr TColor clHighlightText = kSystemColorFlag | 14u;
inline constexpr TColor clBtnFace = kSystemColorFlag | 15u;  // 2147483663
inline constexpr TColor clBtnShadow = kSystemColorFlag | 16u;
inline constexpr TColor clBtnText = kSystemColorFlag | 18u;
inline constexpr TColor clBtnHighlight = kSystemColorFlag | 20u;
inline constexpr TColor cl3DDkShadow = kSystemColorFlag | 21u;
inline constexpr TColor cl3DLight = kSystemColorFlag | 22u;

// The QColor to paint with. System colours come from QGuiApplication's palette (an unknown
// system slot gives the palette's window colour); the top byte of an explicit colour is ignored.
QColor ColorToQColor(TColor color);

// The explicit colour (0x00BBGGRR) of a QColor; alpha is dropped.
TColor QColorToColor(const QColor &color);
