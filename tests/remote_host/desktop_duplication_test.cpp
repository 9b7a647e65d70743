// The rules of capture by desktop duplication: rotated textures onto the
// desktop, dirty and move rectangles (given in the texture) on the
// persistent frame, the whole desktop composed from outputs at negative and
// offset coordinates and composed again, sources matched to outputs by
// device name, and what is delivered while duplications time out, get
// lost, are refused and are made again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop_duplication.h"

namespace corvel::remote {
namespace {

constexpr std::uint8_t kPad = 0xEE;

// Texture pixels (one number each) with rows padded beyond width x 4.
struct Texture {
  std::int32_t width;
  std::int32_t height;
  std::vector<std::uint8_t> bytes;
  std::int64_t pitch() const { return width * 4 + 12; }
  TextureView View() const { return {bytes.data(), width, height, pitch()}; }
};

Texture MakeTexture(std::int32_t width, std::int32_t height, const std::vector<std::uint32_t>& values) {
  Texture t{width, height, {}};
  t.bytes.assign(static_cast<std::size_t>(t.pitch() * height), kPad);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::memcpy(&t.bytes[static_cast<std::size_t>(y * t.pitch() + x * 4)], &values[y * width + x], 4);
    }
  }
  return t;
}

std::vector<std::uint32_t> Pixels(const PersistentFrame& f) {
  std::vector<std::uint32_t> v(f.Pixels().size() / 4);
  std::memcpy(v.data(), f.Pixels().data(), f.Pixels().size());
  return v;
}

// The texture of every case: 3 wide, 2 high.
//   1 2 3
//   4 5 6
const std::vector<std::uint32_t> kTexture = {1, 2, 3, 4, 5, 6};

