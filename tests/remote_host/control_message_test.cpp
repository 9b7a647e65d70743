// The viewer's input messages: every refusal text, the sequence rule, the
// pointer rule, and the gate's INPUT_STATUS messages, counters and log.
#include <gtest/gtest.h>

#include <string>

#include "core/consent_lease.h"
#include "core/control_message.h"
#include "core/input_injector.h"
#include "io_fakes.h"

namespace corvel::remote {
namespace {

using namespace testing;

constexpr std::int64_t kWallNow = 1'800'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kSuffix0 = "（Windows 0）；如为管理员窗口，请更新网吧端并重连";

struct ControlRig {
  std::int64_t wallNow = kWallNow;
  ConsentLeaseStore consent{[this] { return wallNow; }};
  FakeInput input;
  InputInjector injector{consent, input.Sender(), input.Check()};
  ControlMessageHandler handler{injector};
  RecordingTransport transport;
  std::int64_t steadyNow = 100 * kSecond;
  std::int64_t lastGoodCaptureAt = steadyNow;
  std::vector<std::string> logs;
  ControlDispatcher dispatcher{lastGoodCaptureAt, handler, injector, transport, steadyNow,
                               [this](const std::string& l) { logs.push_back(l); },
                               [this] { return steadyNow; }};
  std::int64_t sequence = 0;

  ControlRig() {
    EXPECT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 1000, true, true}));
    injector.SetLayout(OneMonitor());
  }

  // A message with the next sequence; body holds the fields after "type".
  std::string Msg(const std::string& type, const std::string& body = "") {
    return "{\"type\":\"" + type + "\",\"sequence\":" + std::to_string(++sequence) + body + "}";
  }
  std::string Move(int x = 10, int y = 10, int w = 100, int h = 100) {
    return Msg("POINTER_MOVE", ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                                   ",\"desktopWidth\":" + std::to_string(w) +
                                   ",\"desktopHeight\":" + std::to_string(h));
  }
  std::string KeyMsg(long long vk, bool pressed) {
    return Msg("KEY", ",\"virtualKey\":" + std::to_string(vk) + ",\"pressed\":" +
                          (pressed ? "true" : "false"));
  }
  std::string Button(const std::string& name, bool pressed) {
    return Msg("MOUSE_BUTTON", ",\"button\":\"" + name + "\",\"pressed\":" +
                                   (pressed ? "true" : "false"));
  }
  std::string WheelMsg(int delta) { return Msg("MOUSE_WHEEL", ",\"delta\":" + std::to_string(delta)); }
  void Dispatch(const std::string& m) { DispatchControlMessage(dispatcher, m, IsReleaseMessage(m)); }
};

struct ControlFixture : ::testing::Test, ControlRig {};

