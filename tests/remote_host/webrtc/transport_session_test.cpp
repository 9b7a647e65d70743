// Two real transports in one process, host and viewer, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "session_pump.h"
#include "transport_impl.h"

namespace corvel::remote {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::NtpNowUs;
using testing::Peer;
using testing::PumpUntil;
using testing::RtpOf;

// The host sends the screen but doesn't open the control channel. Paired with ViewerConfig it ends
// up as the answering side, so the first test expects one ANSWER and no OFFER from it.
TransportConfig HostConfig() {
  TransportConfig c;
  c.sendScreen = true;
  return c;
}

// Opening the control channel belongs to the viewer in the usual pairing. The test with an
// offering host leaves this config out and gives that flag to the host instead.
TransportConfig ViewerConfig() {
  TransportConfig c;
  c.createControlChannel = true;
  return c;
}

// A desktop that changes every frame: a bar moving across a gradient.
std::vector<std::uint8_t> DesktopFrame(int width, int height, int n) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
      // The bar is 24 columns wide and moves 8 columns left per frame, wrapping at the edge. At
      // width 320 and n = 1, columns 0 to 15 and 312 to 319 are white.
      const bool bar = ((x + n * 8) % width) < 24;
      p[0] = bar ? 255 : static_cast<std::uint8_t>(x);
      p[1] = bar ? 255 : static_cast<std::uint8_t>(y);
      // The cast wraps at 256, so the background keeps changing however long a test runs: n = 86
      // gives 258, stored as 2.
      p[2] = bar ? 255 : static_cast<std::uint8_t>(n * 3);
      p[3] = 255;
    }
  return px;
}

// Holds one host and one viewer whose callbacks write into inboxes. A test calls Connect, then
// keeps passing a push function to PumpUntil, which carries the signalling and feeds frames until
// the viewer's inbox holds enough of them. Inboxes are not cleared between sessions, so counts add
// up over a restart.
class TransportSession : public ::testing::Test {
 protected:
  // Callbacks are set before any Start, so nothing from the first session is missed. The restart
  // test connects twice without setting them again and so relies on them outliving Stop.
  void SetUp() override {
    host.transport.SetMessageCallback(host.inbox.MessageSink());
    viewer.transport.SetMessageCallback(viewer.inbox.MessageSink());
    viewer.transport.SetFrameCallback(viewer.inbox.FrameSink());
  }
  // Runs after a failed ASSERT too, so Stop has to cope with a transport that never started or has
  // already stopped.
  void TearDown() override {
    viewer.transport.Stop();
    host.transport.Stop();
  }
  bool Connect() {
    if (!host.transport.Start(HostConfig(), host.inbox.SignalSink())) return false;
    if (!viewer.transport.Start(ViewerConfig(), viewer.inbox.SignalSink())) return false;
    return PumpUntil(host, viewer, [&] {
      // The PING is tried once both sides report CONNECTED, and again on later polls until Send
      // accepts it, which shows that the control channel is open. A successful Connect therefore
      // puts a PING in the viewer's inbox, which later checks count or skip.
      return host.transport.State() == TransportState::CONNECTED &&
             viewer.transport.State() == TransportState::CONNECTED && host.transport.Send("{\"type\":\"PING\"}");
    }, 20s);
  }
  // Pushes frames of 320×180 at about 15 fps with a FRAME_GEOMETRY for each.
  std::function<void()> FramePusher(std::int64_t revision, std::vector<std::int64_t>* captures) {
    // The returned function keeps the raw captures pointer, so the vector must outlive the
    // pumping. An ASSERT that fails in here leaves this function, not the test that called it.
    return [this, revision, captures] {
      auto now = std::chrono::steady_clock::now();
      if (now < nextFrame_) return;
      // The next slot is counted from now, so a slow pump lowers the frame rate and doesn't cause
      // a burst of late frames.
      nextFrame_ = now + 66ms;
      const std::int64_t t = NtpNowUs();
      // Capture times must rise strictly, because the RTP time derived from them is what ties a
      // frame to its message. A clock reading that hasn't advanced gives up this slot.
      if (!captures->empty() && captures->back() >= t) return;
      auto px = DesktopFrame(320, 180, static_cast<int>(captures->size()));
      ASSERT_TRUE(host.transport.Send("{\"type\":\"FRAME_GEOMETRY\",\"revision\":" + std::to_string(revision) +
                                      ",\"rtp\":" + std::to_string(RtpOf(t)) + "}"));
      ASSERT_TRUE(host.transport.PushFrame(px.data(), px.size(), 320, 180, 320 * 4, t));
      // Recorded after both sends succeeded, so the vector's size is also the number of the next
      // picture.
      captures->push_back(t);
    };
  }
  static std::size_t Count(const Inbox& inbox, Inbox::Entry::Kind kind) {
    std::size_t n = 0;
    for (const auto& e : inbox.Snapshot()) n += e.kind == kind;
    return n;
  }

