// Painting of the status window (no child controls: the buttons are drawn
// and hit-tested by the window procedure), its fonts and the brand logo.
#include <objbase.h>
#include <wincodec.h>

#include <vector>

#include "core/tray_texts.h"
#include "corvel/paths.h"
#include "corvel/unique_handle.h"
#include "tray_app.h"

namespace corvel::tray {
namespace {

COLORREF Ref(Colour c) { return RGB(c.r, c.g, c.b); }

int S(int v) { return Scale(v, WindowState().dpi); }

RECT Device(const Box& b) {
    const Box d = ScaleBox(b, WindowState().dpi);
    return {d.left, d.top, d.right, d.bottom};
}

template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
};

// A GDI object selected for the scope and deleted after it.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ object, bool owned = true) : dc_(dc), object_(object), owned_(owned) {
        previous_ = SelectObject(dc, object);
    }
    ~Selected() {
        SelectObject(dc_, previous_);
        if (owned_ && object_) DeleteObject(object_);
    }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC dc_;
    HGDIOBJ object_;
    HGDIOBJ previous_;
    bool owned_;
};

void FillRoundRect(HDC dc, const RECT& r, Colour colour, int radius) {
    Selected brush(dc, CreateSolidBrush(Ref(colour)));
    Selected pen(dc, GetStockObject(NULL_PEN), false);
    // Without a pen the shape ends one pixel short on the right and bottom.
    RoundRect(dc, r.left, r.top, r.right + 1, r.bottom + 1, S(radius), S(radius));
}

void StrokeRoundRect(HDC dc, const RECT& r, Colour colour, int radius, int width) {
    Selected pen(dc, CreatePen(PS_SOLID, S(width), Ref(colour)));
    Selected brush(dc, GetStockObject(NULL_BRUSH), false);
    RoundRect(dc, r.left, r.top, r.right, r.bottom, S(radius), S(radius));
}

void FillBox(HDC dc, const RECT& r, Colour colour) {
    HBRUSH brush = CreateSolidBrush(Ref(colour));
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

void Text(HDC dc, const Box& box, std::wstring_view text, int font, Colour colour, UINT align = DT_LEFT) {
    RECT r = Device(box);
    HFONT f = WindowState().fonts[font];
    HGDIOBJ previous = f ? SelectObject(dc, f) : nullptr;
    SetTextColor(dc, Ref(colour));
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | align);
    if (previous) SelectObject(dc, previous);
}

void DrawButton(HDC dc, const Box& box, std::wstring_view caption, bool primary, bool enabled, bool hover) {
    const ButtonLook look = ButtonColours(primary, enabled, hover);
    const RECT r = Device(box);
    FillRoundRect(dc, r, look.fill, 10);
    StrokeRoundRect(dc, r, look.outline, 10, 1);
    Text(dc, box, caption, 5, look.caption, DT_CENTER);
}

void DrawShieldIcon(HDC dc, int x, int y, Colour colour) {
    Point outline[6], check[3];
    ShieldPoints(x, y, outline, check);
    POINT shape[7], mark[3];
    for (int i = 0; i < 6; ++i) shape[i] = {S(outline[i].x), S(outline[i].y)};
    shape[6] = shape[0];
    for (int i = 0; i < 3; ++i) mark[i] = {S(check[i].x), S(check[i].y)};
    Selected pen(dc, CreatePen(PS_SOLID, S(2), Ref(colour)));
    Polyline(dc, shape, 7);
    Polyline(dc, mark, 3);
}

void DrawStatusDot(HDC dc, int x, int y, Colour colour) {
    FillRoundRect(dc, Device({x - 7, y - 7, x + 7, y + 7}), Halo(colour), 14);
    FillRoundRect(dc, Device({x - 4, y - 4, x + 4, y + 4}), colour, 8);
}

