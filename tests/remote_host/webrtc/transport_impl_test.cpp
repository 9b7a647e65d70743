// The transport's own rules on a started transport: what Send and PushFrame
// refuse, how signals are taken, how the observers change the state.
#include <gtest/gtest.h>

#include <corvel/json.h>
#include <glib.h>

#include <atomic>
#include <thread>

#include "engine_fakes.h"
#include "network_startup.h"
#include "session_pump.h"
#include "transport_impl.h"
#include "video_codec_factories.h"

namespace corvel::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeConnection;
using testing::Inbox;
using DS = engine::DataChannelInterface::DataState;
using PCI = engine::PeerConnectionInterface;

// Drives the transport through its public calls and by calling its observer methods directly, then
// checks results, state and what the callbacks recorded. Many tests build on StartedTransport,
// which connects an Inbox to the callbacks and stops the transport at the end; Attach gives it a
// fake control channel so that Send has somewhere to write. Offers come from a second, real
// transport in the viewer's role. Answers are made asynchronously, so those tests poll with
// WaitFor, while direct observer calls are checked at once. The last tests replace the network
// start-up with counters to follow its shared reference count.
TransportConfig Host(bool sendScreen = true) {
  TransportConfig c;
  c.sendScreen = sendScreen;
  return c;
}

// Polls every 5 ms on the calling thread. The deadline is looked at after done() has said no, so a
// condition that holds on the last try still counts. done() runs without a lock and must do its
// own locking where other threads write, as Inbox::Snapshot does.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A real offer, as a viewer that opens the control channel produces it.
std::string ViewerOffer() {
  // Made once per process and shared by later callers. The viewer behind it is stopped before the
  // string is returned, so a test that applies the offer has no live peer to connect to.
  static const std::string offer = [] {
    Inbox inbox;
    // Declared after inbox and so destroyed before it, because the signal sink holds a pointer to
    // inbox.
    LibWebRtcTransport viewer;
    TransportConfig config;
    config.createControlChannel = true;
    EXPECT_TRUE(viewer.Start(config, inbox.SignalSink()));
    std::string payload;
    WaitFor([&] {
      for (const auto& e : inbox.Snapshot())
        if (e.kind == Inbox::Entry::kSignal && e.a == "OFFER") payload = e.b;
      return !payload.empty();
    });
    viewer.Stop();
    return payload;
  }();
  return offer;
}

class StartedTransport : public ::testing::Test {
 protected:
  void Start(TransportConfig config = Host()) {
    // Set before Start, so the callback is in place by the time the transport runs.
    impl.SetMessageCallback(inbox.MessageSink());
    ASSERT_TRUE(impl.Start(config, inbox.SignalSink()));
  }
  // Stop has to happen here and not be left to the destructors: inbox is declared after impl and
  // goes first, while the callbacks inside impl still point to it.
  void TearDown() override { impl.Stop(); }
  // Reads a snapshot and takes nothing out, so repeated calls see the whole history and Emitted
  // can be polled.
  std::vector<std::pair<std::string, std::string>> Signals() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : inbox.Snapshot())
      if (e.kind == Inbox::Entry::kSignal) out.emplace_back(e.a, e.b);
    return out;
  }
  bool Emitted(const std::string& kind) {
    for (const auto& s : Signals())
      if (s.first == kind) return true;
    return false;
  }
  // Hands the channel in as the engine would. The returned reference keeps it alive, so a test can
  // inspect it after the transport has replaced or released it.
  engine::scoped_refptr<FakeChannel> Attach(DS state = DS::kOpen, const char* label = "corvel-control") {
    auto channel = engine::make_ref_counted<FakeChannel>(label, state);
    impl.OnDataChannel(channel);
    return channel;
  }

  LibWebRtcTransport::Impl impl;
  Inbox inbox;
};

// ------------------------------------------------------------------ Send

struct SendCase {
  std::string text;
  bool result;
  // Whether the text reaches the channel at once. A true result with false here is a geometry
  // message that was accepted but not written to the channel by Send.
  bool onChannel;
};

class SendRules : public StartedTransport, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendRules, RefusesOrQueuesOrSends) {
  Start();
  auto channel = Attach();
  const auto& c = GetParam();
  EXPECT_EQ(impl.Send(c.text), c.result) << c.text.substr(0, 80);
  EXPECT_EQ(channel->sent.size(), c.onChannel ? 1u : 0u) << c.text.substr(0, 80);
}