  Peer host, viewer;
  // Starts at the clock's epoch, so the first push goes out at once.
  std::chrono::steady_clock::time_point nextFrame_{};
};

TEST_F(TransportSession, ConnectsDirectOverUdpAndCarriesTextsBothWays) {
  ASSERT_TRUE(Connect());
  EXPECT_TRUE(PumpUntil(host, viewer, [&] {
    return host.transport.ConnectionType() == TransportConnectionType::DIRECT &&
           host.transport.TransportProtocol() == TransportProtocolType::UDP;
  }, 5s));
  ASSERT_TRUE(viewer.transport.Send("{\"type\":\"REQUEST_LAYOUT\"}"));
  EXPECT_TRUE(PumpUntil(host, viewer, [&] { return Count(host.inbox, Inbox::Entry::kMessage) >= 1; }, 5s));
  EXPECT_TRUE(PumpUntil(host, viewer, [&] { return Count(viewer.inbox, Inbox::Entry::kMessage) >= 1; }, 5s));
  EXPECT_EQ(host.inbox.Snapshot().back().a, "{\"type\":\"REQUEST_LAYOUT\"}");

  // The host answered and ended its gathering once.
  EXPECT_TRUE(PumpUntil(host, viewer, [&] {
    // Waits for the end of gathering before counting, so that the exact counts below cover all the
    // candidates.
    for (const auto& e : host.inbox.Snapshot())
      if (e.kind == Inbox::Entry::kSignal && e.a == "ICE_COMPLETE") return true;
    return false;
  }, 10s));
  std::map<std::string, int> kinds;
  for (const auto& e : host.inbox.Snapshot())
    if (e.kind == Inbox::Entry::kSignal) ++kinds[e.a];
  // A kind that never arrived is created by operator[] with the value 0, which is what the OFFER
  // check compares against.
  EXPECT_EQ(kinds["ANSWER"], 1);
  EXPECT_EQ(kinds["OFFER"], 0);
  EXPECT_EQ(kinds["ICE_COMPLETE"], 1);
  EXPECT_GE(kinds["ICE"], 1);
}

TEST_F(TransportSession, EveryDecodedFrameCarriesTheRtpOfItsGeometryMessage) {
  ASSERT_TRUE(Connect());
  std::vector<std::int64_t> captures;
  auto push = FramePusher(3, &captures);
  ASSERT_TRUE(PumpUntil(host, viewer, [&] { return Count(viewer.inbox, Inbox::Entry::kFrame) >= 20; }, 20s, push));

  std::set<std::uint32_t> pushed;
  for (auto t : captures) pushed.insert(RtpOf(t));
  // The message goes out before its frame, but on its own stream: this
  // viewer shows frames at once, so only the browser test (whose viewer
  // buffers) checks the arrival order.
  std::set<std::uint32_t> announced;
  std::vector<std::uint32_t> decodedRtps;
  std::size_t frames = 0;
  for (const auto& e : viewer.inbox.Snapshot()) {
    if (e.kind == Inbox::Entry::kMessage && e.a != "{\"type\":\"PING\"}") {
      // rfind with position 0 can match at the start alone, so this is a prefix test that also
      // pins the revision passed to FramePusher.
      ASSERT_EQ(e.a.rfind("{\"type\":\"FRAME_GEOMETRY\",\"revision\":3,\"rtp\":", 0), 0u) << e.a;
      // Takes the text after the last colon, such as "123456}"; stoull stops at the brace and
      // yields 123456.
      announced.insert(static_cast<std::uint32_t>(std::stoull(e.a.substr(e.a.rfind(':') + 1))));
    } else if (e.kind == Inbox::Entry::kFrame) {
      ++frames;
      EXPECT_EQ(e.width, 320);
      EXPECT_EQ(e.height, 180);
      EXPECT_TRUE(pushed.count(e.rtp)) << "rtp " << e.rtp << " is not 90 x a capture millisecond";
      // Collected here and compared after the loop, since a frame may stand in the inbox ahead of
      // its own message.
      decodedRtps.push_back(e.rtp);
    }
  }
  EXPECT_GE(frames, 20u);
  for (auto rtp : decodedRtps) EXPECT_TRUE(announced.count(rtp)) << "no FRAME_GEOMETRY for frame " << rtp;
}

