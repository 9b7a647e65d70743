// Capture by desktop duplication under Wine: Wine's own duplication is
// refused, so the real screen goes on through GDI with its real screen id;
// and through a stand-in duplication that hands out real D3D11 textures of
// known pixels, the frames the manager delivers equal those pixels exactly,
// for every turn of the output, through moves, dirty rectangles, time-outs,
// pointer-only updates, presents without metadata, a texture of another
// size, refusals that pass, a lost duplication or device and its making
// again. The capturer's clock is the test's: a back-off passes when the
// test says so.
#include <gtest/gtest.h>

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/consent_lease.h"
#include "core/desktop_duplication.h"
#include "core/display_capture.h"
#include "corvel/text.h"
#include "display_platform.h"
#include "dxgi_screen_capturer.h"
#include "io_fakes.h"
#include "stand_in_duplication.h"

namespace corvel::remote {
namespace {

using namespace testing;

constexpr std::int64_t kWallNow = 1'800'000'000'000'000;

// The system's platform, with the log lines kept for the test.
class RecordingPlatform : public DisplayPlatform {
 public:
  RecordingPlatform(std::unique_ptr<DisplayPlatform> inner, std::vector<std::string>& logs)
      : inner_(std::move(inner)), logs_(logs) {}
  std::vector<MonitorInfo> EnumerateMonitors() override { return inner_->EnumerateMonitors(); }
  ScreenRect VirtualScreen() override { return inner_->VirtualScreen(); }
  std::string ComputerName() override { return inner_->ComputerName(); }
  bool InputDesktopAccessible() override { return inner_->InputDesktopAccessible(); }
  std::int64_t UnixMicros() override { return inner_->UnixMicros(); }
  std::unique_ptr<ScreenGrabber> CreateGrabber() override { return inner_->CreateGrabber(); }
  std::vector<ScreenSource> ScreenList() override { return inner_->ScreenList(); }
  std::unique_ptr<ScreenCapturer> CreateScreenCapturer() override { return inner_->CreateScreenCapturer(); }
  void Log(const std::string& line) override { logs_.push_back(line); }

 private:
  std::unique_ptr<DisplayPlatform> inner_;
  std::vector<std::string>& logs_;
};

using Picture = std::vector<std::uint32_t>;

std::uint32_t PatternA(std::int32_t x, std::int32_t y) {
  return 0xFF000000u | (static_cast<std::uint32_t>(x) & 0xFF) << 16 |
         (static_cast<std::uint32_t>(y) & 0xFF) << 8 | ((x * 3 + y * 5) & 0xFF);
}
std::uint32_t PatternB(std::int32_t x, std::int32_t y) { return 0x80000000u | (((x * 7) ^ (y * 11)) & 0xFFFFFF); }
constexpr std::uint32_t kUnchanged = 0xFF00FF00;  // texture pixels outside what changed

struct DuplicationFixture : ::testing::Test {
  ConsentLeaseStore consent{[] { return kWallNow; }};
  RecordingTransport transport;
  std::vector<std::string> logs;
  std::unique_ptr<DisplayCaptureManager> manager;
  const std::int32_t width = GetSystemMetrics(SM_CXSCREEN);
  const std::int32_t height = GetSystemMetrics(SM_CYSCREEN);
  std::int64_t nowMs = 0;  // the capturer's steady clock
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;

