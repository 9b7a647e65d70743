// The capture manager on synthetic displays: selection and its refusals,
// refreshes, the capture tick's checks, frame times, geometry texts, the
// downscaling of whole-desktop frames, and the screen capturer in front of
// the GDI grabber.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/consent_lease.h"
#include "core/display_capture.h"
#include "io_fakes.h"

namespace corvel::remote {
namespace {

using namespace testing;

constexpr std::int64_t kWallNow = 1767225600000000LL;  // 2026-01-01 00:00:00 UTC

// A grabber that hands out frames of a uniform colour, of the selected size
// unless told otherwise.
struct GrabberState {
  bool selectOk = true;
  int selects = 0;
  int resets = 0;
  std::int32_t status = GdiCaptureResult::kTaken;
  std::int32_t forceWidth = 0;  // a frame of another size than the region
  std::int32_t width = 0, height = 0;
};

// Writes through a reference to state owned by the test, so counters and sizes stay readable after
// the manager has destroyed the grabber.
class FakeGrabber : public ScreenGrabber {
 public:
  explicit FakeGrabber(GrabberState& s) : s_(s) {}
  bool Select(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) override {
    // Counted and measured even when the selection is refused, so a test can see that the grabber
    // was asked at all.
    ++s_.selects;
    s_.width = right - left;
    s_.height = bottom - top;
    (void)top;
    return s_.selectOk;
  }
  void Reset() override { ++s_.resets; }
  void CaptureInto(GdiCaptureResult& out) override {
    out.status = s_.status;
    // The stride follows the forced width, so such a frame is consistent in itself and wrong only
    // against the selected region.
    out.width = s_.forceWidth ? s_.forceWidth : s_.width;
    out.height = s_.height;
    out.stride = out.width * 4;
    out.pixels.assign(static_cast<std::size_t>(out.stride) * out.height, 0);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      out.pixels[i] = 10;       // blue
      out.pixels[i + 1] = 20;   // green
      // FromGdi recognises this grabber's frames by the 200 at byte 2; the fake screen capturer
      // fills its bytes with 0x7f (127).
      out.pixels[i + 2] = 200;  // red
    }
    out.result = 0;
  }

 private:
  GrabberState& s_;
};

// A screen capturer that hands out frames of the selected size (unless told
// otherwise) from inside CaptureFrame.
struct ScreenCapturerState {
  // While false, CreateScreenCapturer returns null and GDI is the sole source.
  bool offered = false;  // the platform has a screen capturer at all
  bool selectOk = true;
  bool startOk = true;
  int created = 0;
  int destroyed = 0;
  int captures = 0;
  // Sources in the order they were asked for, refused ones included; the list grows across
  // capturers.
  std::vector<ScreenSource> sources;
  CaptureResult result = CaptureResult::kSuccess;
  bool withFrame = true;
  std::int32_t width = 0, height = 0;  // the frame's size
  std::int32_t strideShort = 0;        // bytes taken off width x 4
  // Kept here because a DesktopFrame merely points at its pixels, which have to outlive the
  // callback.
  std::vector<std::uint8_t> pixels;
};

class FakeScreenCapturer : public ScreenCapturer {
 public:
  // Created minus destroyed is the number of capturers alive, which the tests use to check
  // ownership.
  explicit FakeScreenCapturer(ScreenCapturerState& s) : s_(s) { ++s_.created; }
  ~FakeScreenCapturer() override { ++s_.destroyed; }
  bool SelectSource(const ScreenSource& source) override {
    s_.sources.push_back(source);
    return s_.selectOk;
  }
  bool Start(Callback* callback) override {
    // Must come before CaptureFrame, which calls through this pointer.
    callback_ = callback;
    return s_.startOk;
  }
  void CaptureFrame() override {
    ++s_.captures;
    const std::int32_t stride = s_.width * 4 - s_.strideShort;
    // Sized for full rows even when the reported stride is short, so a short stride is wrong
    // metadata over a large enough buffer.
    s_.pixels.assign(static_cast<std::size_t>(s_.width) * 4 * s_.height, 0x7f);
    const DesktopFrame frame{s_.pixels.data(), s_.width, s_.height, stride, kDuplicationCapturerId};
    // Result and frame vary independently: a test can report success with a null frame. The
    // callback runs before CaptureFrame returns.
    callback_->OnCaptureResult(s_.result, s_.withFrame ? &frame : nullptr);
  }