// Each case through the gate: the handler's text, and the INPUT_STATUS the
// viewer then receives with the suffix (no input failed, so Windows 0).
TEST_F(ControlFixture, EachRefusalHasItsTextAndStatus) {
  struct Case {
    const char* what;
    bool moveFirst;
    std::string (*message)(ControlRig&);
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"empty", false, [](ControlRig&) { return std::string(); }, "控制消息为空或过大"},
      {"4097 bytes", false,
       [](ControlRig& t) { return t.KeyMsg(65, true) + std::string(4097 - t.KeyMsg(65, true).size(), ' '); },
       "控制消息为空或过大"},
      {"4096 bytes", false,
       [](ControlRig& t) {
         std::string m = t.KeyMsg(65, true);
         return m + std::string(4096 - m.size(), ' ');
       },
       ""},
      {"no type", false, [](ControlRig&) { return std::string("{\"sequence\":9}"); },
       "控制消息缺少类型或序号无效"},
      {"no sequence", false,
       [](ControlRig&) { return std::string("{\"type\":\"KEY\",\"virtualKey\":65,\"pressed\":true}"); },
       "控制消息缺少类型或序号无效"},
      {"x at width", false, [](ControlRig& t) { return t.Move(100, 0, 100, 100); }, "鼠标坐标参数无效"},
      {"width 1", false, [](ControlRig& t) { return t.Move(0, 0, 1, 100); }, "鼠标坐标参数无效"},
      {"height 32769", false, [](ControlRig& t) { return t.Move(0, 0, 100, 32769); }, "鼠标坐标参数无效"},
      {"width 2", false, [](ControlRig& t) { return t.Move(1, 0, 2, 100); }, ""},
      {"width 32768", false, [](ControlRig& t) { return t.Move(32767, 0, 32768, 32768); }, ""},
      {"move without y", false,
       [](ControlRig& t) { return t.Msg("POINTER_MOVE", ",\"x\":1,\"desktopWidth\":9,\"desktopHeight\":9"); },
       "鼠标坐标参数无效"},
      {"button without pressed", true,
       [](ControlRig& t) { return t.Msg("MOUSE_BUTTON", ",\"button\":\"LEFT\""); }, "鼠标按键参数无效"},
      {"press before a move", false, [](ControlRig& t) { return t.Button("LEFT", true); },
       "请先移动到有效桌面位置"},
      {"release before a move", false, [](ControlRig& t) { return t.Button("LEFT", false); }, ""},
      {"X1 pressed", true, [](ControlRig& t) { return t.Button("X1", true); }, "不支持的鼠标按键"},
      {"lower-case left", true, [](ControlRig& t) { return t.Button("left", true); }, "不支持的鼠标按键"},
      {"wheel before a move", false, [](ControlRig& t) { return t.WheelMsg(120); }, "滚轮位置不在有效桌面内"},
      {"wheel -1201", true, [](ControlRig& t) { return t.WheelMsg(-1201); }, "滚轮参数无效"},
      {"wheel 1201", true, [](ControlRig& t) { return t.WheelMsg(1201); }, "滚轮参数无效"},
      {"wheel -1200", true, [](ControlRig& t) { return t.WheelMsg(-1200); }, ""},
      {"wheel 1200", true, [](ControlRig& t) { return t.WheelMsg(1200); }, ""},
      {"key 0", false, [](ControlRig& t) { return t.KeyMsg(0, true); }, "键盘参数无效"},
      {"key 256", false, [](ControlRig& t) { return t.KeyMsg(256, true); }, "键盘参数无效"},
      {"key 65601", false, [](ControlRig& t) { return t.KeyMsg(65601, true); }, "键盘参数无效"},
      {"key pressed not a bool", false,
       [](ControlRig& t) { return t.Msg("KEY", ",\"virtualKey\":65,\"pressed\":\"yes\""); }, "键盘参数无效"},
      {"heartbeat", false, [](ControlRig& t) { return t.Msg("INPUT_HEARTBEAT"); }, "不支持的控制消息类型"},
      {"select display", false,
       [](ControlRig& t) { return t.Msg("SELECT_DISPLAY", ",\"displayId\":\"ALL\""); }, "不支持的控制消息类型"},
      {"lower-case type", false, [](ControlRig& t) { return t.Msg("key", ",\"virtualKey\":65,\"pressed\":true"); },
       "不支持的控制消息类型"},
  };
  for (const Case& c : cases) {
    ControlRig t;
    if (c.moveFirst) {
      ASSERT_TRUE(t.handler.Handle(t.Move())) << c.what;
    }
    t.Dispatch(c.message(t));
    const bool accepted = *c.error == '\0';
    EXPECT_EQ(t.dispatcher.accepted, accepted ? 1u : 0u) << c.what;
    EXPECT_EQ(t.handler.LastError(), c.error) << c.what;
    if (accepted) {
      EXPECT_TRUE(t.transport.sent.empty()) << c.what;
    } else {
      EXPECT_EQ(t.transport.sent,
                std::vector<std::string>{InputStatusMessage(c.error + kSuffix0)})
          << c.what;
    }
  }
}

// The gate lets a release through without a sequence; the handler itself
// still takes none without one.
TEST_F(ControlFixture, TheHandlerRefusesAReleaseWithoutASequence) {
  EXPECT_FALSE(handler.Handle("{\"type\":\"RELEASE_ALL\"}"));
  EXPECT_EQ(handler.LastError(), "控制消息缺少类型或序号无效");
}

