// Capture by desktop duplication under Wine: Wine's own duplication is
// refused, so the real screen goes on through GDI with its real screen id;
// and through a stand-in duplication that hands out real D3D11 textures of
// known pixels, the frames the manager delivers equal those pixels exactly,
// for every turn of the output, through moves, dirty rectangles, time-outs,
// a lost duplication or device and its making again.
#include <gtest/gtest.h>

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/consent_lease.h"
#include "core/display_capture.h"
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

struct DuplicationFixture : ::testing::Test {
  ConsentLeaseStore consent{[] { return kWallNow; }};
  RecordingTransport transport;
  std::vector<std::string> logs;
  std::unique_ptr<DisplayCaptureManager> manager;
  const std::int32_t width = GetSystemMetrics(SM_CXSCREEN);
  const std::int32_t height = GetSystemMetrics(SM_CYSCREEN);

  void SetUp() override {
    ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 1000, true, true}));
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
  EXPECT_FALSE(capturer->SelectSource(1));
  ASSERT_TRUE(capturer->SelectSource(0));
  EXPECT_FALSE(capturer->Start(&callback));
  capturer = CreateDuplicationCapturer();
  ASSERT_TRUE(capturer->SelectSource(kFullDesktopScreenId));
  EXPECT_FALSE(capturer->Start(&callback));

  StartManager({});
  EXPECT_EQ(manager->LayoutSignatureText(),
            "\\\\.\\DISPLAY1:0,0," + std::to_string(width) + "," + std::to_string(height) + "P;0");
  ASSERT_TRUE(manager->CaptureTick()) << manager->LastError();
  EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
}

TEST_F(DuplicationFixture, ARefusedDuplicationRunsTheSelectionOnGdi) {
  for (HRESULT refusal : {E_NOTIMPL, DXGI_ERROR_UNSUPPORTED, E_ACCESSDENIED,
                          DXGI_ERROR_NOT_CURRENTLY_AVAILABLE}) {
    SCOPED_TRACE(refusal);
    int asked = 0;
    DuplicationSeams seams;
    seams.duplicate = [&](IDXGIOutput1*, ID3D11Device*, IDXGIOutputDuplication**) {
      ++asked;
      return refusal;
    };
    logs.clear();
    StartManager(seams);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(manager->CaptureTick());
    ASSERT_TRUE(manager->CaptureTick());
    EXPECT_EQ(asked, 1);  // not asked again for this selection
    EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
  }
}

using Picture = std::vector<std::uint32_t>;

std::uint32_t PatternA(std::int32_t x, std::int32_t y) {
  return 0xFF000000u | (static_cast<std::uint32_t>(x) & 0xFF) << 16 |
         (static_cast<std::uint32_t>(y) & 0xFF) << 8 | ((x * 3 + y * 5) & 0xFF);
}
std::uint32_t PatternB(std::int32_t x, std::int32_t y) { return 0x80000000u | (((x * 7) ^ (y * 11)) & 0xFFFFFF); }
constexpr std::uint32_t kUnchanged = 0xFF00FF00;  // texture pixels outside what changed

struct TurnCase {
  DXGI_MODE_ROTATION rotation;
  bool quarter;
};

class TurnedOutputTest : public DuplicationFixture, public ::testing::WithParamInterface<TurnCase> {
 protected:
  // The texture that the output's turn (clockwise) shows as picture.
  Picture TextureOf(const Picture& picture) const {
    const TurnCase& c = GetParam();
    const std::int32_t tw = c.quarter ? height : width;
    const std::int32_t th = c.quarter ? width : height;
    Picture t(picture.size());
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        std::int32_t tx = x, ty = y;
        switch (c.rotation) {
          case DXGI_MODE_ROTATION_ROTATE90: tx = y; ty = th - 1 - x; break;
          case DXGI_MODE_ROTATION_ROTATE180: tx = tw - 1 - x; ty = th - 1 - y; break;
          case DXGI_MODE_ROTATION_ROTATE270: tx = tw - 1 - y; ty = x; break;
          default: break;
        }
        t[static_cast<std::size_t>(ty) * tw + tx] = picture[static_cast<std::size_t>(y) * width + x];
      }
    }
    return t;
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