 private:
  ScreenCapturerState& s_;
  Callback* callback_ = nullptr;
};

// Owned by the fixture while the manager owns the FakePlatform, so a test can change the displays
// under a running manager and read the logs after it is gone.
struct PlatformState {
  std::vector<MonitorInfo> monitors;
  ScreenRect virtualScreen;
  bool desktopOk = true;
  // The clock for frame times, apart from the fixture's wallNow, which the lease reads. Moving the
  // fixture's clock lapses the lease without shifting frame times.
  std::int64_t wallNow = kWallNow;
  std::vector<std::string> logs;
  GrabberState grabber;
  std::vector<ScreenSource> screens;
  ScreenCapturerState capturer;
};

class FakePlatform : public DisplayPlatform {
 public:
  explicit FakePlatform(PlatformState& s) : s_(s) {}
  std::vector<MonitorInfo> EnumerateMonitors() override { return s_.monitors; }
  ScreenRect VirtualScreen() override { return s_.virtualScreen; }
  std::string ComputerName() override { return "PC-7"; }
  bool InputDesktopAccessible() override { return s_.desktopOk; }
  std::int64_t UnixMicros() override { return s_.wallNow; }
  std::unique_ptr<ScreenGrabber> CreateGrabber() override {
    // Grabbers made one after another share this state, so their counts add up.
    return std::make_unique<FakeGrabber>(s_.grabber);
  }
  std::vector<ScreenSource> ScreenList() override { return s_.screens; }
  std::unique_ptr<ScreenCapturer> CreateScreenCapturer() override {
    if (!s_.capturer.offered) return nullptr;
    return std::make_unique<FakeScreenCapturer>(s_.capturer);
  }
  void Log(const std::string& line) override { s_.logs.push_back(line); }

 private:
  PlatformState& s_;
};

// Monitors stand side by side with one-based names: index 1 is DISPLAY2, starting at x = 3840.
MonitorInfo UhdMonitor(int index, bool primary = false) {
  return {"\\\\.\\DISPLAY" + std::to_string(index + 1), index * 3840, 0, 3840, 2160, primary};
}

// The manager is declared last and so destroyed first, while the transport, the lease store and
// the platform state it uses still exist.
struct CaptureFixture : ::testing::Test {
  std::int64_t wallNow = kWallNow;
  ConsentLeaseStore consent{[this] { return wallNow; }};
  PlatformState platform;
  RecordingTransport transport;
  std::unique_ptr<DisplayCaptureManager> manager;

  void SetUp() override {
    // The lease runs for 60'000'000 microseconds, one minute from kWallNow.
    ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 60'000'000, true, true}));
  }
  void Displays(int count) {
    platform.monitors.clear();
    for (int i = 0; i < count; ++i) platform.monitors.push_back(UhdMonitor(i, i == 0));
    // Set apart from the monitor list; a test that edits a monitor directly leaves this rectangle
    // as it was.
    platform.virtualScreen = {0, 0, 3840 * count, 2160};
  }
  void Start(int count = 1) {
    Displays(count);
    // The new manager is built before the assignment destroys an old one, so a test that counts
    // live capturers has to reset the manager first.
    manager = std::make_unique<DisplayCaptureManager>(transport, consent,
                                                      std::make_unique<FakePlatform>(platform));
    ASSERT_TRUE(manager->Initialize());
  }
};

