// The injector: the events it sends, the consent it asks for, and that what
// it holds pressed is always let go, even without consent or after the
// desktop was switched away.
#include <gtest/gtest.h>

#include "core/consent_lease.h"
#include "core/input_injector.h"
#include "io_fakes.h"

namespace corvel::remote {
namespace {

using namespace testing;
namespace f = input_flags;

constexpr std::int64_t kNow = 1'800'000'000'000'000;

struct InjectorFixture : ::testing::Test {
  std::int64_t now = kNow;
  ConsentLeaseStore consent{[this] { return now; }};
  FakeInput input;
  InputInjector injector{consent, input.Sender(), input.Check()};

  void SetUp() override {
    ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kNow + 1000, true, true}));
    injector.SetLayout(OneMonitor());
  }
  void LapseLease() { now = kNow + 1000; }
};

TEST_F(InjectorFixture, SendsOneEventOfTheRightKindPerCall) {
  EXPECT_TRUE(injector.MovePointer(959, 539, 960, 540));
  EXPECT_TRUE(injector.SetButton(0, true));
  EXPECT_TRUE(injector.SetButton(0, false));
  EXPECT_TRUE(injector.SetButton(1, true));
  EXPECT_TRUE(injector.SetButton(1, false));
  EXPECT_TRUE(injector.SetButton(2, true));
  EXPECT_TRUE(injector.SetButton(2, false));
  EXPECT_TRUE(injector.Wheel(-120));
  EXPECT_TRUE(injector.SetKey(0x41, true));
  EXPECT_TRUE(injector.SetKey(0x41, false));
  const std::vector<InputEvent> expected = {
      Mouse(f::kMouseMoveAbsoluteVirtualDesk, 65535, 65535),
      Mouse(f::kLeftDown), Mouse(f::kLeftUp), Mouse(f::kRightDown), Mouse(f::kRightUp),
      Mouse(f::kMiddleDown), Mouse(f::kMiddleUp), Mouse(f::kWheel, 0, 0, -120),
      Key(0x41, true), Key(0x41, false),
  };
  EXPECT_EQ(input.events, expected);
  EXPECT_EQ(injector.LastError(), 0u);
  EXPECT_FALSE(injector.AnyPressed());
}

TEST_F(InjectorFixture, ChecksTheWholeValueBeforeNarrowingOrIndexing) {
  for (std::int64_t button : {-1LL, 3LL, 1LL << 32}) {
    EXPECT_FALSE(injector.SetButton(button, true)) << button;
    EXPECT_FALSE(injector.SetButton(button, false)) << button;
  }
  for (std::int64_t key : {0LL, 256LL, 65601LL, -65471LL, (1LL << 32) + 0x41}) {
    EXPECT_FALSE(injector.SetKey(key, true)) << key;
  }
  EXPECT_FALSE(injector.Wheel(1201));
  EXPECT_FALSE(injector.Wheel(-1201));
  EXPECT_TRUE(input.events.empty());
}

TEST_F(InjectorFixture, WithoutControlPermissionOnlyReleasesGoThrough) {
  ASSERT_TRUE(injector.SetKey(0x11, true));
  ASSERT_TRUE(injector.SetButton(0, true));
  LapseLease();
  input.events.clear();
  EXPECT_FALSE(injector.SetKey(0x41, true));
  EXPECT_FALSE(injector.SetButton(1, true));
  EXPECT_FALSE(injector.MovePointer(1, 1, 10, 10));
  EXPECT_FALSE(injector.Wheel(120));
  EXPECT_TRUE(input.events.empty());
  // A release of something not held needs no event.
  EXPECT_TRUE(injector.SetKey(0x42, false));
  EXPECT_TRUE(input.events.empty());
  EXPECT_TRUE(injector.SetKey(0x11, false));
  injector.ReleaseAll();
  EXPECT_EQ(input.events, (std::vector<InputEvent>{Key(0x11, false), Mouse(f::kLeftUp)}));
  EXPECT_FALSE(injector.AnyPressed());
}

