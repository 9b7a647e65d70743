// The layout rules: which monitors count, the layout text, the size rule
// for whole-desktop frames, frame times and the pointer mapping.
#include <gtest/gtest.h>

#include <string>

#include "core/display_layout.h"
#include "core/frame_scaler.h"

namespace corvel::remote {
namespace {

MonitorInfo Monitor(std::string id, int left, int top, int width, int height, bool primary = false) {
  return {std::move(id), left, top, width, height, primary};
}

std::vector<std::string> Ids(const std::vector<MonitorInfo>& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  return ids;
}

TEST(MonitorListTest, KeepsTheFirstSixteenUsableMonitorsInByteOrder) {
  std::vector<MonitorInfo> enumerated = {
      Monitor("\\\\.\\DISPLAY2", 0, 0, 1920, 1080),
      Monitor("\\\\.\\DISPLAY10", 1920, 0, 1920, 1080),
      Monitor("narrow", 0, 0, 1, 1080),
      Monitor("tall", 0, 0, 800, 40000),
      Monitor("edge", 0, 0, 2, 32768),
  };
  EXPECT_EQ(Ids(SelectMonitors(enumerated)),
            (std::vector<std::string>{"\\\\.\\DISPLAY10", "\\\\.\\DISPLAY2", "edge"}));

  std::vector<MonitorInfo> many;
  for (int i = 0; i < 17; ++i) many.push_back(Monitor("M" + std::string(1, char('a' + i)), 0, 0, 100, 100));
  const auto kept = SelectMonitors(many);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.back().id, "Mp");  // the 17th ("Mq") is ignored
}

TEST(MonitorListTest, SignatureNamesEveryMonitorWithItsScreenSource) {
  const std::vector<MonitorInfo> monitors = {Monitor("A", -1920, 0, 1920, 1080),
                                             Monitor("B", 0, 0, 2560, 1440, true)};
  EXPECT_EQ(LayoutSignature(monitors, {{"B", 7}}), "A:-1920,0,1920,1080;-2B:0,0,2560,1440P;7");
}

TEST(MonitorListTest, SelectionSurvivesOnlyWhileItsDisplayDoes) {
  DisplayLayout layout;
  layout.monitors = {Monitor("A", 0, 0, 1920, 1080), Monitor("B", 1920, 0, 1920, 1080, true)};
  layout.virtualScreen = {0, 0, 3840, 1080};
  struct Case {
    const char* current;
    ScreenRect virtualScreen;
    const char* chosen;
  };
  const Case cases[] = {
      {"A", {0, 0, 3840, 1080}, "A"},
      {"gone", {0, 0, 3840, 1080}, "B"},
      {"", {0, 0, 3840, 1080}, "B"},
      {"ALL", {0, 0, 3840, 1080}, "ALL"},
      {"ALL", {0, 0, 16384, 1080}, "B"},
      {"ALL", {0, 0, 8192, 4096}, "B"},  // 33,554,432 pixels
  };
  for (const Case& c : cases) {
    layout.virtualScreen = c.virtualScreen;
    EXPECT_EQ(ChooseSelection(layout, c.current), c.chosen) << c.current;
  }
  layout.monitors[1].primary = false;
  EXPECT_EQ(ChooseSelection(layout, "gone"), "A");
  layout.monitors.clear();
  EXPECT_EQ(ChooseSelection(layout, "A"), "");
}

TEST(LayoutTextTest, IsWrittenByteForByte) {
  DisplayLayout layout;
  layout.revision = 3;
  layout.selectedId = "\\\\.\\DISPLAY2";
  layout.monitors = {Monitor("\\\\.\\DISPLAY1", -1920, 0, 1920, 1080),
                     Monitor("\\\\.\\DISPLAY2", 0, 0, 2560, 1440, true)};
  EXPECT_EQ(BuildDisplayLayoutText(layout, "PC-7", true, "ignored while ready"),
            "{\"type\":\"DISPLAY_LAYOUT\",\"protocol\":2,\"revision\":3,\"hostname\":\"PC-7\","
            "\"selected\":\"\\\\\\\\.\\\\DISPLAY2\",\"ready\":true,\"error\":\"\",\"count\":2,"
            "\"id0\":\"\\\\\\\\.\\\\DISPLAY1\",\"primary0\":false,\"left0\":-1920,\"top0\":0,"
            "\"width0\":1920,\"height0\":1080,"
            "\"id1\":\"\\\\\\\\.\\\\DISPLAY2\",\"primary1\":true,\"left1\":0,\"top1\":0,"
            "\"width1\":2560,\"height1\":1440}");

  DisplayLayout empty;
  empty.revision = 9;
  EXPECT_EQ(BuildDisplayLayoutText(empty, "", false, "未检测到显示器，等待显示器恢复"),
            "{\"type\":\"DISPLAY_LAYOUT\",\"protocol\":2,\"revision\":9,\"hostname\":\"\","
            "\"selected\":\"\",\"ready\":false,\"error\":\"未检测到显示器，等待显示器恢复\","
            "\"count\":0}");
}

TEST(WholeDesktopSizeTest, StaysWithinTheEncoderLimitsAndIsNeverEnlarged) {
  struct Case {
    int width, height;
    FrameSize target;
  };
  const Case cases[] = {
      {7680, 2160, {3840, 1080}},  // two 4K monitors: 3840 / width decides
      {2560, 1440, {2560, 1440}},  // the square-root term exceeds 1
      {3840, 1080, {3840, 1080}},
      {1001, 801, {1000, 800}},    // rounded down to even
      {15360, 2, {3840, 2}},       // never below 2
      {4096, 2048, {2896, 1448}},  // the pixel budget decides: sqrt(1/2)
  };
  for (const Case& c : cases) {
    const FrameSize t = WholeDesktopTargetSize(c.width, c.height);
    EXPECT_EQ(t.width, c.target.width) << c.width << "x" << c.height;
    EXPECT_EQ(t.height, c.target.height) << c.width << "x" << c.height;
    EXPECT_LE(static_cast<long long>(t.width) * t.height, 4194304LL);
  }
}

TEST(FrameScalerTest, HalvingAveragesNeighboursAndHonoursTheSourceStride) {
  // 4 x 2 source, rows 20 bytes apart (4 bytes of padding each): blue
  // follows the column, green the row, red and the reserved byte are fixed.
  const int columns[4] = {0, 100, 200, 40};
  std::vector<std::uint8_t> src(2 * 20, 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = &src[y * 20 + x * 4];
      p[0] = static_cast<std::uint8_t>(columns[x]);
      p[1] = static_cast<std::uint8_t>(y ? 200 : 0);
      p[2] = 77;
      p[3] = 0;
    }
  }
  std::vector<std::uint8_t> dst(2 * 4, 0);
  ASSERT_TRUE(ScaleBgraBilinear(src.data(), 20, 4, 2, dst.data(), 8, 2, 1));
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{50, 100, 77, 0, 120, 100, 77, 0}));
  EXPECT_FALSE(ScaleBgraBilinear(src.data(), 15, 4, 2, dst.data(), 8, 2, 1));  // stride < 4 x width
  EXPECT_FALSE(ScaleBgraBilinear(src.data(), 20, 4, 2, dst.data(), 8, 0, 1));
}