TEST(DesktopDuplicationTest, RotatedTexturesLandOnTheDesktopAsShown) {
  struct Case {
    OutputRotation rotation;
    std::int32_t width, height;  // on the desktop
    std::vector<std::uint32_t> shown;
  };
  const Case cases[] = {
      {OutputRotation::kIdentity, 3, 2, {1, 2, 3, 4, 5, 6}},
      {OutputRotation::k90, 2, 3, {4, 1, 5, 2, 6, 3}},
      {OutputRotation::k180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {OutputRotation::k270, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  const Texture texture = MakeTexture(3, 2, kTexture);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    const OutputArea area{0, 0, c.width, c.height, c.rotation};
    EXPECT_EQ(area.TextureWidth(), 3);
    EXPECT_EQ(area.TextureHeight(), 2);
    PersistentFrame frame;
    ASSERT_TRUE(frame.Reset(c.width, c.height));
    ASSERT_TRUE(frame.ApplyWhole(area, texture.View()));
    EXPECT_EQ(Pixels(frame), c.shown);
    const DesktopFrame view = frame.View(kDuplicationCapturerId);
    EXPECT_EQ(view.stride, c.width * 4);
    EXPECT_EQ(view.capturerId, 1229412420u);
  }
}

// The metadata describes the unturned surface that the duplication hands
// out; the desktop is turned within it. Where the documentation's pictures
// put the desktop in that surface: at 90 degrees its top edge runs up the
// surface's left edge (its taskbar along the surface's right edge), at 180
// it stands on its head, at 270 its top edge runs down the surface's right
// edge. So the top-right pair of the 3 x 2 texture (2 3) shows at 90 in the
// desktop's right column (2 above 3), at 180 reversed in its bottom row, at
// 270 in its left column (3 above 2).
TEST(DesktopDuplicationTest, ADirtyRectangleOfTheTextureCopiesOnlyWhereItShows) {
  struct Case {
    OutputRotation rotation;
    std::int32_t width, height;        // on the desktop
    PixelRect textureRect;
    PixelRect desktopRect;             // where the desktop shows it
    std::vector<std::uint32_t> shown;  // a black frame after the copy
  };
  const Case cases[] = {
      {OutputRotation::kIdentity, 3, 2, {1, 0, 3, 1}, {1, 0, 3, 1}, {0, 2, 3, 0, 0, 0}},
      {OutputRotation::k90, 2, 3, {1, 0, 3, 1}, {1, 1, 2, 3}, {0, 0, 0, 2, 0, 3}},
      {OutputRotation::k180, 3, 2, {1, 0, 3, 1}, {0, 1, 2, 2}, {0, 0, 0, 3, 2, 0}},
      {OutputRotation::k270, 2, 3, {1, 0, 3, 1}, {0, 0, 1, 2}, {3, 0, 2, 0, 0, 0}},
      // The bottom-left pixel (4): at 90 the desktop's top-left corner.
      {OutputRotation::k90, 2, 3, {0, 1, 1, 2}, {0, 0, 1, 1}, {4, 0, 0, 0, 0, 0}},
      {OutputRotation::k270, 2, 3, {0, 1, 1, 2}, {1, 2, 2, 3}, {0, 0, 0, 0, 0, 4}},
  };
  const Texture texture = MakeTexture(3, 2, kTexture);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    const OutputArea area{0, 0, c.width, c.height, c.rotation};
    EXPECT_EQ(DesktopRectOf(area, c.textureRect), c.desktopRect);
    PersistentFrame frame;
    ASSERT_TRUE(frame.Reset(c.width, c.height));
    ASSERT_TRUE(frame.ApplyDirty(area, c.textureRect, texture.View()));
    EXPECT_EQ(Pixels(frame), c.shown);
  }
}

TEST(DesktopDuplicationTest, TheTaskbarClockOfATurnedScreenIsRefreshedWhereItIs) {
  // A 1920 x 1080 panel: the clock sits at the desktop's bottom-right
  // corner, 120 x 100 in the landscape texture's terms.
  struct Case {
    OutputRotation rotation;
    std::int32_t width, height;
    PixelRect textureRect;  // where the panel's surface has the clock
    PixelRect desktopRect;  // the desktop's bottom-right corner
  };
  const Case cases[] = {
      {OutputRotation::kIdentity, 1920, 1080, {1800, 980, 1920, 1080}, {1800, 980, 1920, 1080}},
      // Portrait: the taskbar runs along the surface's right edge, its
      // right end at the top.
      {OutputRotation::k90, 1080, 1920, {1800, 0, 1920, 100}, {980, 1800, 1080, 1920}},
      {OutputRotation::k180, 1920, 1080, {0, 0, 120, 100}, {1800, 980, 1920, 1080}},
      {OutputRotation::k270, 1080, 1920, {0, 980, 120, 1080}, {980, 1800, 1080, 1920}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    const OutputArea area{0, 0, c.width, c.height, c.rotation};
    EXPECT_EQ(DesktopRectOf(area, c.textureRect), c.desktopRect);
    // The rectangle survives clipping to the texture.
    EXPECT_EQ(ClipToTexture(area, c.textureRect), std::optional<PixelRect>(c.textureRect));
    const std::vector<std::uint32_t> white(static_cast<std::size_t>(c.width) * c.height, 0xFFFFFFFF);
    const Texture texture = MakeTexture(area.TextureWidth(), area.TextureHeight(), white);
    PersistentFrame frame;
    ASSERT_TRUE(frame.Reset(c.width, c.height));
    ASSERT_TRUE(frame.ApplyDirty(area, c.textureRect, texture.View()));
    // Exactly the corner turned white.
    const std::vector<std::uint32_t> got = Pixels(frame);
    PixelRect lit{c.width, c.height, 0, 0};
    std::size_t count = 0;
    for (std::int32_t y = 0; y < c.height; ++y) {
      for (std::int32_t x = 0; x < c.width; ++x) {
        if (got[static_cast<std::size_t>(y) * c.width + x] == 0) continue;
        ++count;
        lit = {std::min(lit.left, x), std::min(lit.top, y), std::max(lit.right, x + 1), std::max(lit.bottom, y + 1)};
      }
    }
    EXPECT_EQ(lit, c.desktopRect);
    EXPECT_EQ(count, static_cast<std::size_t>(c.desktopRect.Width() * c.desktopRect.Height()));
  }
}

TEST(DesktopDuplicationTest, RectanglesOutsideTheOutputOrAMismatchedTextureChangeNothing) {
  const Texture texture = MakeTexture(3, 2, kTexture);
  const OutputArea area{0, 0, 3, 2, OutputRotation::kIdentity};
  PersistentFrame frame;
  ASSERT_TRUE(frame.Reset(3, 2));
  for (const PixelRect& r : {PixelRect{-1, 0, 2, 1}, PixelRect{0, 0, 4, 1}, PixelRect{2, 0, 2, 1},
                             PixelRect{0, 1, 3, 3}}) {
    EXPECT_FALSE(frame.ApplyDirty(area, r, texture.View()));
  }
  // A quarter-turned area wants a texture 2 wide.
  EXPECT_FALSE(frame.ApplyWhole({0, 0, 3, 2, OutputRotation::k90}, texture.View()));
  // An area that does not fit in the frame.
  EXPECT_FALSE(frame.ApplyWhole({1, 0, 3, 2, OutputRotation::kIdentity}, texture.View()));
  EXPECT_EQ(Pixels(frame), std::vector<std::uint32_t>(6, 0));

  EXPECT_EQ(ClipToTexture(area, {-5, -5, 2, 1}), (PixelRect{0, 0, 2, 1}));
  EXPECT_FALSE(ClipToTexture(area, {3, 0, 9, 2}).has_value());
  // A portrait output (2 x 3 on the desktop) clips to its 3 x 2 texture.
  const OutputArea portrait{0, 0, 2, 3, OutputRotation::k90};
  EXPECT_EQ(ClipToTexture(portrait, {2, 0, 9, 1}), (PixelRect{2, 0, 3, 1}));
  EXPECT_EQ(ClipToTexture(portrait, {0, 0, 3, 9}), (PixelRect{0, 0, 3, 2}));
}

TEST(DesktopDuplicationTest, MovesShiftThePreviousPictureEvenWhenOverlapping) {
  // 4 x 3 output:
  //   1  2  3  4
  //   5  6  7  8
  //   9 10 11 12
  const std::vector<std::uint32_t> start = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* what;
    std::int32_t sx, sy;
    PixelRect to;
    bool ok;
    std::vector<std::uint32_t> after;
  };
  const Case cases[] = {
      {"scrolled up a row", 0, 1, {0, 0, 4, 2}, true, {5, 6, 7, 8, 9, 10, 11, 12, 9, 10, 11, 12}},
      {"scrolled down a row", 0, 0, {0, 1, 4, 3}, true, {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"dragged right and down", 0, 0, {1, 1, 4, 3}, true, {1, 2, 3, 4, 5, 1, 2, 3, 9, 5, 6, 7}},
      {"dragged left", 1, 0, {0, 0, 3, 3}, true, {2, 3, 4, 4, 6, 7, 8, 8, 10, 11, 12, 12}},
      {"source leaves the output", 2, 0, {0, 0, 3, 1}, false, start},
      {"destination leaves the output", 0, 0, {2, 2, 5, 3}, false, start},
      {"empty destination", 0, 0, {1, 1, 1, 3}, false, start},
  };
  const OutputArea area{0, 0, 4, 3, OutputRotation::kIdentity};
  const Texture texture = MakeTexture(4, 3, start);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PersistentFrame frame;
    ASSERT_TRUE(frame.Reset(4, 3));
    ASSERT_TRUE(frame.ApplyWhole(area, texture.View()));
    EXPECT_EQ(frame.ApplyMove(area, c.sx, c.sy, c.to), c.ok);
    EXPECT_EQ(Pixels(frame), c.after);
  }
}

TEST(DesktopDuplicationTest, MovesOfATurnedOutputAreGivenInItsTexture) {
  // The 3 x 2 texture as shown at 90 and 270 degrees (2 x 3 desktops):
  //   90: 4 1     270: 3 6
  //       5 2          2 5
  //       6 3          1 4
  struct Case {
    const char* what;
    OutputRotation rotation;
    std::int32_t sx, sy;
    PixelRect to;  // texture coordinates
    bool ok;
    std::vector<std::uint32_t> after;
  };
  const std::vector<std::uint32_t> at90 = {4, 1, 5, 2, 6, 3};
  const std::vector<std::uint32_t> at270 = {3, 6, 2, 5, 1, 4};
  const Case cases[] = {
      // A desktop row is a texture column at a quarter turn.
      {"portrait scrolled up a row", OutputRotation::k90, 1, 0, {0, 0, 2, 2}, true, {5, 2, 6, 3, 6, 3}},
      {"portrait scrolled down a row", OutputRotation::k90, 0, 0, {1, 0, 3, 2}, true, {4, 1, 4, 1, 5, 2}},
      {"flipped portrait scrolled up a row", OutputRotation::k270, 0, 0, {1, 0, 3, 2}, true,
       {2, 5, 1, 4, 1, 4}},
      // Inside the 2 x 3 desktop's bounds, but not inside the texture's.
      {"destination beyond the texture", OutputRotation::k90, 0, 0, {0, 0, 1, 3}, false, at90},
      {"source beyond the texture", OutputRotation::k270, 0, 1, {0, 0, 1, 2}, false, at270},
  };
  const Texture texture = MakeTexture(3, 2, kTexture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OutputArea area{0, 0, 2, 3, c.rotation};
    PersistentFrame frame;
    ASSERT_TRUE(frame.Reset(2, 3));
    ASSERT_TRUE(frame.ApplyWhole(area, texture.View()));
    EXPECT_EQ(frame.ApplyMove(area, c.sx, c.sy, c.to), c.ok);
    EXPECT_EQ(Pixels(frame), c.after);
  }
}

TEST(DesktopDuplicationTest, ARecomposedFrameKeepsThePicturesOfOutputsOfTheSameSizeAndTurn) {
  // Two 2 x 2 outputs side by side; then the first one sits below the second.
  PersistentFrame before;
  ASSERT_TRUE(before.Reset(4, 2));
  const OutputArea a{0, 0, 2, 2, OutputRotation::kIdentity};
  const OutputArea b{2, 0, 2, 2, OutputRotation::kIdentity};
  ASSERT_TRUE(before.ApplyWhole(a, MakeTexture(2, 2, {1, 2, 5, 6}).View()));
  ASSERT_TRUE(before.ApplyWhole(b, MakeTexture(2, 2, {3, 4, 7, 8}).View()));
  PersistentFrame after;
  ASSERT_TRUE(after.Reset(2, 4));
  EXPECT_TRUE(after.CopyArea(before, a, {0, 2, 2, 2, OutputRotation::kIdentity}));
  EXPECT_TRUE(after.CopyArea(before, b, {0, 0, 2, 2, OutputRotation::kIdentity}));
  const std::vector<std::uint32_t> recomposed = {3, 4, 7, 8, 1, 2, 5, 6};
  EXPECT_EQ(Pixels(after), recomposed);
  // Another size or turn cannot keep its picture.
  EXPECT_FALSE(after.CopyArea(before, a, {0, 0, 1, 2, OutputRotation::kIdentity}));
  EXPECT_FALSE(after.CopyArea(before, a, {0, 0, 2, 2, OutputRotation::k180}));
  EXPECT_FALSE(after.CopyArea(before, {3, 0, 2, 2, OutputRotation::kIdentity}, a));  // outside the old frame
  EXPECT_EQ(Pixels(after), recomposed);
}

TEST(DesktopDuplicationTest, TheWholeDesktopIsComposedFromOutputsAtNegativeAndOffsetCoordinates) {
  // A: 4 x 2 left of the primary at (-4, 0); B: 2 x 3 at (0, -1), turned a
  // quarter (its texture is 3 x 2). The box is (-4, -1)..(2, 2).
  const std::optional<Composition> c =
      ComposeOutputs({{-4, 0, 0, 2}, {0, -1, 2, 2}}, {OutputRotation::kIdentity, OutputRotation::k90});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->bounds, (PixelRect{-4, -1, 2, 2}));
  ASSERT_EQ(c->areas.size(), 2u);
  EXPECT_EQ((std::vector<std::int32_t>{c->areas[0].x, c->areas[0].y, c->areas[0].width, c->areas[0].height}),
            (std::vector<std::int32_t>{0, 1, 4, 2}));
  EXPECT_EQ((std::vector<std::int32_t>{c->areas[1].x, c->areas[1].y, c->areas[1].width, c->areas[1].height}),
            (std::vector<std::int32_t>{4, 0, 2, 3}));

  PersistentFrame frame;
  ASSERT_TRUE(frame.Reset(6, 3));
  const Texture a = MakeTexture(4, 2, {11, 12, 13, 14, 15, 16, 17, 18});
  const Texture b = MakeTexture(3, 2, kTexture);
  ASSERT_TRUE(frame.ApplyWhole(c->areas[0], a.View()));
  ASSERT_TRUE(frame.ApplyWhole(c->areas[1], b.View()));
  EXPECT_EQ(Pixels(frame), (std::vector<std::uint32_t>{0, 0, 0, 0, 4, 1,  //
                                                       11, 12, 13, 14, 5, 2,  //
                                                       15, 16, 17, 18, 6, 3}));

  EXPECT_FALSE(ComposeOutputs({}, {}).has_value());
  EXPECT_FALSE(ComposeOutputs({{0, 0, 0, 10}}, {OutputRotation::kIdentity}).has_value());
  // Two UHD outputs with one far away: a box beyond what one frame may be.
  EXPECT_FALSE(ComposeOutputs({{0, 0, 3840, 2160}, {12000, 0, 15840, 2160}},
                              {OutputRotation::kIdentity, OutputRotation::kIdentity})
                   .has_value());
}