TEST_F(CaptureFixture, StartsOnThePrimaryMonitorAndPushesItsFramesUnscaled) {
  Start(2);
  EXPECT_EQ(manager->Layout().selectedId, "\\\\.\\DISPLAY1");
  EXPECT_EQ(manager->Layout().revision, 1);
  ASSERT_TRUE(manager->CaptureTick());
  ASSERT_EQ(transport.frames.size(), 1u);
  EXPECT_EQ(transport.frames[0].width, 3840u);
  EXPECT_EQ(transport.frames[0].height, 2160u);
  EXPECT_EQ(transport.frames[0].stride, 3840u * 4);
  EXPECT_TRUE(transport.sent.empty());  // no geometry texts before protocol 2
  // The number after each rectangle is the screen id. The screen list is empty here, so both
  // monitors read -2; P marks the primary.
  EXPECT_EQ(platform.logs,
            (std::vector<std::string>{
                "display layout: \\\\.\\DISPLAY1:0,0,3840,2160P;-2\\\\.\\DISPLAY2:3840,0,3840,2160;-2",
                "full desktop source: full-desktop-gdi 3840x2160 revision=1"}));
  ASSERT_TRUE(manager->CaptureTick());
  EXPECT_FALSE(manager->RefreshLayout());
  EXPECT_EQ(platform.logs.size(), 2u);  // an unchanged source or layout is not logged again
}

TEST_F(CaptureFixture, WholeDesktopOfTwoUhdMonitorsIsSentAtHalfSize) {
  Start(2);
  ASSERT_TRUE(manager->SelectDisplay("ALL"));
  // The grabber is given the full 2 x 3840 pixels; the halving to 3840 x 1080 happens after the
  // grab.
  EXPECT_EQ(platform.grabber.width, 7680);
  ASSERT_TRUE(manager->CaptureTick());
  ASSERT_EQ(transport.frames.size(), 1u);
  const PushedFrame& f = transport.frames[0];
  EXPECT_EQ(f.width, 3840u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.stride, 3840u * 4);
  ASSERT_EQ(f.pixels.size(), 3840u * 1080 * 4);
  // A uniform picture stays uniform through the filter.
  for (std::size_t i : {std::size_t{0}, f.pixels.size() / 2, f.pixels.size() - 4}) {
    EXPECT_EQ(f.pixels[i], 10);
    EXPECT_EQ(f.pixels[i + 1], 20);
    EXPECT_EQ(f.pixels[i + 2], 200);
  }
}

// Three monitors span 11520 x 2160. The size is refused before the grabber is asked, so the
// unchanged select count shows that the old region is still set up and the next tick works.
TEST_F(CaptureFixture, AWholeDesktopTooLargeKeepsTheRunningSelection) {
  Start(3);
  const auto before = manager->Layout();
  const int selects = platform.grabber.selects;
  EXPECT_FALSE(manager->SelectDisplay("ALL"));
  EXPECT_EQ(manager->LastError(), "全部屏幕范围过大，已保留当前屏幕；请逐屏切换操作");
  EXPECT_EQ(manager->Layout().selectedId, before.selectedId);
  EXPECT_EQ(manager->Layout().revision, before.revision);
  EXPECT_EQ(platform.grabber.selects, selects);
  EXPECT_TRUE(manager->Ready());
  EXPECT_TRUE(manager->CaptureTick());
}

// Unlike a selection refused for want of consent, an unknown name does not raise the revision.
TEST_F(CaptureFixture, AnUnknownDisplayChangesNothing) {
  Start(1);
  EXPECT_FALSE(manager->SelectDisplay("\\\\.\\DISPLAY9"));
  EXPECT_EQ(manager->LastError(), "显示器已断开，请刷新列表");
  EXPECT_EQ(manager->Layout().revision, 1);
  EXPECT_TRUE(manager->Ready());
}