TEST(FrameTimeTest, NtpMillisecondsTheRtpKeyAndTheGeometryText) {
  // 2026-01-01 00:00:00.000 UTC
  const std::int64_t ntp = NextFrameNtpMs(1767225600000000LL, 0);
  EXPECT_EQ(ntp, 3976214400000LL);
  EXPECT_EQ(FrameRtpKey(ntp), 2620897280u);
  // Two frames in the same millisecond are 1 ms apart, and the clock going
  // back never repeats a time.
  EXPECT_EQ(NextFrameNtpMs(1767225600000999LL, ntp), ntp + 1);
  EXPECT_EQ(NextFrameNtpMs(1767225500000000LL, ntp + 1), ntp + 2);
  EXPECT_EQ(FrameGeometryText(7, 4294967295u),
            "{\"type\":\"FRAME_GEOMETRY\",\"revision\":7,\"rtp\":4294967295}");
}

DisplayLayout TwoMonitorsRightSelected() {
  DisplayLayout l;
  l.monitors = {Monitor("L", 0, 0, 1920, 1080), Monitor("R", 1920, 0, 1920, 1080, true)};
  l.virtualScreen = {0, 0, 3840, 1080};
  l.selectedRect = {1920, 0, 1920, 1080};
  l.selectedId = "R";
  return l;
}