TEST_F(TransportSession, FramesWithoutGeometryFlowAndStopEndsTheSessionForASecondStart) {
  ASSERT_TRUE(Connect());
  std::int64_t last = 0;
  int pushed = 0;
  auto push = [&] {
    auto now = std::chrono::steady_clock::now();
    if (now < nextFrame_) return;
    nextFrame_ = now + 66ms;
    const std::int64_t t = NtpNowUs();
    if (t <= last) return;
    last = t;
    auto px = DesktopFrame(64, 48, pushed++);
    // No FRAME_GEOMETRY is sent here: a frame without one must still reach the viewer.
    host.transport.PushFrame(px.data(), px.size(), 64, 48, 64 * 4, t);
  };
  ASSERT_TRUE(PumpUntil(host, viewer, [&] { return Count(viewer.inbox, Inbox::Entry::kFrame) >= 5; }, 20s, push));

  host.transport.Stop();
  EXPECT_EQ(host.transport.State(), TransportState::DISCONNECTED);
  EXPECT_EQ(host.transport.ConnectionType(), TransportConnectionType::UNKNOWN);
  // Counted once Stop has returned, so any entry added to the host's inbox after this point comes
  // from a late callback.
  const auto after = host.inbox.Snapshot().size();
  // The viewer sees its peer go (nothing more arrives) and stops too.
  viewer.transport.Stop();
  EXPECT_EQ(host.inbox.Snapshot().size(), after) << "a callback ran after Stop";

  // Both start again in the same process, and frames flow again.
  const auto framesBefore = Count(viewer.inbox, Inbox::Entry::kFrame);
  ASSERT_TRUE(Connect());
  EXPECT_TRUE(PumpUntil(host, viewer, [&] { return Count(viewer.inbox, Inbox::Entry::kFrame) >= framesBefore + 5; },
                        20s, push));
}

TEST_F(TransportSession, AHostThatOffersSendsTheDesktopWithGeometryOnItsOwnChannel) {
  // Connect would use the usual roles, so this test starts both sides itself, with the channel
  // opened by the sending host and a default config for the viewer.
  TransportConfig offering = HostConfig();
  offering.createControlChannel = true;
  ASSERT_TRUE(host.transport.Start(offering, host.inbox.SignalSink()));
  ASSERT_TRUE(viewer.transport.Start(TransportConfig{}, viewer.inbox.SignalSink()));
  ASSERT_TRUE(PumpUntil(host, viewer, [&] {
    return host.transport.State() == TransportState::CONNECTED && host.transport.Send("{\"type\":\"PING\"}");
  }, 20s));
  std::vector<std::int64_t> captures;
  auto push = FramePusher(2, &captures);
  ASSERT_TRUE(PumpUntil(host, viewer, [&] { return Count(viewer.inbox, Inbox::Entry::kFrame) >= 10; }, 20s, push));
  std::set<std::uint32_t> announced;
  for (const auto& e : viewer.inbox.Snapshot())
    if (e.kind == Inbox::Entry::kMessage && e.a.find("FRAME_GEOMETRY") != std::string::npos)
      announced.insert(static_cast<std::uint32_t>(std::stoull(e.a.substr(e.a.rfind(':') + 1))));
  for (const auto& e : viewer.inbox.Snapshot())
    if (e.kind == Inbox::Entry::kFrame) EXPECT_TRUE(announced.count(e.rtp)) << e.rtp;
}