TEST(DesktopDuplicationTest, SourcesStandForTheOutputsOfTheirDeviceName) {
  // DXGI's order need not be the display devices' order.
  const std::vector<std::string> outputs = {"\\\\.\\DISPLAY3", "\\\\.\\DISPLAY1"};
  struct Case {
    ScreenSource source;
    std::vector<std::size_t> chosen;
  };
  const Case cases[] = {
      {{0, "\\\\.\\DISPLAY1"}, {1}},
      {{1, "\\\\.\\DISPLAY3"}, {0}},
      // The name decides, not the id: a list made since may number otherwise.
      {{0, "\\\\.\\DISPLAY3"}, {0}},
      {{kFullDesktopScreenId, ""}, {0, 1}},
      {{2, "\\\\.\\DISPLAY9"}, {}},  // no output of that name
      {{3, ""}, {}},                   // a device without a name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputsForSource(c.source, outputs), c.chosen) << c.source.id << " " << c.source.deviceName;
  }
  EXPECT_TRUE(OutputsForSource({kFullDesktopScreenId, ""}, {}).empty());

  const auto ids = ScreenIdsByName({{0, "A"}, {1, "B"}, {2, "A"}});
  EXPECT_EQ(ids, (std::map<std::string, std::int64_t>{{"A", 2}, {"B", 1}}));

  // The whole desktop is composed only when every attached screen has an output.
  EXPECT_TRUE(CoversScreens({{0, "\\\\.\\DISPLAY1"}, {1, "\\\\.\\DISPLAY3"}}, outputs));
  EXPECT_FALSE(CoversScreens({{0, "\\\\.\\DISPLAY1"}, {1, "\\\\.\\DISPLAY2"}}, outputs));
}