// JSON left open on purpose; each use adds the remaining members and the closing brace.
const std::string kGeometry = R"({"type":"FRAME_GEOMETRY",)";
// The cases stand on both sides of each limit: 4096 bytes pass and 4097 do not; rtp 4294967295,
// the largest 32-bit value, passes and 4294967296 does not. Geometry needs a revision above 0 and
// an rtp. The type is compared with its case, so "frame_geometry" goes out as ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Texts, SendRules,
    ::testing::Values(SendCase{"", false, false}, SendCase{std::string(4096, 'x'), true, true},
                      SendCase{std::string(4097, 'x'), false, false},
                      SendCase{R"({"type":"CAPTURE_STATUS","ok":true})", true, true},
                      SendCase{kGeometry + R"("revision":0,"rtp":5})", false, false},
                      SendCase{kGeometry + R"("rtp":5})", false, false},
                      SendCase{kGeometry + R"("revision":1})", false, false},
                      SendCase{kGeometry + R"("revision":1,"rtp":-1})", false, false},
                      SendCase{kGeometry + R"("revision":1,"rtp":4294967296})", false, false},
                      SendCase{kGeometry + R"("revision":1,"rtp":4294967295})", true, false},
                      SendCase{R"({"type":"frame_geometry","revision":1,"rtp":1})", true, true}));

TEST_F(StartedTransport, WithoutADesktopTrackGeometryGoesOutLikeAnyText) {
  Start(Host(false));
  auto channel = Attach();
  // The same revision 0 is refused when a desktop track exists. Without one the geometry rules do
  // not apply and the text goes straight to the channel.
  EXPECT_TRUE(impl.Send(kGeometry + R"("revision":0})"));
  EXPECT_EQ(channel->sent.size(), 1u);
  // The frame itself is complete, two rows of 8 bytes in 16, so the refusal comes from the absent
  // track.
  EXPECT_FALSE(impl.PushFrame(std::vector<std::uint8_t>(16).data(), 16, 2, 2, 8, 1000));
}

TEST_F(StartedTransport, TextsNeedAnOpenChannel) {
  Start();
  EXPECT_FALSE(impl.Send("{}"));  // the viewer has not opened its channel yet
  for (DS state : {DS::kConnecting, DS::kClosing, DS::kClosed}) {
    auto channel = Attach(state);
    EXPECT_FALSE(impl.Send("{}")) << state;
    EXPECT_TRUE(channel->sent.empty());
  }
  auto open = Attach(DS::kOpen);
  // An open state is not enough: a refusal by the channel itself must also come back as false from
  // Send.
  open->acceptSends = false;
  EXPECT_FALSE(impl.Send("{}"));
}

// ------------------------------------------------------------- PushFrame

struct PushCase {
  const char* what;
  std::uint32_t width, height, stride;
  std::size_t length;
  bool result;
};
class PushRules : public StartedTransport, public ::testing::WithParamInterface<PushCase> {};
TEST_P(PushRules, RefusesUnusableFrames) {
  Start();
  const auto& c = GetParam();
  std::vector<std::uint8_t> pixels(c.length + 1, 0x80);
  EXPECT_EQ(impl.PushFrame(pixels.data(), c.length, c.width, c.height, c.stride, testing::NtpNowUs()), c.result)
      << c.what;
}
// A row of 16 pixels takes 64 bytes, so stride 63 is too small, and 8 such rows take 512, so 511
// is too short. In the last case 0x40000000 pixels need 4294967296 bytes a row, which wraps to 0
// in 32 bits; a check done in that width would let the frame pass.
INSTANTIATE_TEST_SUITE_P(Frames, PushRules,
                         ::testing::Values(PushCase{"exact", 16, 8, 64, 8 * 64, true},
                                           PushCase{"odd size, padded rows", 15, 7, 64, 7 * 64, true},
                                           PushCase{"stride one short", 16, 8, 63, 8 * 64, false},
                                           PushCase{"width 0", 0, 8, 64, 8 * 64, false},
                                           PushCase{"height 0", 16, 0, 64, 64, false},
                                           PushCase{"span one short", 16, 8, 64, 8 * 64 - 1, false},
                                           PushCase{"width beyond int", 0x40000000u, 1, 0xFFFFFFFFu, 64, false}));

// Keeps every frame's buffer until told to let go, as a slow encoder does.
struct HoldingSink : engine::VideoSinkInterface<engine::VideoFrame> {
  void OnFrame(const engine::VideoFrame& frame) override { held.push_back(frame.video_frame_buffer()); }
  std::vector<engine::scoped_refptr<engine::I420Buffer>> held;
};