TEST_F(CaptureFixture, RefreshRebuildsOnlyOnChangeOrWhileNotReady) {
  Start(1);
  EXPECT_FALSE(manager->RefreshLayout());
  EXPECT_EQ(manager->Layout().revision, 1);
  platform.monitors[0].width = 2560;
  EXPECT_TRUE(manager->RefreshLayout());
  EXPECT_EQ(manager->Layout().revision, 2);
  EXPECT_EQ(manager->Layout().selectedRect.width, 2560);

  platform.grabber.selectOk = false;
  platform.monitors[0].width = 1920;
  // True means that the layout was selected again, not that it can be captured: the grabber
  // refuses here, yet the revision goes to 3.
  EXPECT_TRUE(manager->RefreshLayout());
  EXPECT_EQ(manager->LastError(), "无法采集所选屏幕，请选择其他屏幕或重新连接");
  EXPECT_FALSE(manager->Ready());
  EXPECT_FALSE(manager->CaptureTick());
  // Not ready: every refresh selects again, changed or not.
  EXPECT_TRUE(manager->RefreshLayout());
  // The revisions run 1 at the start, 2 for the width of 2560, 3 for the refused 1920 and 4 for
  // the retry with nothing changed.
  EXPECT_EQ(manager->Layout().revision, 4);
}

TEST_F(CaptureFixture, LosingEveryMonitorLeavesNoSelection) {
  Start(1);
  platform.monitors.clear();
  EXPECT_TRUE(manager->RefreshLayout());
  EXPECT_EQ(manager->LastError(), "未检测到显示器，等待显示器恢复");
  EXPECT_EQ(manager->Layout().revision, 2);
  // The rectangle is emptied while the selected id stays, so the message still names the display
  // with ready false and count 0.
  EXPECT_EQ(manager->Layout().selectedRect.width, 0);
  EXPECT_EQ(manager->Layout().selectedId, "\\\\.\\DISPLAY1");
  EXPECT_FALSE(manager->Ready());
  // Escaped twice, once for C++ and once for JSON: the eight backslashes are four in the message
  // and two in the device name.
  EXPECT_EQ(manager->BuildLayoutMessage(),
            "{\"type\":\"DISPLAY_LAYOUT\",\"protocol\":2,\"revision\":2,\"hostname\":\"PC-7\","
            "\"selected\":\"\\\\\\\\.\\\\DISPLAY1\",\"ready\":false,"
            "\"error\":\"未检测到显示器，等待显示器恢复\",\"count\":0}");
}

TEST_F(CaptureFixture, ViewConsentIsAskedOnSelectionAndOnEveryTick) {
  Start(1);
  // Exactly the lease's end, which already counts as lapsed. The tick itself drops the capturer,
  // so Ready is false before any new selection.
  wallNow = kWallNow + 60'000'000;  // the lease lapsed
  EXPECT_FALSE(manager->CaptureTick());
  EXPECT_EQ(manager->LastError(), "屏幕查看授权已撤销或过期");
  EXPECT_FALSE(manager->Ready());
  EXPECT_FALSE(manager->SelectDisplay("\\\\.\\DISPLAY1"));
  EXPECT_EQ(manager->LastError(), "屏幕查看未授权或尺寸无效");
  // The refused selection still raised the revision from 1 to 2.
  EXPECT_EQ(manager->Layout().revision, 2);  // the selection stays, without a capturer
  EXPECT_TRUE(transport.frames.empty());
}

TEST_F(CaptureFixture, ALockedDesktopPausesCaptureWithoutDroppingTheSelection) {
  Start(1);
  platform.desktopOk = false;
  EXPECT_FALSE(manager->CaptureTick());
  EXPECT_EQ(manager->LastError(), "远端桌面已锁定或切换，已暂停画面和操作；请现场回到正常桌面");
  // A lapsed lease ends the readiness; a locked desktop does not, so the next tick resumes without
  // a new selection and clears the error.
  EXPECT_TRUE(manager->Ready());
  platform.desktopOk = true;
  EXPECT_TRUE(manager->CaptureTick());
  EXPECT_EQ(manager->LastError(), "");
}

