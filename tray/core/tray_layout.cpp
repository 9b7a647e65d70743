#include "core/tray_layout.h"

#include <cstdint>

namespace corvel::tray {

int MulDivRound(int v, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const std::int64_t product = static_cast<std::int64_t>(v) * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    const std::int64_t p = product < 0 ? -product : product;
    const std::int64_t d = denominator < 0 ? -static_cast<std::int64_t>(denominator) : denominator;
    const std::int64_t q = (p + d / 2) / d;
    return static_cast<int>(negative ? -q : q);
}

int Scale(int v, int dpi) { return MulDivRound(v, dpi, 96); }

Box ScaleBox(const Box& b, int dpi) { return {Scale(b.left, dpi), Scale(b.top, dpi), Scale(b.right, dpi), Scale(b.bottom, dpi)}; }

Colour HeaderColumn(int i, int columns) {
    const double x = columns > 0 ? static_cast<double>(i) / columns : 0.0;
    return {static_cast<std::uint8_t>(static_cast<int>(35 + 30 * x)), static_cast<std::uint8_t>(static_cast<int>(87 - 24 * x)),
            static_cast<std::uint8_t>(static_cast<int>(225 - 35 * x))};
}

Colour Halo(Colour c) {
    return {static_cast<std::uint8_t>((c.r + 255) / 2), static_cast<std::uint8_t>((c.g + 255) / 2),
            static_cast<std::uint8_t>((c.b + 255) / 2)};
}

Colour ToneColour(Tone tone) {
    switch (tone) {
        case Tone::Green: return Rgb(0x189E68);
        case Tone::Orange: return Rgb(0xE8881F);
        case Tone::Red: return Rgb(0xDA3D46);
        case Tone::Blue: return Rgb(0x2357E1);
        case Tone::DarkBlue: return Rgb(0x1C40B2);
    }
    return Rgb(0);
}

ButtonLook ButtonColours(bool primary, bool enabled, bool hover) {
    const Colour blue = ToneColour(Tone::Blue);
    if (primary) {
        if (!enabled) return {Rgb(0xE1E5ED), Rgb(0xE1E5ED), Rgb(0x919AAC)};
        const Colour red = hover ? Rgb(0xC32B36) : ToneColour(Tone::Red);
        return {red, red, palette::kWhite};
    }
    if (hover) return {Rgb(0xEFF4FF), Rgb(0xA5B9EF), blue};
    return {palette::kWhite, Rgb(0xDEE4EF), blue};
}

int FontHeight(int points, int dpi) { return -MulDivRound(points, dpi, 72); }

void ShieldPoints(int x, int y, Point outline[6], Point check[3]) {
    outline[0] = {x, y - 13};
    outline[1] = {x + 13, y - 8};
    outline[2] = {x + 11, y + 7};
    outline[3] = {x, y + 17};
    outline[4] = {x - 11, y + 7};
    outline[5] = {x - 13, y - 8};
    check[0] = {x - 6, y};
    check[1] = {x - 1, y + 5};
    check[2] = {x + 7, y - 5};
}

}  // namespace corvel::tray