TEST_F(StartedTransport, DesktopFramesReuseOnlyBuffersNoOneHolds) {
  Start();
  HoldingSink sink;
  // Frames are expected in the sink as soon as PushFrame returns, which is why nothing below
  // waits.
  impl.trackSource->broadcaster().AddOrUpdateSink(&sink, {});
  // 15 pixels wide: each Y row has one byte of padding that the conversion
  // never writes, so a mark there survives only in a reused buffer.
  constexpr std::uint32_t kWidth = 15, kHeight = 8, kStride = 64;
  auto push = [&](std::uint8_t grey, std::uint32_t width) {
    std::vector<std::uint8_t> pixels(kHeight * kStride, grey);
    ASSERT_TRUE(impl.PushFrame(pixels.data(), pixels.size(), width, kHeight, kStride, testing::NtpNowUs()));
  };
  // Two clearly different greys, so that writing into a buffer still held would change its luma
  // visibly.
  push(0x10, kWidth);
  push(0xF0, kWidth);
  ASSERT_EQ(sink.held.size(), 2u);
  EXPECT_NE(sink.held[0], sink.held[1]);
  // Read back and not computed, so the test does not depend on the exact values of the colour
  // conversion.
  const std::uint8_t firstY = sink.held[0]->DataY()[0], secondY = sink.held[1]->DataY()[0];
  EXPECT_NE(firstY, secondY);
  // With 15 pixels in a row of 16 bytes, index 15 is the padding byte of the first row. Another
  // stride would put the mark somewhere else.
  ASSERT_EQ(sink.held[0]->StrideY(), 16);
  sink.held[0]->MutableDataY()[15] = 0xAB;
  // Drops the last reference the sink has to the first buffer. The second one moves to index 0, so
  // after the next push held[0] is the old second frame and held[1] the new one.
  sink.held.erase(sink.held.begin());  // the first frame is encoded

  push(0x10, kWidth);
  ASSERT_EQ(sink.held.size(), 2u);
  EXPECT_EQ(sink.held[1]->DataY()[15], 0xAB) << "the released buffer was not reused";
  EXPECT_EQ(sink.held[1]->DataY()[0], firstY);
  EXPECT_EQ(sink.held[0]->DataY()[0], secondY) << "a held buffer was written";

  // Every kept buffer held: frames still go out, in buffers of their own.
  for (int i = 0; i < 6; ++i) push(0x40, kWidth);
  // Two frames held before plus six pushed now. The pairwise comparison below then proves that no
  // two of them share a buffer.
  EXPECT_EQ(sink.held.size(), 8u);
  for (std::size_t i = 0; i < sink.held.size(); ++i)
    for (std::size_t j = i + 1; j < sink.held.size(); ++j) EXPECT_NE(sink.held[i], sink.held[j]);

  // Another desktop size: the old buffers are not handed out again.
  sink.held.clear();
  // All earlier buffers are free at this point, so only the changed width keeps them from being
  // used.
  push(0x10, 14);
  ASSERT_EQ(sink.held.size(), 1u);
  EXPECT_EQ(sink.held[0]->width(), 14);
  // The sink is a local and dies before TearDown stops the transport, so the broadcaster must
  // forget it first.
  impl.trackSource->broadcaster().RemoveSink(&sink);
}

TEST(PushFrame, NeedsARunningTrack) {
  LibWebRtcTransport::Impl impl;
  std::vector<std::uint8_t> pixels(64 * 8, 0);
  // The same valid frame is pushed before, during and after the run, so the differing results come
  // from the transport's state alone.
  EXPECT_FALSE(impl.PushFrame(pixels.data(), pixels.size(), 16, 8, 64, 1000));  // never started
  Inbox inbox;
  ASSERT_TRUE(impl.Start(Host(), inbox.SignalSink()));
  EXPECT_TRUE(impl.PushFrame(pixels.data(), pixels.size(), 16, 8, 64, 1000));
  impl.Stop();
  EXPECT_FALSE(impl.PushFrame(pixels.data(), pixels.size(), 16, 8, 64, 1000));
  EXPECT_FALSE(impl.Send("{}"));
  EXPECT_FALSE(impl.ApplyRemoteSignal("ICE_COMPLETE", "{}"));
}

// --------------------------------------------------------------- signals

TEST_F(StartedTransport, RefusesSignalsItCannotUse) {
  Start();
  // Each entry breaks a rule of its own: an unknown kind, a kind in lower case, no type, no sdp, a
  // type in the wrong case, and two texts that do not parse as SDP.
  const std::pair<const char*, std::string> refused[] = {
      {"BYE", "{}"},
      {"offer", R"({"type":"offer","sdp":"v=0"})"},
      {"OFFER", R"({"sdp":"v=0\r\n"})"},
      {"OFFER", R"({"type":"offer"})"},
      {"OFFER", R"({"type":"Offer","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})"},
      {"OFFER", R"({"type":"offer","sdp":"hello"})"},
      {"OFFER", R"({"type":"offer","sdp":"v=0\r\nthis is no sdp\r\n"})"},
  };
  for (const auto& [kind, payload] : refused) EXPECT_FALSE(impl.ApplyRemoteSignal(kind, payload)) << payload;
  EXPECT_TRUE(impl.ApplyRemoteSignal("ICE_COMPLETE", "{}"));
  // Signals refused on arrival leave the session as it was. Only a failure after a signal was
  // accepted moves it to FAILED, as the tests below show.
  EXPECT_EQ(impl.State(), TransportState::CONNECTING);
}

// The media-section id of the offer's first m-line.
std::string FirstMid(const std::string& offer) {
  // The offer is still JSON text, so a line ends in the four characters \r\n spelled out, not in
  // control characters. The 6 skips "a=mid:", which must be present: "a=mid:0" gives "0".
  const auto at = offer.find("a=mid:") + 6;
  return offer.substr(at, offer.find("\\r\\n", at) - at);
}

