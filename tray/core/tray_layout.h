// Status window geometry and colours in 96-dpi units, and the arithmetic
// that turns them into device pixels. Windows-free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/tray_texts.h"

namespace corvel::tray {

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Box& a, const Box& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
};

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Colour& a, const Colour& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
};

constexpr Colour Rgb(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex)};
}

// v * numerator / denominator rounded half away from zero, as the system's
// MulDiv; -1 for a zero denominator.
int MulDivRound(int v, int numerator, int denominator);
int Scale(int v, int dpi);
Box ScaleBox(const Box& b, int dpi);

// Header band: the colour of device column i of `columns`.
Colour HeaderColumn(int i, int columns);
// The halo of a status dot: each channel halfway to white.
Colour Halo(Colour c);
Colour ToneColour(Tone tone);

struct ButtonLook {
    Colour fill, outline, caption;
};
ButtonLook ButtonColours(bool primary, bool enabled, bool hover);

namespace palette {
inline constexpr Colour kBackground = Rgb(0xF4F7FC);
inline constexpr Colour kWhite = Rgb(0xFFFFFF);
inline constexpr Colour kSubtitle = Rgb(0xD7E3FF);
inline constexpr Colour kBadge = Rgb(0x4D70DA);
inline constexpr Colour kCardShadow = Rgb(0xE4E9F3);
inline constexpr Colour kCardBorder = Rgb(0xEBEFF6);
inline constexpr Colour kMuted = Rgb(0x68758C);
inline constexpr Colour kInk = Rgb(0x141E32);
inline constexpr Colour kDivider = Rgb(0xECEFF5);
inline constexpr Colour kRemoteCardPending = Rgb(0xFFF6E2);
inline constexpr Colour kRemoteCardIdle = Rgb(0xEBF2FF);
inline constexpr Colour kPillRemote = Rgb(0xFFECEE);
inline constexpr Colour kPillPending = Rgb(0xFFF1D6);
inline constexpr Colour kPillIdle = Rgb(0xE5F8F0);
}  // namespace palette

namespace layout {
inline constexpr int kClientWidth = 720;
inline constexpr int kClientHeight = 520;
inline constexpr int kHeaderHeight = 112;
inline constexpr Box kLogoPlate{28, 17, 92, 81};
inline constexpr Box kLogo{36, 25, 84, 73};
inline constexpr int kTitleLeftWithLogo = 108;
inline constexpr int kTitleLeftPlain = 30;
inline constexpr Box TitleBox(bool logo) { return {logo ? kTitleLeftWithLogo : kTitleLeftPlain, 18, 430, 59}; }
inline constexpr Box SubtitleBox(bool logo) { return {(logo ? kTitleLeftWithLogo : kTitleLeftPlain) + 1, 61, 470, 88}; }
inline constexpr Box kBadgePlate{540, 31, 688, 71};
inline constexpr int kBadgeShieldX = 560, kBadgeShieldY = 51;
inline constexpr Box kBadgeText{579, 31, 680, 71};
inline constexpr Box kCardShadow{28, 135, 692, 303};
inline constexpr Box kCard{28, 131, 692, 299};
inline constexpr Box kCardLabel{52, 149, 250, 176};
inline constexpr int kStatusDotX = 60, kStatusDotY = 205;
inline constexpr Box kHeading{82, 180, 500, 222};
inline constexpr Box kDescription{53, 224, 500, 253};
inline constexpr Box kDivider{518, 153, 519, 276};
inline constexpr Box kInfoTitle{544, 153, 660, 177};
inline constexpr Box kStoreLine{544, 185, 674, 213};
inline constexpr Box kMachineLine{544, 219, 674, 247};
inline constexpr Box kLastUpdate{544, 253, 674, 277};
inline constexpr Box kRemoteCard{28, 325, 692, 407};
inline constexpr int kRemoteShieldX = 60, kRemoteShieldY = 365;
inline constexpr Box kRemoteTitle{90, 340, 410, 369};
inline constexpr Box kRemoteDescription{90, 370, 545, 395};
inline constexpr Box kPill{542, 346, 670, 386};
inline constexpr int kPillDotX = 560, kPillDotY = 366;
inline constexpr Box kPillText{576, 346, 660, 386};
inline constexpr Box kRefreshButton{28, 434, 176, 480};
inline constexpr Box kStopButton{192, 434, 388, 480};
inline constexpr Box kPortalButton{410, 434, 692, 480};
inline constexpr std::wstring_view kCardLabelText = L"设备连接状态";
}  // namespace layout

struct FontSpec {
    int points;
    int weight;
};
// Title, subtitle, label, heading, body, button, small.
inline constexpr FontSpec kFonts[7] = {{25, 700}, {10, 400}, {10, 500}, {20, 700}, {11, 400}, {10, 600}, {9, 400}};
inline constexpr std::wstring_view kFontFace = L"Microsoft YaHei UI";
// Font height for a size in points at a DPI (negative: character height).
int FontHeight(int points, int dpi);

// Shield outline (six points) and check mark (three points) around a
// centre, in 96-dpi units.
struct Point {
    int x, y;
};
void ShieldPoints(int x, int y, Point outline[6], Point check[3]);

}  // namespace corvel::tray