  void SetUp() override {
    ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 1000, true, true}));
  }
  DuplicationSeams Seams() {
    DuplicationSeams seams;
    seams.nowMs = [this] { return nowMs; };
    return seams;
  }
  // Seams whose duplications are stand-ins playing the script.
  DuplicationSeams StandIn(DuplicationScript& script, int& made) {
    script.textureWidth = static_cast<UINT>(Quarter() ? height : width);
    script.textureHeight = static_cast<UINT>(Quarter() ? width : height);
    script.rotation = rotation;
    DuplicationSeams seams = Seams();
    seams.duplicate = [&script, &made](IDXGIOutput1*, ID3D11Device* device, IDXGIOutputDuplication** out) {
      ++made;
      *out = new StandInDuplication(device, script);
      return S_OK;
    };
    return seams;
  }
  void StartManager(DuplicationSeams seams) {
    manager = std::make_unique<DisplayCaptureManager>(
        transport, consent, std::make_unique<RecordingPlatform>(CreateWindowsDisplayPlatform(std::move(seams)), logs));
    ASSERT_TRUE(manager->Initialize()) << manager->LastError();
  }
  std::string Source(const char* name, std::int64_t revision = 1) const {
    return "full desktop source: " + std::string(name) + " " + std::to_string(width) + "x" +
           std::to_string(height) + " revision=" + std::to_string(revision);
  }

  bool Quarter() const { return rotation == DXGI_MODE_ROTATION_ROTATE90 || rotation == DXGI_MODE_ROTATION_ROTATE270; }
  // Where desktop pixel (x, y) lies in the texture: the texture turned
  // clockwise by the output's rotation is the desktop.
  POINT TexturePoint(std::int32_t x, std::int32_t y) const {
    const std::int32_t tw = Quarter() ? height : width;
    const std::int32_t th = Quarter() ? width : height;
    switch (rotation) {
      case DXGI_MODE_ROTATION_ROTATE90: return {y, th - 1 - x};
      case DXGI_MODE_ROTATION_ROTATE180: return {tw - 1 - x, th - 1 - y};
      case DXGI_MODE_ROTATION_ROTATE270: return {tw - 1 - y, x};
      default: return {x, y};
    }
  }
  // The texture that shows as picture.
  Picture TextureOf(const Picture& picture) const {
    const std::int32_t tw = Quarter() ? height : width;
    Picture t(picture.size());
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        const POINT p = TexturePoint(x, y);
        t[static_cast<std::size_t>(p.y) * tw + p.x] = picture[static_cast<std::size_t>(y) * width + x];
      }
    }
    return t;
  }
  // The texture's rectangle that shows the desktop's r.
  RECT TextureRect(const RECT& r) const {
    const POINT a = TexturePoint(r.left, r.top);
    const POINT b = TexturePoint(r.right - 1, r.bottom - 1);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1};
  }
  Picture Draw(std::uint32_t (*pattern)(std::int32_t, std::int32_t)) const {
    Picture p(static_cast<std::size_t>(width) * height);
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) p[static_cast<std::size_t>(y) * width + x] = pattern(x, y);
    }
    return p;
  }
  void Fill(Picture& p, const RECT& r, std::uint32_t (*pattern)(std::int32_t, std::int32_t)) const {
    for (LONG y = r.top; y < r.bottom; ++y) {
      for (LONG x = r.left; x < r.right; ++x) p[static_cast<std::size_t>(y) * width + x] = pattern(x, y);
    }
  }
  // The pushed frame equals the picture, byte for byte.
  void ExpectFrame(std::size_t index, const Picture& picture) {
    ASSERT_GT(transport.frames.size(), index);
    const PushedFrame& f = transport.frames[index];
    ASSERT_EQ(f.width, static_cast<std::uint32_t>(width));
    ASSERT_EQ(f.height, static_cast<std::uint32_t>(height));
    ASSERT_EQ(f.stride, static_cast<std::uint32_t>(width) * 4);
    ASSERT_EQ(f.pixels.size(), picture.size() * 4);
    const bool same = std::memcmp(f.pixels.data(), picture.data(), f.pixels.size()) == 0;
    if (!same) {
      for (std::size_t i = 0; i < picture.size(); ++i) {
        std::uint32_t got;
        std::memcpy(&got, &f.pixels[i * 4], 4);
        if (got != picture[i]) {
          ADD_FAILURE() << "frame " << index << " first differs at (" << i % width << ", " << i / width
                        << "): 0x" << std::hex << got << " instead of 0x" << picture[i];
          break;
        }
      }
    }
  }
};

TEST_F(DuplicationFixture, WinesRefusedDuplicationLeavesTheRealScreenOnGdiWithItsScreenId) {
  const std::vector<ScreenSource> screens = AttachedScreens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].id, 0);
  EXPECT_EQ(screens[0].deviceName, "\\\\.\\DISPLAY1");

  // The output is found by its device name; Wine refuses to duplicate it.
  struct NoCallback : ScreenCapturer::Callback {
    void OnCaptureResult(CaptureResult, const DesktopFrame*) override {}
  } callback;
  auto capturer = CreateDuplicationCapturer();
  EXPECT_FALSE(capturer->SelectSource({1, "\\\\.\\DISPLAY2"}));
  EXPECT_FALSE(capturer->SelectSource({0, ""}));
  ASSERT_TRUE(capturer->SelectSource({0, "\\\\.\\DISPLAY1"}));
  EXPECT_FALSE(capturer->Start(&callback));
  capturer = CreateDuplicationCapturer();
  ASSERT_TRUE(capturer->SelectSource({kFullDesktopScreenId, ""}));
  EXPECT_FALSE(capturer->Start(&callback));

  StartManager(Seams());
  EXPECT_EQ(manager->LayoutSignatureText(),
            "\\\\.\\DISPLAY1:0,0," + std::to_string(width) + "," + std::to_string(height) + "P;0");
  ASSERT_TRUE(manager->CaptureTick()) << manager->LastError();
  EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
}