TEST_F(StartedTransport, CandidatesBeforeTheOfferWaitAndAreAddedBeforeTheAnswer) {
  Start();
  const std::string mid = FirstMid(ViewerOffer());
  const std::string candidate = R"({"sdpMid":")" + mid +
                                R"(","sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host"})";
  EXPECT_TRUE(impl.ApplyRemoteSignal("ICE", candidate));
  // An empty candidate marks the end of candidates. It is queued like the others, hence two
  // entries.
  EXPECT_TRUE(impl.ApplyRemoteSignal("ICE", R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":""})"));
  EXPECT_EQ(impl.pendingCandidates.size(), 2u);
  // True means only that the offer was taken; the answer is made later on another thread, so the
  // test has to wait for it.
  ASSERT_TRUE(impl.ApplyRemoteSignal("OFFER", ViewerOffer()));
  ASSERT_TRUE(WaitFor([&] { return Emitted("ANSWER"); }));
  EXPECT_TRUE(impl.pendingCandidates.empty());
  EXPECT_NE(impl.State(), TransportState::FAILED);
  // The answer must be the first signal of all, ahead of any candidate of our own.
  const auto answer = Signals().front();
  EXPECT_EQ(answer.first, "ANSWER");
  // rfind from position 0 tests for a prefix. The SDP line ends are escaped inside the JSON, so
  // the payload holds no raw newline and stays on one line.
  EXPECT_EQ(answer.second.rfind(R"({"type":"answer","sdp":"v=0\r\n)", 0), 0u) << answer.second.substr(0, 40);
  EXPECT_EQ(answer.second.find('\n'), std::string::npos);
  EXPECT_NE(answer.second.find("VP8/90000"), std::string::npos);
  EXPECT_EQ(answer.second.find("VP9"), std::string::npos);

  // Now directly: known and unknown m-lines, an end-of-candidates marker.
  EXPECT_TRUE(impl.ApplyRemoteSignal("ICE", candidate));
  // An empty sdpMid lets the index choose the m-line. Index 1 exists in this offer, while index 5
  // below does not.
  EXPECT_TRUE(impl.ApplyRemoteSignal("ICE", R"({"sdpMid":"","sdpMLineIndex":1,"candidate":")"
                                            R"(candidate:2 1 UDP 2015363327 127.0.0.1 10 typ host"})"));
  EXPECT_TRUE(impl.ApplyRemoteSignal("ICE", R"({"candidate":"","sdpMid":"0","sdpMLineIndex":0})"));
  // Each payload has one flaw: an mid or index the offer lacks, a missing or mistyped member, an
  // unknown transport, text that is no candidate, or a port out of range. Port 4294967296 would
  // turn into 0 if it were cut to 32 bits, so it is tested apart from 65536.
  const char* refused[] = {
      R"({"sdpMid":"9","sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
      R"({"sdpMid":"","sdpMLineIndex":5,"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
      R"({"sdpMid":"","sdpMLineIndex":-1,"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
      R"({"sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
      R"({"sdpMid":"","sdpMLineIndex":"0","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
      R"({"sdpMid":"0","sdpMLineIndex":0})",
      R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 SCTP 1 127.0.0.1 9 typ host"})",
      R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"not a candidate"})",
      R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 1 127.0.0.1 65536 typ host"})",
      R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 1 127.0.0.1 4294967296 typ host"})",
  };
  for (const char* payload : refused) EXPECT_FALSE(impl.ApplyRemoteSignal("ICE", payload)) << payload;
  // A bad candidate that arrives after the description costs only itself. One that was queued ends
  // the session, as the next test shows.
  EXPECT_NE(impl.State(), TransportState::FAILED);
}

TEST_F(StartedTransport, AQueuedCandidateThatIsRefusedFailsTheSessionWithoutAnAnswer) {
  Start();
  // Accepted although neither the mid nor the text is usable: before an offer there is nothing to
  // check it against, so the refusal comes when the queue is worked off.
  EXPECT_TRUE(impl.ApplyRemoteSignal("ICE", R"({"sdpMid":"7","sdpMLineIndex":0,"candidate":"candidate:x"})"));
  EXPECT_TRUE(impl.ApplyRemoteSignal(
      "ICE", R"({"sdpMid":"","sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})"));
  ASSERT_TRUE(impl.ApplyRemoteSignal("OFFER", ViewerOffer()));
  // One bad entry is enough, even with a usable candidate queued behind it. The queue must still
  // end up empty and no answer may go out.
  ASSERT_TRUE(WaitFor([&] { return impl.State() == TransportState::FAILED; }));
  EXPECT_TRUE(impl.pendingCandidates.empty());
  EXPECT_FALSE(Emitted("ANSWER"));
}