TEST_F(CaptureFixture, FramesThatCannotBeSentAreDropped) {
  struct Case {
    const char* what;
    void (*spoil)(CaptureFixture&);
  };
  // Each case is spoiled after Start, so the selection itself succeeds and the failure falls on
  // the tick. The geometry case needs protocol 2, since no text is sent before it; a refused text
  // holds back its frame.
  const Case cases[] = {
      {"wrong size", [](CaptureFixture& t) { t.platform.grabber.forceWidth = 1920; }},
      {"grab failed", [](CaptureFixture& t) { t.platform.grabber.status = GdiCaptureResult::kFailed; }},
      {"geometry refused", [](CaptureFixture& t) { t.manager->SetProtocol2(true); t.transport.sendResult = false; }},
      {"push refused", [](CaptureFixture& t) { t.transport.pushResult = false; }},
  };
  for (const Case& c : cases) {
    transport.frames.clear();
    transport.sent.clear();
    // The transport and the grabber's state outlive a case, so what the previous one spoiled is
    // put right before a new manager starts.
    transport.sendResult = transport.pushResult = true;
    platform.grabber = {};
    Start(1);
    c.spoil(*this);
    EXPECT_FALSE(manager->CaptureTick()) << c.what;
    EXPECT_EQ(manager->LastError(), "完整桌面采集失败，正在重试；不会以单个窗口代替桌面") << c.what;
    EXPECT_TRUE(manager->Ready()) << c.what;
    // A refused push has already reached the transport, so its record of frames says nothing here.
    if (std::string(c.what) != "push refused") {
      EXPECT_TRUE(transport.frames.empty()) << c.what;
    }
  }
}

TEST_F(CaptureFixture, FramesCarryTheirNtpTimeAndGeometryKey) {
  Start(1);
  manager->SetProtocol2(true);
  ASSERT_TRUE(manager->CaptureTick());
  // The platform's clock stands still, so the second frame is moved on by one millisecond to keep
  // the times rising.
  ASSERT_TRUE(manager->CaptureTick());  // same millisecond
  ASSERT_EQ(transport.frames.size(), 2u);
  // 1767225600 s plus the 2208988800 s between 1900 and 1970 is 3976214400 s, here in
  // microseconds.
  EXPECT_EQ(transport.frames[0].captureTimeUs, 3976214400000000LL);
  EXPECT_EQ(transport.frames[1].captureTimeUs, 3976214400001000LL);
  ASSERT_EQ(transport.sent.size(), 2u);
  // The key is the frame's time on a 90 kHz clock, modulo 2^32: 3976214400000 ms x 90 =
  // 357859296000000, which leaves 2620897280. One millisecond more adds 90, giving 2620897370 in
  // the next text.
  EXPECT_EQ(transport.sent[0], "{\"type\":\"FRAME_GEOMETRY\",\"revision\":1,\"rtp\":2620897280}");
  EXPECT_EQ(transport.sent[1], "{\"type\":\"FRAME_GEOMETRY\",\"revision\":1,\"rtp\":2620897370}");
}

TEST_F(CaptureFixture, StopReleasesTheGrabber) {
  Start(1);
  // Read after Start, so resets made during the selection are not mistaken for the one made by
  // Stop.
  const int resets = platform.grabber.resets;
  manager->Stop();
  EXPECT_GT(platform.grabber.resets, resets);
  EXPECT_FALSE(manager->Ready());
  EXPECT_FALSE(manager->CaptureTick());
}

struct ScreenCapturerFixture : CaptureFixture {
  void SetUp() override {
    // The base activates the lease, without which no selection succeeds.
    CaptureFixture::SetUp();
    platform.screens = {{0, "\\\\.\\DISPLAY1"}, {1, "\\\\.\\DISPLAY2"}};
    platform.capturer.offered = true;
    platform.capturer.width = 3840;
    platform.capturer.height = 2160;
  }
  // Tells the two sources apart by the red byte: 200 from the GDI fake, 127 from the screen
  // capturer. An empty frame makes at() throw instead of reading out of bounds.
  bool FromGdi(const PushedFrame& f) const { return f.pixels.at(2) == 200; }
  std::vector<std::pair<std::int64_t, std::string>> Sources() const {
    std::vector<std::pair<std::int64_t, std::string>> v;
    for (const ScreenSource& s : platform.capturer.sources) v.emplace_back(s.id, s.deviceName);
    return v;
  }
};