TEST(DesktopDuplicationTest, AfterADriverResetTheSelectionIsFoundAgainByName) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    Names selected;
    Names found;
    bool wholeDesktop;
    std::optional<std::vector<std::size_t>> match;
  };
  const Case cases[] = {
      {"same outputs", {"A", "B"}, {"A", "B"}, true, std::vector<std::size_t>{0, 1}},
      {"enumerated in another order", {"A", "B"}, {"B", "A"}, true, std::vector<std::size_t>{1, 0}},
      {"one screen among more", {"B"}, {"A", "B", "C"}, false, std::vector<std::size_t>{1}},
      {"the screen is gone", {"B"}, {"A", "C"}, false, std::nullopt},
      {"the whole desktop lost an output", {"A", "B"}, {"A"}, true, std::nullopt},
      {"the whole desktop gained an output", {"A", "B"}, {"A", "B", "C"}, true, std::nullopt},
      {"nothing enumerated", {"A"}, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchOutputs(c.selected, c.found, c.wholeDesktop), c.match) << c.what;
  }
}

// Drives the tracker as the capturer does, msPerTick apart. Per tick and
// output: 'n' new frame, 't' time-out, 'l' access lost, 'd' device lost, 'r'
// a making again that is refused; a leading '!' makes a due device fail to
// be made again. Gives per tick whether a device was made again (D) or
// failed (F), what happened to each output (C made again, R refused, W
// copied whole, P changes only, . nothing) and whether a frame was
// delivered (Y) or not (-).
std::vector<std::string> Drive(std::size_t outputs, const std::vector<std::string>& ticks,
                               std::int64_t msPerTick = 40) {
  DuplicationTracker tracker(outputs);
  for (std::size_t i = 0; i < outputs; ++i) tracker.Created(i, true);
  std::vector<std::string> seen;
  std::int64_t now = 0;
  for (std::string tick : ticks) {
    now += msPerTick;
    tracker.BeginTick(now);
    std::string out;
    const bool deviceFails = !tick.empty() && tick[0] == '!';
    if (deviceFails) tick.erase(0, 1);
    if (tracker.DeviceRecreateDue()) {
      tracker.DeviceRecreated(!deviceFails);
      out += deviceFails ? "F " : "D ";
    }
    for (std::size_t i = 0; i < outputs; ++i) {
      const char step = tick[i];
      std::string what;
      if (tracker.NeedsCreate(i)) {
        tracker.Created(i, step != 'r');
        what += step == 'r' ? "R" : "C";
      }
      if (tracker.Active(i)) {
        const bool whole = tracker.NeedsWholeCopy(i);
        switch (step) {
          case 'n': tracker.Acquired(i, AcquireOutcome::kNewFrame); what += whole ? "W" : "P"; break;
          case 't': tracker.Acquired(i, AcquireOutcome::kNoChange); break;
          case 'l': tracker.Acquired(i, AcquireOutcome::kAccessLost); break;
          case 'd': tracker.Acquired(i, AcquireOutcome::kDeviceLost); break;
          default: break;
        }
      }
      out += what.empty() ? "." : what;
      out += ' ';
    }
    seen.push_back(out + (tracker.FrameReady() ? "Y" : "-"));
  }
  return seen;
}