void DrawHeader(HDC dc) {
    const int columns = S(layout::kClientWidth);
    const int bottom = S(layout::kHeaderHeight);
    for (int i = 0; i < columns; ++i) {
        const RECT line{i, 0, i + 1, bottom + 1};
        FillBox(dc, line, HeaderColumn(i, columns));
    }
}

void DrawLogo(HDC dc, HBITMAP logo) {
    BITMAP info{};
    if (!GetObjectW(logo, sizeof info, &info)) return;
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(source, logo);
    const RECT r = Device(layout::kLogo);
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    SetStretchBltMode(dc, HALFTONE);
    AlphaBlend(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, source, 0, 0, info.bmWidth, info.bmHeight, blend);
    SelectObject(source, previous);
    DeleteDC(source);
}

void StoreRect(RECT& target, const Box& box) { target = Device(box); }

// The pill's light fill under its tone: red while a session runs, orange
// while a request waits, green otherwise.
Colour PillFill(Tone tone) {
    return tone == Tone::Red ? palette::kPillRemote : tone == Tone::Orange ? palette::kPillPending : palette::kPillIdle;
}

void DrawAll(HDC dc, const RECT& client) {
    TrayWindowState& w = WindowState();
    const TrayStatus& s = Status();
    const bool logo = w.logoBitmap != nullptr;
    SetBkMode(dc, TRANSPARENT);

    FillBox(dc, client, palette::kBackground);
    DrawHeader(dc);
    if (logo) {
        FillRoundRect(dc, Device(layout::kLogoPlate), palette::kWhite, 15);
        DrawLogo(dc, w.logoBitmap);
    }
    Text(dc, layout::TitleBox(logo), Product(s), 0,
         palette::kWhite);
    const RoleTexts role = RoleTextsFor(s);
    Text(dc, layout::SubtitleBox(logo), role.subtitle, 1, palette::kSubtitle);
    FillRoundRect(dc, Device(layout::kBadgePlate), palette::kBadge, 20);
    DrawShieldIcon(dc, layout::kBadgeShieldX, layout::kBadgeShieldY, palette::kWhite);
    Text(dc, layout::kBadgeText, role.badge, 2, palette::kWhite);

    FillRoundRect(dc, Device(layout::kCardShadow), palette::kCardShadow, 16);
    FillRoundRect(dc, Device(layout::kCard), palette::kWhite, 16);
    StrokeRoundRect(dc, Device(layout::kCard), palette::kCardBorder, 16, 1);
    Text(dc, layout::kCardLabel, layout::kCardLabelText, 2, palette::kMuted);
    const ConnectionBlock connection = ConnectionBlockFor(s);
    DrawStatusDot(dc, layout::kStatusDotX, layout::kStatusDotY, ToneColour(connection.dot));
    Text(dc, layout::kHeading, connection.heading, 3, palette::kInk);
    Text(dc, layout::kDescription, connection.description, 6, palette::kMuted);
    FillBox(dc, Device(layout::kDivider), palette::kDivider);
    Text(dc, layout::kInfoTitle, role.infoTitle, 2, palette::kMuted);
    Text(dc, layout::kStoreLine, role.storeLine, 4, palette::kInk);
    Text(dc, layout::kMachineLine, role.machineLine, 4, palette::kInk);
    Text(dc, layout::kLastUpdate, s.lastUpdateText, 6, palette::kMuted);

    const RemoteBlock remote = RemoteBlockFor(s);
    FillRoundRect(dc, Device(layout::kRemoteCard), remote.pending ? palette::kRemoteCardPending : palette::kRemoteCardIdle,
                  14);
    DrawShieldIcon(dc, layout::kRemoteShieldX, layout::kRemoteShieldY,
                   ToneColour(remote.pending ? Tone::Orange : Tone::Blue));
    Text(dc, layout::kRemoteTitle, remote.title, 4, ToneColour(remote.titleTone));
    Text(dc, layout::kRemoteDescription, remote.description, 6, palette::kMuted);
    FillRoundRect(dc, Device(layout::kPill), PillFill(remote.pillTone), 20);
    DrawStatusDot(dc, layout::kPillDotX, layout::kPillDotY, ToneColour(remote.pillTone));
    Text(dc, layout::kPillText, remote.pillText, 2, ToneColour(remote.pillTone));

    DrawButton(dc, layout::kRefreshButton, kRefreshCaption, false, true, w.refreshHover);
    DrawButton(dc, layout::kStopButton, kStopCaption, true, s.remoteActive, w.stopHover);
    StoreRect(w.refreshButtonRect, layout::kRefreshButton);
    StoreRect(w.stopButtonRect, layout::kStopButton);
    if (s.isCashier) {
        DrawButton(dc, layout::kPortalButton, w.portalBusy ? kPortalBusyCaption : kPortalCaption, false, true, false);
        StoreRect(w.portalButtonRect, layout::kPortalButton);
    } else {
        Text(dc, layout::kPortalButton, role.safetyTip, 6, palette::kMuted, DT_RIGHT);
        w.portalButtonRect = RECT{};
    }
}