TEST_F(DuplicationFixture, TheWholeDesktopIsRefusedWhenAnAttachedScreenHasNoOutput) {
  // A second attached screen that DXGI does not list: its box would miss
  // it and be dropped on every tick.
  DuplicationScript script;
  int made = 0;
  DuplicationSeams seams = StandIn(script, made);
  seams.screens = [] {
    return std::vector<ScreenSource>{{0, "\\\\.\\DISPLAY1"}, {1, "\\\\.\\DISPLAY2"}};
  };
  auto capturer = CreateDuplicationCapturer(seams);
  EXPECT_FALSE(capturer->SelectSource({kFullDesktopScreenId, ""}));
  EXPECT_TRUE(capturer->SelectSource({0, "\\\\.\\DISPLAY1"}));  // the one it has is fine
  EXPECT_EQ(made, 0);
}

TEST_F(DuplicationFixture, RefusalsThatPassAreAskedAgainAfterASecondWhileGdiFillsIn) {
  struct Case {
    HRESULT refusal;
    bool passes;
  };
  const Case cases[] = {
      {E_ACCESSDENIED, true},  // a secure desktop up as the selection was made
      {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, true},
      {DXGI_ERROR_SESSION_DISCONNECTED, true},
      {DXGI_ERROR_UNSUPPORTED, true},
      {E_NOTIMPL, false},  // no duplication on this system: asked once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    DuplicationScript script;
    int made = 0;
    DuplicationSeams seams = StandIn(script, made);
    const DuplicateOutputFn standIn = seams.duplicate;
    int asked = 0;
    seams.duplicate = [&](IDXGIOutput1* output, ID3D11Device* device, IDXGIOutputDuplication** out) {
      // Refused twice, then given.
      return ++asked <= 2 ? c.refusal : standIn(output, device, out);
    };
    const Picture picture = Draw(PatternA);
    script.steps.push_back({S_OK, TextureOf(picture), {}, {}});
    logs.clear();
    transport.frames.clear();
    StartManager(seams);
    EXPECT_EQ(asked, 1);

    ASSERT_TRUE(manager->CaptureTick());
    EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
    nowMs += kDuplicationRetryMs - 1;
    ASSERT_TRUE(manager->CaptureTick());
    EXPECT_EQ(asked, 1);  // within the back-off
    nowMs += 1;
    ASSERT_TRUE(manager->CaptureTick());
    EXPECT_EQ(asked, c.passes ? 2 : 1);
    EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
    nowMs += kDuplicationRetryMs;
    ASSERT_TRUE(manager->CaptureTick());
    if (c.passes) {
      EXPECT_EQ(asked, 3);
      EXPECT_EQ(logs.back(), Source("webrtc-1229412420"));
      ExpectFrame(3, picture);
    } else {
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
    }
    manager.reset();
    EXPECT_EQ(script.alive, 0);
  }
}

class TurnedOutputTest : public DuplicationFixture, public ::testing::WithParamInterface<DXGI_MODE_ROTATION> {
 protected:
  void SetUp() override {
    DuplicationFixture::SetUp();
    rotation = GetParam();
  }
};