TEST(DesktopDuplicationTest, DeliveryThroughTimeOutsLossesAndRecreation) {
  struct Case {
    const char* what;
    std::size_t outputs;
    std::vector<std::string> ticks;
    std::vector<std::string> seen;
    std::int64_t msPerTick = 40;
  };
  const Case cases[] = {
      {"a time-out delivers the last frame again", 1, {"n", "t", "n"}, {"W Y", ". Y", "P Y"}},
      {"nothing before the first frame", 1, {"t", "t", "n"}, {". -", ". -", "W Y"}},
      {"access lost: nothing that tick, made again on the next, copied whole",
       1, {"n", "l", "n", "n"}, {"W Y", ". -", "CW Y", "P Y"}},
      {"made again without a frame yet", 1, {"n", "l", "t", "n"}, {"W Y", ". -", "C -", "W Y"}},
      {"refused again and again: asked again once a second has passed", 1,
       {"n", "l", "r", "t", "r", "t", "n"}, {"W Y", ". -", "R -", ". -", "R -", ". -", "CW Y"}, 500},
      {"every output must have drawn", 2, {"nt", "tt", "tn", "tt"}, {"W . -", ". . -", ". W Y", ". . Y"}},
      {"one output lost holds back the whole desktop", 2, {"nn", "ln", "nt", "nn"},
       {"W W Y", ". P -", "CW . Y", "P P Y"}},
      {"a device lost takes every output, made again on the next tick", 2, {"nn", "dn", "nn"},
       {"W W Y", ". . -", "D CW CW Y"}},
      {"a device that cannot be made again is asked again a second later", 2,
       {"nn", "dn", "!nn", "nn", "nn"}, {"W W Y", ". . -", "F . . -", ". . -", "D CW CW Y"}, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Drive(c.outputs, c.ticks, c.msPerTick), c.seen) << c.what;
  }
}