TEST_F(StartedTransport, AnOfferSignalSayingAnswerIsAppliedAsAnAnswer) {
  Start();
  std::string payload = ViewerOffer();
  // Replaces the type value, 7 characters with its quotes. The kind stays OFFER, so the test shows
  // that the type in the payload decides how the description is applied.
  payload.replace(payload.find("\"offer\""), 7, "\"answer\"");
  ASSERT_TRUE(impl.ApplyRemoteSignal("OFFER", payload));
  // No offer of ours to answer: refused by the connection, no answer made.
  ASSERT_TRUE(WaitFor([&] { return impl.State() == TransportState::FAILED; }));
  EXPECT_FALSE(Emitted("ANSWER"));
}

TEST_F(StartedTransport, GatheringCompleteGivesOneIceComplete) {
  Start();
  impl.OnIceGatheringChange(PCI::kIceGatheringGathering);
  impl.OnIceGatheringChange(PCI::kIceGatheringComplete);
  // Compares the whole list: the step to gathering emits nothing, and neither did Start.
  EXPECT_EQ(Signals(), (std::vector<std::pair<std::string, std::string>>{{"ICE_COMPLETE", "{}"}}));
}

TEST_F(StartedTransport, ASignalGoesToTheCallbackInstalledWhenItIsEmitted) {
  Start();
  Inbox second;
  impl.EmitSignal("ICE", "1");
  {
    // Other threads may emit signals meanwhile, so the callback must be exchanged under the mutex
    // that guards it.
    std::lock_guard<std::mutex> lock(impl.callbackMutex);
    impl.signalCallback = second.SignalSink();
  }
  impl.EmitSignal("ICE", "2");
  EXPECT_EQ(Signals().size(), 1u);
  EXPECT_EQ(second.Snapshot().size(), 1u);
}

// ------------------------------------------------------------- observers

TEST_F(StartedTransport, OnlyTheExactControlLabelIsTaken) {
  Start();
  // A longer, a differently cased, a shortened and an empty label, to rule out comparing by prefix
  // or without case.
  for (const char* label : {"corvel-control!", "Corvel-control", "corvel-contro", ""}) {
    auto other = Attach(DS::kOpen, label);
    EXPECT_EQ(other->observer, nullptr) << label;
    EXPECT_FALSE(impl.Send("{}")) << label;
  }
  auto first = Attach();
  EXPECT_EQ(first->observer, &impl);
  auto second = Attach();
  EXPECT_EQ(second->observer, &impl);
  // The newest channel wins. The old one is unregistered exactly once so that it can no longer
  // report to the transport, but it is not closed, and texts go only to the new one.
  EXPECT_EQ(first->observer, nullptr);
  EXPECT_EQ(first->unregistered, 1);
  EXPECT_FALSE(first->closed);
  EXPECT_TRUE(impl.Send("{}"));
  EXPECT_TRUE(first->sent.empty());
  EXPECT_EQ(second->sent.size(), 1u);
}

TEST_F(StartedTransport, TheHostsChannelCarriesGeometryOnceTaken) {
  Start();
  auto channel = Attach();
  std::vector<std::uint8_t> pixels(64 * 8, 0);
  // The transformer now holds the channel: the transport hands it over.
  EXPECT_TRUE(impl.geometryTransformer);
  // Unlike being replaced by a second channel, Stop both unregisters the channel and closes it.
  impl.Stop();
  EXPECT_EQ(channel->observer, nullptr);
  EXPECT_TRUE(channel->closed);
}

TEST_F(StartedTransport, MessagesReachTheCallbackOnlyAsTextAndOnlyWhileRunning) {
  Start();
  // The true flag marks binary data, which is dropped; the next message is text and is the only
  // one recorded.
  impl.OnMessage(engine::DataBuffer("\x01\x02", true));
  // The explicit length of 7 covers the two bytes that are not valid UTF-8 and " text". They must
  // arrive unchanged, neither repaired nor rejected.
  impl.OnMessage(engine::DataBuffer(std::string("\xff\xfe text", 7), false));
  ASSERT_EQ(inbox.Snapshot().size(), 1u);
  EXPECT_EQ(inbox.Snapshot()[0].a, std::string("\xff\xfe text", 7));
  impl.Stop();
  // Observer calls may still come in after Stop. They must neither reach the callback nor bring
  // the state back from DISCONNECTED.
  impl.OnMessage(engine::DataBuffer("late", false));
  impl.OnConnectionChange(PCI::PeerConnectionState::kConnected);
  EXPECT_EQ(inbox.Snapshot().size(), 1u);
  EXPECT_EQ(impl.State(), TransportState::DISCONNECTED);
}

TEST(Observers, NothingIsDeliveredBeforeStart) {
  LibWebRtcTransport::Impl impl;
  Inbox inbox;
  impl.SetMessageCallback(inbox.MessageSink());
  impl.OnMessage(engine::DataBuffer("early", false));
  impl.OnConnectionChange(PCI::PeerConnectionState::kConnected);
  EXPECT_TRUE(inbox.Snapshot().empty());
  EXPECT_EQ(impl.State(), TransportState::DISCONNECTED);
}