TEST_P(TurnedOutputTest, FramesEqualTheTexturesThroughMovesDirtyRectanglesTimeOutsAndALoss) {
  DuplicationScript script;
  int made = 0;
  DuplicationSeams seams = StandIn(script, made);

  // 1: the first picture, copied whole whatever its rectangles say.
  const Picture first = Draw(PatternA);
  script.steps.push_back({S_OK, TextureOf(first), {{0, 0, 1, 1}}, {}});
  // 2: a band scrolled up by 50 rows, two rectangles drawn anew; the
  // texture holds a marker everywhere else, so only those may be read.
  // The metadata names them in the texture, as the duplication gives it.
  Picture second = first;
  const RECT band{0, 100, width, 550};
  for (LONG y = band.top; y < band.bottom; ++y) {
    std::memcpy(&second[static_cast<std::size_t>(y) * width], &first[static_cast<std::size_t>(y + 50) * width],
                static_cast<std::size_t>(width) * 4);
  }
  const std::vector<RECT> dirty = {{200, height - 80, 401, height - 20}, {width - 3, 0, width, height}};
  for (const RECT& r : dirty) Fill(second, r, PatternB);
  Picture changedOnly(second.size(), kUnchanged);
  for (const RECT& r : dirty) {
    for (LONG y = r.top; y < r.bottom; ++y) {
      for (LONG x = r.left; x < r.right; ++x) {
        changedOnly[static_cast<std::size_t>(y) * width + x] = second[static_cast<std::size_t>(y) * width + x];
      }
    }
  }
  std::vector<RECT> textureDirty;
  for (const RECT& r : dirty) textureDirty.push_back(TextureRect(r));
  const RECT movedFrom = TextureRect({band.left, band.top + 50, band.right, band.bottom + 50});
  script.steps.push_back(
      {S_OK, TextureOf(changedOnly), textureDirty, {{{movedFrom.left, movedFrom.top}, TextureRect(band)}}});
  // 3: nothing new; 4: the duplication is lost.
  script.steps.push_back({DXGI_ERROR_WAIT_TIMEOUT, {}, {}, {}});
  script.steps.push_back({DXGI_ERROR_ACCESS_LOST, {}, {}, {}});
  // 5: made again, its first picture copied whole.
  const Picture third = Draw(PatternB);
  script.steps.push_back({S_OK, TextureOf(third), {{5, 5, 6, 6}}, {}});

  StartManager(seams);
  EXPECT_EQ(made, 1);
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(manager->CaptureTick()) << tick << manager->LastError();
  ExpectFrame(0, first);
  ExpectFrame(1, second);
  ExpectFrame(2, second);  // the time-out delivers the last frame again
  EXPECT_EQ(logs.back(), Source("webrtc-1229412420"));

  ASSERT_TRUE(manager->CaptureTick());  // lost: GDI fills in, nothing made again yet
  EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(script.alive, 0);

  ASSERT_TRUE(manager->CaptureTick());  // a loss is made again on the next tick, no back-off
  EXPECT_EQ(made, 2);
  ExpectFrame(4, third);
  EXPECT_EQ(logs.back(), Source("webrtc-1229412420"));

  // The whole desktop: here the one output, from a duplication of its own.
  const Picture fourth = Draw(PatternA);
  script.steps.push_back({S_OK, TextureOf(fourth), {}, {}});
  ASSERT_TRUE(manager->SelectDisplay("ALL"));
  EXPECT_EQ(made, 3);
  EXPECT_EQ(script.alive, 1);
  ASSERT_TRUE(manager->CaptureTick());
  ExpectFrame(5, fourth);
  EXPECT_EQ(logs.back(), Source("webrtc-1229412420", 2));

  manager.reset();
  EXPECT_EQ(script.alive, 0);
  EXPECT_FALSE(script.releaseMissing);
  EXPECT_FALSE(script.releaseWithoutFrame);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnedOutputTest,
                         ::testing::Values(DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90,
                                           DXGI_MODE_ROTATION_ROTATE180, DXGI_MODE_ROTATION_ROTATE270),
                         [](const ::testing::TestParamInfo<DXGI_MODE_ROTATION>& info) {
                           return "rotation" + std::to_string(static_cast<int>(info.param));
                         });