// A still page of text-like rows, where a change of a few pixels (a text
// cursor, one glyph) must not be skipped as too small by the encoder.
TEST_F(TransportSession, ASmallChangeOnAStillScreenReachesTheViewerWithinAFewFrames) {
  constexpr int kW = 320, kH = 180;
  struct Change {
    const char* what;
    int x, y, w, h;  // dark pixels drawn onto the page
  };
  // Both spots lie on blank page: the cursor is right of the text, which ends at x = 150, and the
  // glyph is in rows 150 to 157, a band without ink. Their centres thus go from 235 to 20, and 128
  // separates the two.
  const Change changes[] = {{"a text cursor", 200, 120, 2, 14}, {"one small glyph", 60, 150, 6, 8}};
  std::mutex mutex;
  std::map<std::uint32_t, std::vector<std::uint8_t>> shown;  // rtp -> green of each change's centre
  // Replaces the fixture's frame sink, so in this test frames go to `shown` and not to the
  // viewer's inbox.
  viewer.transport.SetFrameCallback([&](std::vector<std::uint8_t> px, std::int32_t w, std::int32_t h, std::int32_t,
                                        std::uint32_t rtp) {
    if (w != kW || h != kH) return;
    std::vector<std::uint8_t> probes;
    // Reads the green byte at the centre of each change. For the cursor that is column 201 of row
    // 127, byte (127 * 320 + 201) * 4 + 1 = 163365.
    for (const auto& c : changes) probes.push_back(px[((c.y + c.h / 2) * w + c.x + c.w / 2) * 4 + 1]);
    std::lock_guard<std::mutex> lock(mutex);
    shown[rtp] = probes;
  });
  ASSERT_TRUE(Connect());
  std::vector<std::uint8_t> page(static_cast<std::size_t>(kW) * kH * 4, 235);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      auto* p = &page[(static_cast<std::size_t>(y) * kW + x) * 4];
      if ((y / 10) % 2 == 0 && y % 10 > 2 && x % 7 < 4 && x < 150) p[0] = p[1] = p[2] = 40;
      p[3] = 255;
    }
  std::int64_t last = 0;
  std::vector<std::uint32_t> pushedRtps;
  auto pushPage = [&] {
    std::int64_t t = NtpNowUs();
    // If the clock hasn't advanced, the time is moved on by 1 ms, so each push gets a later
    // capture time and its own key in `shown`.
    if (t <= last) t = last + 1000;
    last = t;
    ASSERT_TRUE(host.transport.PushFrame(page.data(), page.size(), kW, kH, kW * 4, t));
    pushedRtps.push_back(RtpOf(t));
    // The condition is never true, so this simply pumps for 66 ms and paces the pushes at about 15
    // fps.
    PumpUntil(host, viewer, [] { return false; }, 66ms);
  };
  auto shownCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return shown.size();
  };
  // The page stands still until the viewer shows it.
  for (int i = 0; i < 200 && shownCount() < 5; ++i) pushPage();
  ASSERT_GE(shownCount(), 5u);
  for (int i = 0; i < 15; ++i) pushPage();
  for (std::size_t k = 0; k < std::size(changes); ++k) {
    const auto& c = changes[k];
    for (int y = c.y; y < c.y + c.h; ++y)
      for (int x = c.x; x < c.x + c.w; ++x) {
        auto* p = &page[(static_cast<std::size_t>(y) * kW + x) * 4];
        p[0] = p[1] = p[2] = 20;
      }
    // Index of the first frame that carries this change; the delay is counted from here.
    const std::size_t first = pushedRtps.size();
    for (int i = 0; i < 8; ++i) pushPage();
    PumpUntil(host, viewer, [] { return false; }, 300ms);
    // The first frame with the change that the viewer shows it in.
    std::optional<std::size_t> seenAt;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t i = first; i < pushedRtps.size() && !seenAt; ++i) {
        auto it = shown.find(pushedRtps[i]);
        // Frames the viewer never showed are missing from `shown` and are passed over. If the
        // change is first dark at index first + 2, seenAt is 2.
        if (it != shown.end() && it->second[k] < 128) seenAt = i - first;
      }
    }
    ASSERT_TRUE(seenAt) << c.what << " never reached the viewer";
    EXPECT_LE(*seenAt, 3u) << c.what << " reached the viewer only " << *seenAt << " frames later";
  }
}

// Uniform frames of one colour each, so a picture decoded against a missing
// reference shows as a wrong colour.
std::vector<std::uint8_t> Solid(int width, int height, std::uint8_t level) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4, level);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