TEST_F(StartedTransport, SelectedPairGivesConnectionTypeAndProtocol) {
  Start();
  // A pair counts as TURN when either end is a relay. The protocol comes from the local end only:
  // from the third string if that end is a relay, otherwise from the second. So local
  // relay/udp/tls gives TLS and not UDP, while local host/tcp with a remote relay gives TURN over
  // TCP. "UDP" in capitals is not recognised and gives UNKNOWN.
  struct Case {
    engine::Candidate local, remote;
    TransportConnectionType type;
    TransportProtocolType protocol;
  } cases[] = {
      {{"host", "udp", ""}, {"srflx", "udp", ""}, TransportConnectionType::DIRECT, TransportProtocolType::UDP},
      {{"relay", "udp", "tls"}, {"host", "udp", ""}, TransportConnectionType::TURN, TransportProtocolType::TLS},
      {{"host", "tcp", ""}, {"relay", "udp", ""}, TransportConnectionType::TURN, TransportProtocolType::TCP},
      {{"prflx", "UDP", ""}, {"host", "udp", ""}, TransportConnectionType::DIRECT, TransportProtocolType::UNKNOWN},
      {{"relay", "udp", "tcp"}, {"relay", "udp", ""}, TransportConnectionType::TURN, TransportProtocolType::TCP},
      // Relayed, but how it reaches its server is not known: not its leg to the relay.
      {{"relay", "udp", ""}, {"host", "udp", ""}, TransportConnectionType::TURN, TransportProtocolType::UNKNOWN},
  };
  for (const auto& c : cases) {
    impl.OnIceSelectedCandidatePairChanged({{c.local, c.remote}});
    EXPECT_EQ(impl.ConnectionType(), c.type) << c.local.type << "/" << c.remote.type;
    EXPECT_EQ(impl.TransportProtocol(), c.protocol) << c.local.protocol;
  }
  // Stop must clear both values, or the getters would go on describing a connection that is gone.
  impl.Stop();
  EXPECT_EQ(impl.ConnectionType(), TransportConnectionType::UNKNOWN);
  EXPECT_EQ(impl.TransportProtocol(), TransportProtocolType::UNKNOWN);
}

// The offer or answer is created on the signalling thread and may arrive
// while Stop releases the connection: it must not reach the connection then.
TEST_F(StartedTransport, ADescriptionCreatedWhileStopReleasesTheConnectionIsDropped) {
  Start();
  for (bool succeeds : {true, false}) {
    auto fake = engine::make_ref_counted<FakeConnection>();
    // Held here so that putting the fake in its place does not release the real connection, which
    // the test closes itself further down.
    auto real = impl.peerConnection;
    impl.peerConnection = fake;
    // The fake only stores the observer, so the answer stays outstanding until the test delivers
    // it.
    impl.CreateAnswer();
    ASSERT_EQ(fake->created.size(), 1u);
    // Runs inside Close, in the middle of Stop. Another thread delivers the result and is joined,
    // so Stop cannot go on until the observer has returned; if Stop held a lock here that the
    // observer also wants, the test would hang.
    fake->onClose = [&] {
      std::thread([&] {
        if (succeeds)
          fake->created[0]->OnSuccess(engine::MakeSessionDescription(engine::SdpType::kAnswer, "v=0\r\n").release());
        else
          fake->created[0]->OnFailure(engine::RTCError::Error("late"));
      }).join();
    };
    impl.Stop();
    EXPECT_EQ(fake->localDescriptions, 0);
    EXPECT_FALSE(Emitted("ANSWER"));
    // Stop saw only the fake, so the real connection has to be closed by hand.
    real->Close();
    real = nullptr;
    // The second round needs a running transport again; after the last one TearDown finds it
    // already stopped.
    if (succeeds) Start();
  }
}

// Answers of a closed connection, recorded; ready when each has answered.
class Answers : public engine::CreateSessionDescriptionObserver, public engine::SetSessionDescriptionObserver {
 public:
  void OnSuccess(engine::SessionDescriptionInterface* desc) override {
    // Ownership of the description passes to the observer, so it must be freed even though only
    // the success is recorded.
    delete desc;
    Add(true);
  }
  void OnSuccess() override { Add(true); }
  void OnFailure(engine::RTCError) override { Add(false); }
  // The object lives on the test's stack, so counting is switched off and Release never reports
  // the last reference. In return the test has to keep it alive until every operation has
  // answered.
  void AddRef() const override {}
  engine::RefCountReleaseStatus Release() const override { return engine::RefCountReleaseStatus::kOtherRefsRemained; }
  // The predicate is checked before sleeping, so answers that came in before the call are counted
  // too.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return results_.size() >= count; });
  }
  std::vector<bool> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  void Add(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(ok);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> results_;
};

struct QuietObserver : engine::PeerConnectionObserver {
  void OnDataChannel(engine::scoped_refptr<engine::DataChannelInterface>) override {}
  void OnIceGatheringChange(PCI::IceGatheringState) override {}
  void OnIceCandidate(const engine::IceCandidateInterface*) override {}
};