TEST_F(ScreenCapturerFixture, RunsInFrontOfGdiWithTheScreenIdsOfTheSignature) {
  Start(2);
  EXPECT_EQ(manager->LayoutSignatureText(),
            "\\\\.\\DISPLAY1:0,0,3840,2160P;0\\\\.\\DISPLAY2:3840,0,3840,2160;1");
  // The capturer is told the device name along with the id: it need not
  // look the id up in a list of its own, which may number otherwise.
  using Sources = std::vector<std::pair<std::int64_t, std::string>>;
  // The local alias hides the fixture's method of the same name, hence this->.
  EXPECT_EQ(this->Sources(), (Sources{{0, "\\\\.\\DISPLAY1"}}));
  EXPECT_EQ(platform.grabber.selects, 1);  // the fallback is set up beside it
  ASSERT_TRUE(manager->CaptureTick());
  ASSERT_EQ(transport.frames.size(), 1u);
  EXPECT_FALSE(FromGdi(transport.frames[0]));
  EXPECT_EQ(platform.logs.back(), "full desktop source: webrtc-1229412420 3840x2160 revision=1");

  ASSERT_TRUE(manager->SelectDisplay("\\\\.\\DISPLAY2"));
  // The fake sends frames of the size set here whatever source it was given, so the width has to
  // match the whole desktop or GDI would fill in.
  platform.capturer.width = 7680;
  ASSERT_TRUE(manager->SelectDisplay("ALL"));
  EXPECT_EQ(this->Sources(), (Sources{{0, "\\\\.\\DISPLAY1"}, {1, "\\\\.\\DISPLAY2"}, {kFullDesktopScreenId, ""}}));
  // Three selections were made, yet one capturer lives: a new selection lets go of the previous
  // one.
  EXPECT_EQ(platform.capturer.created - platform.capturer.destroyed, 1);
  ASSERT_TRUE(manager->CaptureTick());
  EXPECT_EQ(transport.frames.back().width, 3840u);  // scaled like any whole-desktop frame
  // The log gives the captured size, before scaling. Revision 3 counts the start, DISPLAY2 and
  // ALL.
  EXPECT_EQ(platform.logs.back(), "full desktop source: webrtc-1229412420 7680x2160 revision=3");

  manager->Stop();
  EXPECT_EQ(platform.capturer.created, platform.capturer.destroyed);
}