TEST(TransportRecovery, AfterADiscardedFrameTheViewerResumesOnAKeyFrameWithTheRightPicture) {
  // Built on the implementation class, because the test reaches into its geometryTransformer and
  // controlChannel.
  testing::PeerOf<LibWebRtcTransport::Impl> host;
  Peer viewer;
  viewer.transport.SetFrameCallback([&](std::vector<std::uint8_t> px, std::int32_t w, std::int32_t h, std::int32_t,
                                        std::uint32_t rtp) {
    // The entry's text field carries the centre pixel's green level as a single character, to be
    // compared later with the level pushed under the same RTP time.
    Inbox::Entry e{Inbox::Entry::kFrame, std::string(1, static_cast<char>(px[(h / 2 * w + w / 2) * 4 + 1])), ""};
    e.rtp = rtp;
    e.width = w;
    viewer.inbox.Add(std::move(e));
  });
  ASSERT_TRUE(host.transport.Start(HostConfig(), host.inbox.SignalSink()));
  ASSERT_TRUE(viewer.transport.Start(ViewerConfig(), viewer.inbox.SignalSink()));
  ASSERT_TRUE(PumpUntil(host, viewer, [&] { return host.transport.Send("{\"type\":\"PING\"}"); }, 20s));

  std::map<std::uint32_t, std::uint8_t> levels;  // rtp -> pushed level
  std::int64_t last = 0;
  auto pushOne = [&](std::uint8_t level, bool geometry) {
    std::int64_t t = NtpNowUs();
    if (t <= last) t = last + 1000;
    last = t;
    if (geometry)
      ASSERT_TRUE(host.transport.Send("{\"type\":\"FRAME_GEOMETRY\",\"revision\":1,\"rtp\":" +
                                      std::to_string(RtpOf(t)) + "}"));
    auto px = Solid(64, 48, level);
    ASSERT_TRUE(host.transport.PushFrame(px.data(), px.size(), 64, 48, 64 * 4, t));
    levels[RtpOf(t)] = level;
  };
  auto decoded = [&] {
    std::vector<Inbox::Entry> out;
    for (const auto& e : viewer.inbox.Snapshot())
      if (e.kind == Inbox::Entry::kFrame) out.push_back(e);
    return out;
  };
  auto pushFor = [&](int frames, std::uint8_t from, bool geometry) {
    for (int i = 0; i < frames; ++i) {
      // Levels tell the phases apart: 40 to 72 before the loss, 120 to 136 for the discarded
      // frames, and 160 to 240 afterwards.
      pushOne(static_cast<std::uint8_t>(from + 8 * i), geometry);
      PumpUntil(host, viewer, [] { return false; }, 66ms);
    }
  };

  pushFor(5, 40, true);
  ASSERT_TRUE(PumpUntil(host, viewer, [&] { return decoded().size() >= 3; }, 10s));
  // Without a channel the transformer discards the frames that have geometry.
  host.transport.geometryTransformer->SetDataChannel(nullptr);
  pushFor(3, 120, true);
  host.transport.geometryTransformer->SetDataChannel(host.transport.controlChannel);
  const auto before = decoded().size();
  // Frames keep coming, as the capture loop sends them: the key frame asked
  // for may wait for the end of the second since the last one.
  int next = 0;
  auto nextFrame = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil(host, viewer, [&] { return decoded().size() >= before + 3; }, 10s, [&] {
    if (std::chrono::steady_clock::now() < nextFrame) return;
    // Advances from the previous slot, not from now, so slots missed by a slow pump are made up.
    nextFrame += 66ms;
    // Sent without geometry. The remainder keeps levels within 160 to 240, clear of the discarded
    // range and of overflow past 255.
    pushOne(static_cast<std::uint8_t>(160 + 8 * (next++ % 11)), false);
  })) << "no picture after the discarded frames";
  for (const auto& e : decoded()) {
    ASSERT_TRUE(levels.count(e.rtp));
    // Goes through unsigned char because plain char may be signed, and a level of 200 would then
    // read as -56.
    const int shown = static_cast<unsigned char>(e.a[0]);
    // The tolerance of 6 is below the step of 8 between successive levels, so a picture left one
    // step behind fails.
    EXPECT_NEAR(shown, levels[e.rtp], 6) << "frame " << e.rtp << " decoded against a missing reference";
    EXPECT_FALSE(levels[e.rtp] >= 120 && levels[e.rtp] < 160) << "a discarded frame reached the viewer";
  }
  viewer.transport.Stop();
  host.transport.Stop();
}

}  // namespace
}  // namespace corvel::remote