TEST_F(ControlFixture, InjectorRefusalsShareOneText) {
  // No consent for control; the lease still allows viewing.
  wallNow = kWallNow + 2000;
  ASSERT_TRUE(consent.Activate({L"s-1", L"reason", L"operator", kWallNow + 3000, true, false}));
  EXPECT_FALSE(handler.Handle(Move()));
  EXPECT_EQ(handler.LastError(), "本机未授权控制或系统拒绝输入");
  EXPECT_FALSE(handler.Handle(KeyMsg(65, true)));
  EXPECT_EQ(handler.LastError(), "本机未授权控制或系统拒绝输入");
}

TEST_F(ControlFixture, ARefusedMessageDoesNotAdvanceTheSequence) {
  EXPECT_FALSE(handler.Handle("{\"type\":\"KEY\",\"sequence\":5,\"virtualKey\":0,\"pressed\":true}"));
  EXPECT_TRUE(handler.Handle("{\"type\":\"KEY\",\"sequence\":5,\"virtualKey\":65,\"pressed\":true}"));
  EXPECT_FALSE(handler.Handle("{\"type\":\"KEY\",\"sequence\":5,\"virtualKey\":66,\"pressed\":true}"));
  EXPECT_EQ(handler.LastError(), "控制消息缺少类型或序号无效");
  EXPECT_FALSE(handler.Handle("{\"type\":\"KEY\",\"sequence\":4,\"virtualKey\":66,\"pressed\":true}"));
}

TEST_F(ControlFixture, ReleasesPassWhateverTheirSequence) {
  ASSERT_TRUE(handler.Handle("{\"type\":\"KEY\",\"sequence\":9223372036854775807,\"virtualKey\":65,\"pressed\":true}"));
  ASSERT_TRUE(handler.Handle("{\"type\":\"MOUSE_BUTTON\",\"sequence\":1,\"button\":\"LEFT\",\"pressed\":false}"));
  input.events.clear();
  EXPECT_TRUE(handler.Handle("{\"type\":\"KEY\",\"sequence\":2,\"virtualKey\":65,\"pressed\":false}"));
  EXPECT_TRUE(handler.Handle("{\"type\":\"RELEASE_ALL\",\"sequence\":3}"));
  EXPECT_EQ(input.events, (std::vector<InputEvent>{Key(65, false)}));
  // Presses stay behind the gate until a new channel starts the count again.
  EXPECT_FALSE(handler.Handle("{\"type\":\"KEY\",\"sequence\":4,\"virtualKey\":65,\"pressed\":true}"));
  handler.ResetChannel();
  EXPECT_TRUE(handler.Handle("{\"type\":\"KEY\",\"sequence\":1,\"virtualKey\":65,\"pressed\":true}"));
}

TEST_F(ControlFixture, APointerPlacementEndsWithAFailedMoveAReleaseAllOrANewLayout) {
  struct Case {
    const char* what;
    void (*invalidate)(ControlRig&);
  };
  const Case cases[] = {
      {"failed move", [](ControlRig& t) { EXPECT_FALSE(t.handler.Handle(t.Move(100, 0, 100, 100))); }},
      {"release all", [](ControlRig& t) { EXPECT_TRUE(t.handler.Handle(t.Msg("RELEASE_ALL"))); }},
      {"new layout", [](ControlRig& t) { t.injector.SetLayout(OneMonitor(1280, 720)); }},
      {"new channel", [](ControlRig& t) { t.handler.ResetChannel(); }},
  };
  for (const Case& c : cases) {
    ControlRig t;
    ASSERT_TRUE(t.handler.Handle(t.Move()));
    ASSERT_TRUE(t.handler.Handle(t.WheelMsg(120)));
    c.invalidate(t);
    t.sequence = 100;
    EXPECT_FALSE(t.handler.Handle(t.WheelMsg(120))) << c.what;
    EXPECT_EQ(t.handler.LastError(), "滚轮位置不在有效桌面内") << c.what;
    EXPECT_FALSE(t.handler.Handle(t.Button("LEFT", true))) << c.what;
    EXPECT_EQ(t.handler.LastError(), "请先移动到有效桌面位置") << c.what;
  }
}