// Upright output: the moves and rectangles of these steps need no turning.
TEST_F(DuplicationFixture, TheFramesRealHardwareAlsoGivesKeepThePictureRight) {
  DuplicationScript script;
  int made = 0;
  StartManager(StandIn(script, made));
  const Picture a = Draw(PatternA);
  const Picture b = Draw(PatternB);
  using Kind = DuplicationStep::Kind;
  struct Step {
    const char* what;
    DuplicationStep step;
    const Picture* shown;  // the frame of the tick; none: GDI fills in
  };
  DuplicationStep pointerOnly;
  pointerOnly.kind = Kind::kPointerOnly;
  DuplicationStep withoutMetadata{S_OK, TextureOf(b), {}, {}};
  withoutMetadata.kind = Kind::kWithoutMetadata;
  // Claims more metadata than is read: the picture is copied whole.
  DuplicationStep tooMuchMetadata{S_OK, TextureOf(a), {{0, 0, 1, 1}}, {}};
  tooMuchMetadata.reportedMetadataBytes = 0x7FFFFFF0;
  // The mode changed before the duplication noticed: made again.
  DuplicationStep otherSize{S_OK, Picture(static_cast<std::size_t>(width + 16) * height, kUnchanged), {}, {}};
  otherSize.width = static_cast<UINT>(width + 16);
  otherSize.height = static_cast<UINT>(height);
  // A scroll by moves alone: nothing to read back from the GPU.
  Picture scrolled = a;
  std::memmove(scrolled.data(), scrolled.data() + width, (scrolled.size() - static_cast<std::size_t>(width)) * 4);
  DuplicationStep scrolledUp{S_OK, Picture(a.size(), kUnchanged), {}, {{{0, 1}, {0, 0, width, height - 1}}}};
  // Rectangles wholly outside the texture are dropped, as if nothing changed.
  DuplicationStep outside{S_OK, Picture(a.size(), kUnchanged), {{width, 0, width + 9, 9}, {-9, -9, 0, 0}}, {}};
  const Step steps[] = {
      {"first picture", {S_OK, TextureOf(a), {}, {}}, &a},
      {"only the pointer moved", pointerOnly, &a},
      {"scrolled by a move alone", scrolledUp, &scrolled},
      {"dirty rectangles outside the texture", outside, &scrolled},
      {"a present without metadata", withoutMetadata, &b},
      {"more metadata than is read", tooMuchMetadata, &a},
      {"a texture of another size", otherSize, nullptr},
      {"made again, copied whole", {S_OK, TextureOf(b), {{0, 0, 1, 1}}, {}}, &b},
  };
  for (const Step& s : steps) script.steps.push_back(s.step);
  std::size_t frames = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(manager->CaptureTick());
    ++frames;
    if (s.shown) {
      ExpectFrame(frames - 1, *s.shown);
      EXPECT_EQ(logs.back(), Source("webrtc-1229412420"));
    } else {
      EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
    }
    EXPECT_FALSE(script.releaseMissing);
    EXPECT_FALSE(script.releaseWithoutFrame);
  }
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(script.steps.empty());
  manager.reset();
  EXPECT_EQ(script.alive, 0);
}

TEST_F(DuplicationFixture, ARemovedDeviceIsFoundAgainFromANewEnumerationWithABackOff) {
  DuplicationScript script;
  int made = 0;
  DuplicationSeams seams = StandIn(script, made);
  int factories = 0;
  bool factoryFails = false;
  std::vector<std::string> namesSeen;
  seams.factory = [&](IDXGIFactory1** factory) {
    ++factories;
    if (factoryFails) return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    return CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory));
  };
  const DuplicateOutputFn standIn = seams.duplicate;
  seams.duplicate = [&](IDXGIOutput1* output, ID3D11Device* device, IDXGIOutputDuplication** out) {
    DXGI_OUTPUT_DESC desc{};
    output->GetDesc(&desc);
    namesSeen.push_back(WideToUtf8(desc.DeviceName));
    return standIn(output, device, out);
  };
  const Picture black(static_cast<std::size_t>(width) * height, 0xFF000000);
  const Picture white(black.size(), 0xFFFFFFFF);
  script.steps.push_back({S_OK, black, {}, {}});
  script.steps.push_back({DXGI_ERROR_DEVICE_REMOVED, {}, {}, {}});
  script.steps.push_back({S_OK, white, {}, {}});
  StartManager(seams);
  EXPECT_EQ(factories, 1);
  ASSERT_TRUE(manager->CaptureTick());
  ExpectFrame(0, black);

  factoryFails = true;  // mid-reset: no factory yet
  ASSERT_TRUE(manager->CaptureTick());  // removed: GDI fills in
  EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
  EXPECT_EQ(script.alive, 0);
  ASSERT_TRUE(manager->CaptureTick());  // asked on the next tick, refused
  EXPECT_EQ(factories, 2);
  nowMs += kDuplicationRetryMs - 1;
  ASSERT_TRUE(manager->CaptureTick());
  EXPECT_EQ(factories, 2);  // within the back-off
  EXPECT_EQ(made, 1);
  EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));

  factoryFails = false;
  nowMs += 1;
  ASSERT_TRUE(manager->CaptureTick());
  EXPECT_EQ(factories, 3);
  ASSERT_EQ(made, 2);
  EXPECT_EQ(namesSeen, (std::vector<std::string>{"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY1"}));
  EXPECT_EQ(logs.back(), Source("webrtc-1229412420"));
  ExpectFrame(transport.frames.size() - 1, white);
  manager.reset();
  EXPECT_EQ(script.alive, 0);
}

}  // namespace
}  // namespace corvel::remote