TEST(DesktopDuplicationTest, AForgottenPictureAsksThatOutputForAWholeCopy) {
  DuplicationTracker tracker(2);
  tracker.Created(0, true);
  EXPECT_FALSE(tracker.AllActive());
  tracker.Created(1, true);
  EXPECT_TRUE(tracker.AllActive());
  tracker.Acquired(0, AcquireOutcome::kNewFrame);
  tracker.Acquired(1, AcquireOutcome::kNewFrame);
  EXPECT_TRUE(tracker.FrameReady());
  tracker.ForgetPicture(1);
  EXPECT_FALSE(tracker.FrameReady());
  EXPECT_FALSE(tracker.NeedsWholeCopy(0));
  EXPECT_TRUE(tracker.NeedsWholeCopy(1));

  // A refused first making waits out the back-off, however many ticks pass.
  DuplicationTracker refused(1);
  refused.BeginTick(5000);
  EXPECT_TRUE(refused.NeedsCreate(0));
  refused.Created(0, false);
  EXPECT_FALSE(refused.NeedsCreate(0));
  for (int i = 0; i < 3; ++i) {
    refused.BeginTick(5000 + kDuplicationRetryMs - 1);
    EXPECT_FALSE(refused.NeedsCreate(0));
  }
  refused.BeginTick(5000 + kDuplicationRetryMs);
  EXPECT_TRUE(refused.NeedsCreate(0));
}

TEST(DesktopDuplicationTest, APersistentFrameRefusesUnusableSizes) {
  PersistentFrame frame;
  EXPECT_FALSE(frame.Reset(0, 10));
  EXPECT_FALSE(frame.Reset(16384, 2));
  EXPECT_FALSE(frame.Reset(8192, 4096));
  EXPECT_TRUE(frame.Empty());
  EXPECT_TRUE(frame.Reset(2, 2));
  EXPECT_EQ(frame.Pixels().size(), 16u);
}

}  // namespace
}  // namespace corvel::remote