// Reads the whole file through one handle: no link, no device, at most the
// size limit.
bool ReadLogoFile(const std::wstring& path, std::vector<BYTE>& bytes) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
    const ULONGLONG size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size == 0 || size > kMaxLogoBytes) return false;
    bytes.resize(static_cast<std::size_t>(size));
    DWORD read = 0;
    return ReadFile(file.get(), bytes.data(), static_cast<DWORD>(size), &read, nullptr) && read == size;
}

HBITMAP LoadLogoBitmap(const std::wstring& path) {
    if (path.empty() || !WindowState().comReady || !IsAcceptedLogoPath(path, ProgramDataPath())) return nullptr;
    std::vector<BYTE> bytes;
    if (!ReadLogoFile(path, bytes)) return nullptr;
    ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.put())))) {
        return nullptr;
    }
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromMemory(bytes.data(), static_cast<DWORD>(bytes.size()))) ||
        FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnLoad, decoder.put())) ||
        FAILED(decoder->GetFrame(0, frame.put())) || FAILED(factory->CreateFormatConverter(converter.put())) ||
        FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom))) {
        return nullptr;
    }
    UINT width = 0, height = 0;
    if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0 || width > 4096 || height > 4096) {
        return nullptr;
    }
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = static_cast<LONG>(width);
    bi.bmiHeader.biHeight = -static_cast<LONG>(height);
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    const UINT stride = 4 * width;
    if (FAILED(converter->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE*>(bits)))) {
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

}  // namespace

void PaintStatusWindow(HDC dc, const RECT& client) {
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap = memory ? CreateCompatibleBitmap(dc, width, height) : nullptr;
    if (!bitmap) {
        if (memory) DeleteDC(memory);
        DrawAll(dc, client);
        return;
    }
    HGDIOBJ previous = SelectObject(memory, bitmap);
    DrawAll(memory, client);
    BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
}

void CreateUiFonts() {
    DeleteUiFonts();
    TrayWindowState& w = WindowState();
    for (int i = 0; i < 7; ++i) {
        w.fonts[i] = CreateFontW(FontHeight(kFonts[i].points, w.dpi), 0, 0, 0, kFonts[i].weight, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, std::wstring(kFontFace).c_str());
    }
}

void DeleteUiFonts() {
    for (HFONT& font : WindowState().fonts) {
        if (font) DeleteObject(font);
        font = nullptr;
    }
}

void RefreshLogo() {
    TrayWindowState& w = WindowState();
    const TrayStatus& s = Status();
    if (s.brandingLogoPath == w.logoLoadedPath && s.brandingLogoVersion == w.logoLoadedVersion) return;
    if (w.logoBitmap) DeleteObject(w.logoBitmap);
    w.logoBitmap = LoadLogoBitmap(s.brandingLogoPath);
    w.logoLoadedPath = s.brandingLogoPath;
    w.logoLoadedVersion = s.brandingLogoVersion;
}

}  // namespace corvel::tray