TEST_F(ScreenCapturerFixture, GdiFillsInWhateverTheScreenCapturerFails) {
  struct Case {
    const char* what;
    void (*spoil)(ScreenCapturerState&, std::vector<ScreenSource>&);
    // A capturer that fails while being set up is gone at once and is never asked for a frame; one
    // that fails on a frame is kept and asked again on the next tick.
    bool capturerKept;
  };
  const Case cases[] = {
      {"no screen id for the monitor", [](ScreenCapturerState&, std::vector<ScreenSource>& s) { s.clear(); }, false},
      {"source refused", [](ScreenCapturerState& c, std::vector<ScreenSource>&) { c.selectOk = false; }, false},
      {"start refused", [](ScreenCapturerState& c, std::vector<ScreenSource>&) { c.startOk = false; }, false},
      {"temporary error", [](ScreenCapturerState& c, std::vector<ScreenSource>&) {
         c.result = CaptureResult::kErrorTemporary;
         c.withFrame = false;
       }, true},
      {"success without a frame", [](ScreenCapturerState& c, std::vector<ScreenSource>&) { c.withFrame = false; }, true},
      {"frame of another size", [](ScreenCapturerState& c, std::vector<ScreenSource>&) { c.width = 1920; }, true},
      {"stride below width x 4", [](ScreenCapturerState& c, std::vector<ScreenSource>&) { c.strideShort = 4; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old capturer has to go before its counters are cleared. Otherwise its destructor would
    // count into the fresh state, and one live capturer would read as 1 - 1 = 0.
    manager.reset();
    // Puts back the screen list that the first case empties.
    SetUp();
    transport.frames.clear();
    platform.grabber = {};
    platform.capturer = {};
    platform.capturer.offered = true;
    platform.capturer.width = 3840;
    platform.capturer.height = 2160;
    // Spoiled before Start, because the first three failures happen while the manager selects its
    // source.
    c.spoil(platform.capturer, platform.screens);
    Start(1);
    EXPECT_EQ(platform.capturer.created - platform.capturer.destroyed, c.capturerKept ? 1 : 0);
    ASSERT_TRUE(manager->CaptureTick());
    ASSERT_TRUE(manager->CaptureTick());
    // Two ticks tell a capturer that is retried (2 captures) from one that is absent (0).
    EXPECT_EQ(platform.capturer.captures, c.capturerKept ? 2 : 0);
    ASSERT_EQ(transport.frames.size(), 2u);
    EXPECT_TRUE(FromGdi(transport.frames[1]));
    EXPECT_EQ(platform.logs.back(), "full desktop source: full-desktop-gdi 3840x2160 revision=1");
  }
}

TEST_F(ScreenCapturerFixture, AScreenCapturerThatGivesUpIsMadeAgainByTheNextRefresh) {
  Start(1);
  ASSERT_TRUE(manager->CaptureTick());
  EXPECT_FALSE(FromGdi(transport.frames.back()));
  EXPECT_FALSE(manager->RefreshLayout());  // nothing changed

  // Its screens changed under it: GDI fills in at once, and the next
  // refresh selects again though the layout reads the same.
  platform.capturer.result = CaptureResult::kErrorPermanent;
  platform.capturer.withFrame = false;
  ASSERT_TRUE(manager->CaptureTick());
  EXPECT_TRUE(FromGdi(transport.frames.back()));
  // A permanent error destroys the capturer within the tick, whereas a temporary one leaves it
  // alive.
  EXPECT_EQ(platform.capturer.created - platform.capturer.destroyed, 0);
  ASSERT_TRUE(manager->CaptureTick());
  // One good capture and the one that failed; the third tick goes straight to GDI.
  EXPECT_EQ(platform.capturer.captures, 2);  // not asked again

  platform.capturer.result = CaptureResult::kSuccess;
  platform.capturer.withFrame = true;
  // True although the monitors are the same: the lost capturer is reason enough to select again,
  // which raises the revision to 2 and makes a second capturer.
  EXPECT_TRUE(manager->RefreshLayout());
  EXPECT_EQ(manager->Layout().revision, 2);
  EXPECT_EQ(platform.capturer.created, 2);
  ASSERT_TRUE(manager->CaptureTick());
  EXPECT_FALSE(FromGdi(transport.frames.back()));
  // With a working capturer back, an unchanged layout is left alone again.
  EXPECT_FALSE(manager->RefreshLayout());
}

TEST_F(ScreenCapturerFixture, TheScreenCapturerAloneKeepsTheSelectionReady) {
  // Refused from the start, so no GDI fallback stands behind the capturer and its frames alone
  // make a tick succeed.
  platform.grabber.selectOk = false;
  Start(1);
  EXPECT_TRUE(manager->Ready());
  EXPECT_TRUE(manager->CaptureTick());
  platform.capturer.withFrame = false;  // and nothing behind it
  EXPECT_FALSE(manager->CaptureTick());
  EXPECT_EQ(manager->LastError(), "完整桌面采集失败，正在重试；不会以单个窗口代替桌面");
  // The capturer is kept after a tick without a frame, so the selection stays ready and later
  // ticks can try again.
  EXPECT_TRUE(manager->Ready());

  wallNow = kWallNow + 60'000'000;  // the lease lapsed: the capturer goes with it
  EXPECT_FALSE(manager->CaptureTick());
  EXPECT_EQ(platform.capturer.created, platform.capturer.destroyed);
}

}  // namespace
}  // namespace corvel::remote