TEST(PointerMappingTest, MapsPictureCornersOntoTheSelectedMonitor) {
  const DisplayLayout l = TwoMonitorsRightSelected();
  struct Case {
    int x, y, w, h;
    std::int64_t px, py;
    int nx, ny;
  };
  const Case cases[] = {
      {0, 0, 960, 540, 1920, 0, 32776, 0},
      {959, 539, 960, 540, 3839, 1079, 65535, 65535},
      {1, 1, 2, 2, 3839, 1079, 65535, 65535},
      {0, 0, 2, 2, 1920, 0, 32776, 0},
  };
  for (const Case& c : cases) {
    const auto t = MapPointer(l, c.x, c.y, c.w, c.h);
    ASSERT_TRUE(t) << c.x << "," << c.y;
    EXPECT_EQ(t->desktopX, c.px);
    EXPECT_EQ(t->desktopY, c.py);
    EXPECT_EQ(t->normalizedX, c.nx);
    EXPECT_EQ(t->normalizedY, c.ny);
  }
}

TEST(PointerMappingTest, SecondaryMonitorAtNegativeCoordinates) {
  DisplayLayout l;
  l.monitors = {Monitor("L", -1920, 0, 1920, 1080), Monitor("P", 0, 0, 1920, 1080, true)};
  l.virtualScreen = {-1920, 0, 3840, 1080};
  l.selectedRect = {-1920, 0, 1920, 1080};
  const auto t = MapPointer(l, 0, 0, 1920, 1080);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->desktopX, -1920);
  EXPECT_EQ(t->normalizedX, 0);
}

TEST(PointerMappingTest, RefusesUnusableGeometryAndPointsOffEveryMonitor) {
  const DisplayLayout good = TwoMonitorsRightSelected();
  // An irregular arrangement: the right monitor is shorter, so the whole
  // desktop's bottom-right corner is in no monitor.
  DisplayLayout irregular;
  irregular.monitors = {Monitor("L", 0, 0, 1920, 1080), Monitor("R", 1920, 0, 1280, 720)};
  irregular.virtualScreen = {0, 0, 3200, 1080};
  irregular.selectedRect = irregular.virtualScreen;
  DisplayLayout tiny = good;
  tiny.selectedRect.width = 1;
  struct Case {
    const char* what;
    const DisplayLayout& layout;
    int x, y, w, h;
  };
  const DisplayLayout empty;
  const Case cases[] = {
      {"no layout", empty, 0, 0, 100, 100},
      {"x at picture width", good, 960, 0, 960, 540},
      {"negative y", good, 0, -1, 960, 540},
      {"picture 1 wide", good, 0, 0, 1, 540},
      {"picture 32769 high", good, 0, 0, 960, 32769},
      {"selection 1 wide", tiny, 0, 0, 960, 540},
      {"gap between monitors", irregular, 3199, 1079, 3200, 1080},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(MapPointer(c.layout, c.x, c.y, c.w, c.h)) << c.what;
  }
  EXPECT_TRUE(MapPointer(good, 0, 0, 32768, 2));
}

}  // namespace
}  // namespace corvel::remote