TEST_P(TurnedOutputTest, FramesEqualTheTexturesThroughMovesDirtyRectanglesTimeOutsAndALoss) {
  const TurnCase& turn = GetParam();
  DuplicationScript script;
  script.textureWidth = static_cast<UINT>(turn.quarter ? height : width);
  script.textureHeight = static_cast<UINT>(turn.quarter ? width : height);
  script.rotation = turn.rotation;
  int made = 0;
  DuplicationSeams seams;
  seams.duplicate = [&](IDXGIOutput1*, ID3D11Device* device, IDXGIOutputDuplication** out) {
    ++made;
    *out = new StandInDuplication(device, script);
    return S_OK;
  };

  // 1: the first picture, copied whole whatever its rectangles say.
  const Picture first = Draw(PatternA);
  script.steps.push_back({S_OK, TextureOf(first), {{0, 0, 1, 1}}, {}});
  // 2: a band scrolled up by 50 rows, two rectangles drawn anew; the
  // texture holds a marker everywhere else, so only those may be read.
  Picture second = first;
  const RECT band{0, 100, width, 550};
  for (LONG y = band.top; y < band.bottom; ++y) {
    std::memcpy(&second[static_cast<std::size_t>(y) * width], &first[static_cast<std::size_t>(y + 50) * width],
                static_cast<std::size_t>(width) * 4);
  }
  const std::vector<RECT> dirty = {{200, 700, 401, 803}, {width - 3, 0, width, height}};
  for (const RECT& r : dirty) Fill(second, r, PatternB);
  Picture changedOnly(second.size(), kUnchanged);
  for (const RECT& r : dirty) {
    for (LONG y = r.top; y < r.bottom; ++y) {
      for (LONG x = r.left; x < r.right; ++x) {
        changedOnly[static_cast<std::size_t>(y) * width + x] = second[static_cast<std::size_t>(y) * width + x];
      }
    }
  }
  script.steps.push_back({S_OK, TextureOf(changedOnly), dirty, {{{0, 150}, band}}});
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

  ASSERT_TRUE(manager->CaptureTick());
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
}

TEST_F(DuplicationFixture, ARemovedDeviceIsMadeAgainWithItsDuplicationOnALaterTick) {
  DuplicationScript script;
  script.textureWidth = static_cast<UINT>(width);
  script.textureHeight = static_cast<UINT>(height);
  int made = 0;
  DuplicationSeams seams;
  seams.duplicate = [&](IDXGIOutput1*, ID3D11Device* device, IDXGIOutputDuplication** out) {
    ++made;
    *out = new StandInDuplication(device, script);
    return S_OK;
  };
  const std::vector<std::uint32_t> black(static_cast<std::size_t>(width) * height, 0xFF000000);
  const std::vector<std::uint32_t> white(black.size(), 0xFFFFFFFF);
  script.steps.push_back({S_OK, black, {}, {}});
  script.steps.push_back({DXGI_ERROR_DEVICE_REMOVED, {}, {}, {}});
  script.steps.push_back({S_OK, white, {}, {}});
  StartManager(seams);
  ASSERT_TRUE(manager->CaptureTick());
  ASSERT_TRUE(manager->CaptureTick());  // removed: GDI fills in
  EXPECT_EQ(logs.back(), Source("full-desktop-gdi"));
  EXPECT_EQ(script.alive, 0);
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(manager->CaptureTick());
  ASSERT_EQ(made, 2);
  EXPECT_EQ(logs.back(), Source("webrtc-1229412420"));
  ASSERT_EQ(transport.frames.size(), 3u);
  EXPECT_EQ(std::memcmp(transport.frames[2].pixels.data(), white.data(), white.size() * 4), 0);
  manager.reset();
  EXPECT_EQ(script.alive, 0);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnedOutputTest,
                         ::testing::Values(TurnCase{DXGI_MODE_ROTATION_IDENTITY, false},
                                           TurnCase{DXGI_MODE_ROTATION_ROTATE90, true},
                                           TurnCase{DXGI_MODE_ROTATION_ROTATE180, false},
                                           TurnCase{DXGI_MODE_ROTATION_ROTATE270, true}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) {
                           return "rotation" + std::to_string(static_cast<int>(info.param.rotation));
                         });

}  // namespace
}  // namespace corvel::remote