// At namespace scope because the GLib log handler is a lambda without captures, and atomic because
// messages can come from any thread.
std::atomic<int> glibCriticals{0};

TEST(ClosedConnection, AnswersEveryDescriptionOperationWithAFailureAndTouchesNothing) {
  ASSERT_TRUE(engine::InitializeEngine());
  // Fetched before the log handler is installed, so messages from the viewer that makes the offer
  // are not counted.
  const auto sdp = JsonFindString(ViewerOffer(), "sdp");
  ASSERT_TRUE(sdp);
  auto previous = g_log_set_default_handler(
      [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
          ++glibCriticals;
          ADD_FAILURE() << message;
        }
      },
      nullptr);
  auto thread = engine::Thread::CreateWithSocketServer();
  ASSERT_TRUE(thread->Start());
  engine::PeerConnectionFactoryDependencies deps;
  deps.signaling_thread = thread.get();
  deps.env = std::make_unique<engine::Environment>(engine::CreateEnvironment());
  deps.video_encoder_factory = std::make_unique<HostVideoEncoderFactory>();
  deps.video_decoder_factory = std::make_unique<HostVideoDecoderFactory>();
  engine::EnableMedia(deps);
  auto factory = engine::CreateModularPeerConnectionFactory(std::move(deps));
  ASSERT_TRUE(factory);
  QuietObserver observer;
  auto created = factory->CreatePeerConnectionOrError({}, engine::PeerConnectionDependencies(&observer));
  ASSERT_TRUE(created.ok());
  auto pc = created.MoveValue();
  auto source = ScreenTrackSource::Create();
  ASSERT_TRUE(pc->AddTrack(factory->CreateVideoTrack(source, "corvel-desktop"), {"corvel-screen"}).ok());
  // Everything below acts on a closed connection that was set up completely, track included.
  pc->Close();

  Answers answers;
  pc->CreateOffer(&answers, {});
  pc->CreateAnswer(&answers, {});
  pc->SetRemoteDescription(&answers, engine::MakeSessionDescription(engine::SdpType::kOffer, *sdp).release());
  pc->SetLocalDescription(&answers, engine::MakeSessionDescription(engine::SdpType::kAnswer, *sdp).release());
  // Well formed, the same candidate line that a running transport accepts, so the refusal is due
  // to the closed connection and not to parsing. It comes back directly, while the four operations
  // above answer through the observer.
  auto candidate = engine::MakeIceCandidate("0", 0, "candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host");
  EXPECT_FALSE(pc->AddIceCandidate(candidate.get()));
  // Waits for all four before comparing, since a missing answer is as wrong as a successful one.
  ASSERT_TRUE(answers.WaitFor(4)) << answers.results().size() << " of 4 operations answered";
  EXPECT_EQ(answers.results(), std::vector<bool>(4, false));
  // The signalling thread is stopped before the connection and the factory are released, so no
  // task of theirs runs on it during the release.
  thread->Stop();
  pc = nullptr;
  factory = nullptr;
  // Restored only after the release, so that warnings from tearing the objects down count as well.
  g_log_set_default_handler(previous, nullptr);
  EXPECT_EQ(glibCriticals, 0);
}

TEST_F(StartedTransport, TheGettersCanBeReadWhileStopRuns) {
  Start();
  // Gives Stop a known protocol to reset; otherwise the final UNKNOWN would prove nothing.
  impl.OnIceSelectedCandidatePairChanged({{{"host", "udp", ""}, {"host", "udp", ""}}});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      const auto p = static_cast<int>(impl.TransportProtocol());
      const auto s = static_cast<int>(impl.State());
      // The reader may see the value from before or after the reset, so it checks only that each
      // one lies within the range 0 to 3.
      if (p < 0 || p > 3 || s < 0 || s > 3) ++bad;
    }
  });
  impl.Stop();
  // Set after Stop has returned, so a reader that has started keeps reading through the whole of
  // it.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(impl.TransportProtocol(), TransportProtocolType::UNKNOWN);
}

struct RemoteFrameCase {
  int width, height;
  bool delivered;
};
class RemoteFrames : public StartedTransport, public ::testing::WithParamInterface<RemoteFrameCase> {};
TEST_P(RemoteFrames, ReachTheFrameCallbackWithinTheSizeLimits) {
  Start(Host(false));
  impl.SetFrameCallback(inbox.FrameSink());
  auto buffer = engine::I420Buffer::Create(GetParam().width, GetParam().height);
  // Given to the observer method directly, so the callback has run by the time OnFrame returns and
  // no wait is needed.
  impl.OnFrame(engine::VideoFrame::Builder().set_video_frame_buffer(buffer).set_rtp_timestamp(99).build());
  const auto got = inbox.Snapshot();
  ASSERT_EQ(got.size(), GetParam().delivered ? 1u : 0u) << GetParam().width << "x" << GetParam().height;
  if (!got.empty()) {
    EXPECT_EQ(got[0].rtp, 99u);
    EXPECT_EQ(got[0].width, GetParam().width);
  }
}
// 4096 by 4096 passes and one more column does not. The limit is not on area alone: 16384 by 2 is
// just 32768 pixels and is still refused. At the lower end 2 by 2 passes, while a width of 1 does
// not.
INSTANTIATE_TEST_SUITE_P(Sizes, RemoteFrames,
                         ::testing::Values(RemoteFrameCase{4096, 4096, true}, RemoteFrameCase{2, 2, true},
                                           RemoteFrameCase{4097, 4096, false}, RemoteFrameCase{16384, 2, false},
                                           RemoteFrameCase{1, 100, false}));