TEST_F(ControlFixture, UnhealthyCaptureRefusesPressesButNotReleases) {
  ASSERT_TRUE(handler.Handle(Move()));
  Dispatch(KeyMsg(65, true));
  ASSERT_TRUE(transport.sent.empty());  // the first accepted input sends nothing
  lastGoodCaptureAt = steadyNow - 2 * kSecond;
  Dispatch(KeyMsg(66, true));
  EXPECT_EQ(transport.sent,
            (std::vector<std::string>{InputStatusMessage("远端完整画面暂不可用，已暂停操作")}));
  input.events.clear();
  Dispatch(KeyMsg(65, false));
  Dispatch(Msg("RELEASE_ALL"));
  EXPECT_EQ(input.events, (std::vector<InputEvent>{Key(65, false)}));
  EXPECT_EQ(transport.sent.size(), 1u);  // releases never report
  EXPECT_EQ(dispatcher.accepted, 3u);
  EXPECT_EQ(dispatcher.rejected, 1u);
}

TEST_F(ControlFixture, TheViewerHearsOfEachChangeOfReasonOnce) {
  Dispatch(KeyMsg(0, true));
  Dispatch(KeyMsg(256, true));
  Dispatch(KeyMsg(65, true));
  Dispatch(KeyMsg(66, true));
  input.desktopOk = false;
  Dispatch(KeyMsg(67, true));
  lastGoodCaptureAt = steadyNow - 5 * kSecond;  // capture failed too: it takes precedence
  Dispatch(KeyMsg(68, true));
  EXPECT_EQ(transport.sent,
            (std::vector<std::string>{
                InputStatusMessage("键盘参数无效" + kSuffix0), InputStatusMessage(""),
                InputStatusMessage("远端不在当前可操作桌面，请现场解锁或返回正常桌面"),
                InputStatusMessage("远端完整画面暂不可用，已暂停操作")}));
}

TEST_F(ControlFixture, TheSuffixCarriesTheInjectorsWindowsError) {
  input.sendOk = false;
  input.sendError = 5;
  Dispatch(KeyMsg(65, true));
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0],
            "{\"type\":\"INPUT_STATUS\",\"error\":\"本机未授权控制或系统拒绝输入（Windows "
            "5）；如为管理员窗口，请更新网吧端并重连\"}");
}

TEST_F(ControlFixture, AFailedStatusSendIsOfferedAgain) {
  transport.sendResult = false;
  Dispatch(KeyMsg(0, true));
  transport.sendResult = true;
  Dispatch(KeyMsg(0, true));
  Dispatch(KeyMsg(0, true));
  EXPECT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(dispatcher.lastInputStatus, "键盘参数无效" + kSuffix0);
}

TEST_F(ControlFixture, RefusalsAreLoggedAtMostOnceInTenSeconds) {
  for (int i = 0; i < 20; ++i) {
    Dispatch(KeyMsg(0, true));
    steadyNow += kSecond / 4;
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "input rejected: 键盘参数无效" + kSuffix0);
  steadyNow += 5 * kSecond;  // 10 s after the first
  Dispatch(KeyMsg(0, true));
  EXPECT_EQ(logs.size(), 2u);
  Dispatch(KeyMsg(65, true));  // accepted input is not logged
  EXPECT_EQ(logs.size(), 2u);
}

TEST(InputStatusTest, EscapesItsText) {
  EXPECT_EQ(InputStatusMessage("a\"b\\c"), "{\"type\":\"INPUT_STATUS\",\"error\":\"a\\\"b\\\\c\"}");
  EXPECT_EQ(InputStatusMessage(""), "{\"type\":\"INPUT_STATUS\",\"error\":\"\"}");
}

}  // namespace
}  // namespace corvel::remote