TEST_F(InjectorFixture, AHeldKeyRepeatsAndIsReleasedOnce) {
  ASSERT_TRUE(injector.SetKey(0x41, true));
  ASSERT_TRUE(injector.SetKey(0x41, true));
  injector.ReleaseAll();
  injector.ReleaseAll();
  EXPECT_EQ(input.events,
            (std::vector<InputEvent>{Key(0x41, true), Key(0x41, true), Key(0x41, false)}));
}

TEST_F(InjectorFixture, ReleasesRefusedByASwitchedDesktopAreRetried) {
  ASSERT_TRUE(injector.SetKey(0x5B, true));
  ASSERT_TRUE(injector.SetKey(0x4C, true));
  input.events.clear();
  input.desktopOk = false;
  injector.ReleaseAll();
  EXPECT_TRUE(input.events.empty());
  EXPECT_TRUE(injector.AnyPressed());
  EXPECT_TRUE(injector.DesktopMismatch());
  EXPECT_EQ(injector.LastError(), 5u);

  // Back on the desktop, the next input first lets go of what is still held.
  input.desktopOk = true;
  ASSERT_TRUE(injector.SetKey(0x41, true));
  EXPECT_EQ(input.events,
            (std::vector<InputEvent>{Key(0x4C, false), Key(0x5B, false), Key(0x41, true)}));
  EXPECT_FALSE(injector.DesktopMismatch());
  EXPECT_EQ(injector.LastError(), 0u);
}

TEST_F(InjectorFixture, AFailedSendLeavesTheMarkAndReportsTheError) {
  input.sendOk = false;
  input.sendError = 1450;
  EXPECT_FALSE(injector.SetKey(0x41, true));
  EXPECT_EQ(injector.LastError(), 1450u);
  EXPECT_FALSE(injector.DesktopMismatch());
  EXPECT_FALSE(injector.AnyPressed());
  input.sendOk = true;
  ASSERT_TRUE(injector.SetButton(2, true));
  input.sendOk = false;
  EXPECT_FALSE(injector.SetButton(2, false));
  EXPECT_TRUE(injector.AnyPressed());
}

TEST_F(InjectorFixture, WheelOnAnUnreachableDesktop) {
  input.desktopOk = false;
  EXPECT_FALSE(injector.Wheel(120));
  EXPECT_TRUE(injector.DesktopMismatch());
  EXPECT_EQ(injector.LastError(), 5u);
}

TEST_F(InjectorFixture, AnEmptyLayoutRefusesMovesAndKeepsTheLastError) {
  input.desktopOk = false;
  input.desktopError = 1;
  EXPECT_FALSE(injector.Wheel(120));
  input.desktopOk = true;
  injector.SetLayout(DisplayLayout{});
  EXPECT_FALSE(injector.MovePointer(0, 0, 100, 100));
  EXPECT_EQ(injector.LastError(), 1u);
  EXPECT_TRUE(input.events.empty());
}

TEST_F(InjectorFixture, ANewLayoutReleasesFirstAndCountsAsANewGeneration) {
  ASSERT_TRUE(injector.SetButton(0, true));
  const auto generation = injector.LayoutGeneration();
  input.events.clear();
  injector.SetLayout(OneMonitor(1280, 720));
  EXPECT_EQ(input.events, (std::vector<InputEvent>{Mouse(f::kLeftUp)}));
  EXPECT_GT(injector.LayoutGeneration(), generation);
}

TEST(InjectorLifetimeTest, DestructionReleasesWhatIsHeld) {
  std::int64_t now = kNow;
  ConsentLeaseStore consent{[&now] { return now; }};
  ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kNow + 1000, true, true}));
  FakeInput input;
  {
    InputInjector injector{consent, input.Sender(), input.Check()};
    ASSERT_TRUE(injector.SetKey(0x10, true));
    ASSERT_TRUE(injector.SetButton(1, true));
    now = kNow + 5000;  // the lease lapsed before the stop
  }
  EXPECT_EQ(input.events, (std::vector<InputEvent>{Key(0x10, true), Mouse(f::kRightDown),
                                                   Mouse(f::kRightUp), Key(0x10, false)}));
}

}  // namespace
}  // namespace corvel::remote