// ------------------------------------------------------ network start-up

struct StartupCounts {
  // Static because the operations are lambdas without captures. The values therefore outlive a
  // test, and SetUp has to clear them.
  static inline int socketsUp = 0, socketsDown = 0, sslUp = 0, sslDown = 0;
  static inline bool sslFails = false;
  static NetworkStartupOperations Ops() {
    // The comma operator counts the call first and then yields the result, so a failing SSL start
    // is counted as an attempt too.
    return {[] { return ++socketsUp, true; }, [] { ++socketsDown; }, [] { return ++sslUp, !sslFails; },
            [] { ++sslDown; }};
  }
};

class NetworkStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartupCounts::socketsUp = StartupCounts::socketsDown = StartupCounts::sslUp = StartupCounts::sslDown = 0;
    StartupCounts::sslFails = false;
    // The operations are shared by the whole process, so the previous ones are kept and put back
    // in TearDown for the tests that follow.
    previous = NetworkStartup::SetOperationsForTesting(StartupCounts::Ops());
    // The fakes stand in for the engine's start-up, which the transport needs.
    ASSERT_TRUE(engine::InitializeEngine());
  }
  void TearDown() override { NetworkStartup::SetOperationsForTesting(previous); }
  NetworkStartupOperations previous{};
};

TEST_F(NetworkStartupTest, TheFirstStartStartsAndTheLastStopCleansUp) {
  LibWebRtcTransport a, b;
  // A Stop without a Start must not lower the count, or the later starts and stops would no longer
  // balance.
  a.Stop();  // never started: nothing to release
  EXPECT_EQ(NetworkStartup::Count(), 0);
  EXPECT_EQ(a.State(), TransportState::DISCONNECTED);
  ASSERT_TRUE(a.Start(Host(), {}));
  ASSERT_TRUE(b.Start(Host(), {}));
  // Two transports run on one start-up. The first Stop leaves it up for the other; the second
  // brings the count to 0 and cleans up once.
  EXPECT_EQ(StartupCounts::socketsUp, 1);
  EXPECT_EQ(StartupCounts::sslUp, 1);
  a.Stop();
  EXPECT_EQ(StartupCounts::sslDown, 0);
  b.Stop();
  EXPECT_EQ(StartupCounts::sslDown, 1);
  EXPECT_EQ(StartupCounts::socketsDown, 1);
  EXPECT_EQ(NetworkStartup::Count(), 0);
}

TEST_F(NetworkStartupTest, AFailedSslStartUndoesTheSocketsAndFails) {
  StartupCounts::sslFails = true;
  LibWebRtcTransport a;
  EXPECT_FALSE(a.Start(Host(), {}));
  EXPECT_EQ(a.State(), TransportState::FAILED);
  // The sockets came up before SSL failed, so they are taken down within Start and the count is
  // back at 0. The later Stop has nothing to release and only moves FAILED to DISCONNECTED.
  EXPECT_EQ(StartupCounts::socketsDown, 1);
  EXPECT_EQ(NetworkStartup::Count(), 0);
  a.Stop();
  EXPECT_EQ(a.State(), TransportState::DISCONNECTED);
}

TEST_F(NetworkStartupTest, AStartFailingLaterKeepsItsReferenceUntilStop) {
  LibWebRtcTransport a;
  TransportConfig config = Host();
  // The URL is refused after the network start-up has succeeded, so this failure keeps its
  // reference. The count stays at 1 until Stop, which callers must therefore call after a failed
  // Start as well.
  config.iceServers.push_back({{"http://not-an-ice-server"}, "", ""});
  EXPECT_FALSE(a.Start(config, {}));
  EXPECT_EQ(a.State(), TransportState::FAILED);
  EXPECT_EQ(NetworkStartup::Count(), 1);
  a.Stop();
  EXPECT_EQ(NetworkStartup::Count(), 0);
}

TEST_F(NetworkStartupTest, IceServersOfTheJoinAreAccepted) {
  LibWebRtcTransport a;
  TransportConfig config = Host();
  // One entry may carry several URLs. The user name and password in the next entry contain @, :
  // and /, which have a meaning inside URLs and must not upset the start.
  config.iceServers.push_back({{"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"}, "", ""});
  config.iceServers.push_back({{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}, "u@x", "p:w/d"});
  EXPECT_TRUE(a.Start(config, {}));
  a.Stop();
}

}  // namespace
}  // namespace corvel::remote
