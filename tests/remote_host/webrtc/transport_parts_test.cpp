// The transport's pieces that need no connection: codec factories, the frame
// geometry transformer, payload texts, the index scan and the state maps.
#include <gtest/gtest.h>

#include "engine/selected_pair.h"
#include "engine_fakes.h"
#include "frame_geometry_transformer.h"
#include "screen_track_source.h"
#include "transport_impl.h"
#include "video_codec_factories.h"

namespace corvel::remote {
namespace {

using engine::ScalabilityMode;
using engine::SdpVideoFormat;
using testing::FakeChannel;
using testing::FakeFrame;
using testing::RecordingCallback;

// ---------------------------------------------------------------- codecs

TEST(HostVideoEncoderFactory, OffersVp8WithItsThreeTemporalModesAndTheDecoderWithoutModes) {
  HostVideoEncoderFactory encoders;
  const auto formats = encoders.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].name, "VP8");
  EXPECT_TRUE(formats[0].parameters.empty());
  EXPECT_EQ(formats[0].scalability_modes,
            (std::vector<ScalabilityMode>{ScalabilityMode::kL1T1, ScalabilityMode::kL1T2, ScalabilityMode::kL1T3}));
  EXPECT_EQ(encoders.GetImplementations().size(), 1u);
  HostVideoDecoderFactory decoders;
  ASSERT_EQ(decoders.GetSupportedFormats().size(), 1u);
  EXPECT_EQ(decoders.GetSupportedFormats()[0].name, "VP8");
  EXPECT_TRUE(decoders.GetSupportedFormats()[0].scalability_modes.empty());
}

struct QueryCase {
  const char* name;
  SdpVideoFormat::Parameters parameters;
  std::optional<std::string> mode;
  bool supported;
};

class EncoderQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(EncoderQuery, AnswersExactlyAndNeverPowerEfficient) {
  HostVideoEncoderFactory encoders;
  const auto& c = GetParam();
  const auto answer = encoders.QueryCodecSupport(SdpVideoFormat(c.name, c.parameters), c.mode);
  EXPECT_EQ(answer.is_supported, c.supported);
  EXPECT_FALSE(answer.is_power_efficient);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EncoderQuery,
    ::testing::Values(QueryCase{"VP8", {}, std::nullopt, true}, QueryCase{"VP8", {}, "L1T1", true},
                      QueryCase{"VP8", {}, "L1T3", true}, QueryCase{"VP8", {}, "L2T1", false},
                      QueryCase{"VP8", {}, "S2T1", false}, QueryCase{"VP8", {}, "foo", false},
                      QueryCase{"vp8", {}, std::nullopt, false}, QueryCase{"H264", {}, std::nullopt, false},
                      QueryCase{"VP8", {{"x-extra", "1"}}, std::nullopt, false}));

TEST(HostVideoCodecFactories, EncoderMatchesFuzzilyDecoderOnlyExactly) {
  HostVideoEncoderFactory encoders;
  HostVideoDecoderFactory decoders;
  const auto env = engine::CreateEnvironment();
  EXPECT_NE(encoders.Create(env, SdpVideoFormat("VP8")), nullptr);
  EXPECT_NE(encoders.Create(env, SdpVideoFormat("vp8")), nullptr);
  EXPECT_NE(encoders.Create(env, SdpVideoFormat("VP8", {{"x-extra", "1"}})), nullptr);
  EXPECT_EQ(encoders.Create(env, SdpVideoFormat("H264")), nullptr);
  EXPECT_NE(decoders.Create(env, SdpVideoFormat("VP8")), nullptr);
  EXPECT_EQ(decoders.Create(env, SdpVideoFormat("VP8", {{"x-extra", "1"}})), nullptr);
  EXPECT_EQ(decoders.Create(env, SdpVideoFormat("vp8")), nullptr);
  EXPECT_TRUE(decoders.QueryCodecSupport(SdpVideoFormat("VP8"), false).is_supported);
  EXPECT_FALSE(decoders.QueryCodecSupport(SdpVideoFormat("VP8"), true).is_supported);
  EXPECT_FALSE(decoders.QueryCodecSupport(SdpVideoFormat("AV1"), false).is_supported);
}

TEST(ScreenTrackSource, IsALocalSourceThatDropsFramesWithoutSinks) {
  auto source = ScreenTrackSource::Create();
  EXPECT_FALSE(source->remote());
  EXPECT_FALSE(source->is_screencast());
  EXPECT_EQ(source->state(), engine::MediaSourceState::kInitializing);
  EXPECT_FALSE(source->needs_denoising().has_value());
  EXPECT_FALSE(source->SupportsEncodedOutput());
  struct Sink : engine::VideoSinkInterface<engine::VideoFrame> {
    void OnFrame(const engine::VideoFrame&) override { ++frames; }
    int frames = 0;
  } sink;
  auto frame = engine::VideoFrame::Builder().set_video_frame_buffer(engine::I420Buffer::Create(2, 2)).build();
  source->broadcaster().OnFrame(frame);  // no sink: dropped
  source->RemoveSink(&sink);             // never added: harmless
  source->AddOrUpdateSink(&sink, {});
  source->broadcaster().OnFrame(frame);
  source->RemoveSink(&sink);
  source->broadcaster().OnFrame(frame);
  EXPECT_EQ(sink.frames, 1);
}

// ------------------------------------------------------------ transformer

class Transformer : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSsrc = 1234;
  void SetUp() override {
    transformer = FrameGeometryTransformer::Create();
    callback = engine::make_ref_counted<RecordingCallback>();
    channel = engine::make_ref_counted<FakeChannel>("corvel-control");
    transformer->RegisterTransformedFrameSinkCallback(callback, kSsrc);
    transformer->SetDataChannel(channel);
  }
  // A frame captured at ms milliseconds, sent with RTP timestamp rtp.
  void Pass(int id, std::int64_t ms, std::optional<std::uint32_t> rtp = 777, std::uint32_t ssrc = kSsrc) {
    transformer->Transform(std::make_unique<FakeFrame>(ssrc, ms * 1000, rtp, id));
  }
  engine::scoped_refptr<FrameGeometryTransformer> transformer;
  engine::scoped_refptr<RecordingCallback> callback;
  engine::scoped_refptr<FakeChannel> channel;
};

TEST_F(Transformer, SendsTheGeometryWithTheFramesRtpBeforePassingIt) {
  transformer->QueueGeometry(90 * 1000, 7);
  Pass(1, 1000, 4294967295u);
  EXPECT_EQ(channel->sent, (std::vector<std::string>{"{\"type\":\"FRAME_GEOMETRY\",\"revision\":7,\"rtp\":4294967295}"}));
  EXPECT_EQ(callback->passed, (std::vector<int>{1}));
}

TEST_F(Transformer, KeysOnTheCaptureMillisecondRoundedHalfUp) {
  transformer->QueueGeometry(90 * 2, 4);
  transformer->Transform(std::make_unique<FakeFrame>(kSsrc, 1499, 10, 1));  // 1 ms: no entry
  transformer->Transform(std::make_unique<FakeFrame>(kSsrc, 1500, 11, 2));  // 2 ms
  EXPECT_EQ(channel->sent, (std::vector<std::string>{"{\"type\":\"FRAME_GEOMETRY\",\"revision\":4,\"rtp\":11}"}));
  EXPECT_EQ(callback->passed, (std::vector<int>{1, 2}));
  EXPECT_EQ(FrameGeometryTransformer::CaptureKey(3976214400000000LL), 2620897280u);
}

TEST_F(Transformer, TheOlderOfTwoEntriesWithOneKeyWinsAndEntriesStayQueued) {
  transformer->QueueGeometry(900, 2);
  transformer->QueueGeometry(900, 3);
  Pass(1, 10);
  Pass(2, 10);
  EXPECT_EQ(channel->sent.size(), 2u);
  EXPECT_EQ(channel->sent[0], channel->sent[1]);
  EXPECT_NE(channel->sent[0].find("\"revision\":2,"), std::string::npos);
}

TEST_F(Transformer, KeepsTheNewest128Entries) {
  for (int i = 0; i < 129; ++i) transformer->QueueGeometry(90 * (i + 1), i + 1);
  Pass(1, 1);  // the first entry is gone: passes without a message
  EXPECT_TRUE(channel->sent.empty());
  Pass(2, 2);
  Pass(3, 129);
  EXPECT_EQ(channel->sent.size(), 2u);
  EXPECT_EQ(callback->passed, (std::vector<int>{1, 2, 3}));
}

struct DiscardCase {
  const char* what;
  bool queueGeometry;
  bool attachChannel;
  engine::DataChannelInterface::DataState state;
  bool channelAccepts;
  std::optional<std::uint32_t> rtp;
  std::uint32_t ssrc;
  bool passed;
  std::size_t messages;
};

class TransformerRules : public Transformer, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(TransformerRules, PassesOrDiscards) {
  const auto& c = GetParam();
  if (!c.attachChannel) transformer->SetDataChannel(nullptr);
  channel->SetState(c.state);
  channel->acceptSends = c.channelAccepts;
  if (c.queueGeometry) transformer->QueueGeometry(90 * 50, 9);
  Pass(1, 50, c.rtp, c.ssrc);
  EXPECT_EQ(callback->passed.size(), c.passed ? 1u : 0u) << c.what;
  EXPECT_EQ(channel->sent.size(), c.messages) << c.what;
}

using DS = engine::DataChannelInterface::DataState;
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformerRules,
    ::testing::Values(
        DiscardCase{"no geometry: unchanged", false, true, DS::kOpen, true, 1u, 1234, true, 0},
        DiscardCase{"no geometry, no channel", false, false, DS::kOpen, true, 1u, 1234, true, 0},
        DiscardCase{"unknown SSRC", false, true, DS::kOpen, true, 1u, 99, false, 0},
        DiscardCase{"unknown SSRC with geometry", true, true, DS::kOpen, true, 1u, 99, false, 0},
        DiscardCase{"geometry, no channel", true, false, DS::kOpen, true, 1u, 1234, false, 0},
        DiscardCase{"geometry, channel connecting", true, true, DS::kConnecting, true, 1u, 1234, false, 0},
        DiscardCase{"geometry, channel closing", true, true, DS::kClosing, true, 1u, 1234, false, 0},
        DiscardCase{"geometry, send refused", true, true, DS::kOpen, false, 1u, 1234, false, 1},
        DiscardCase{"geometry, no RTP timestamp", true, true, DS::kOpen, true, std::nullopt, 1234, false, 0},
        DiscardCase{"geometry, open channel", true, true, DS::kOpen, true, 1u, 1234, true, 1}));

TEST_F(Transformer, AFrameWithoutCaptureTimePassesUnchanged) {
  transformer->QueueGeometry(0, 1);
  transformer->Transform(std::make_unique<FakeFrame>(kSsrc, std::nullopt, 5, 8));
  EXPECT_EQ(callback->passed, (std::vector<int>{8}));
  EXPECT_TRUE(channel->sent.empty());
}

TEST_F(Transformer, ASecondCallbackReplacesTheFirstAndUnregisteringStopsFrames) {
  auto second = engine::make_ref_counted<RecordingCallback>();
  transformer->RegisterTransformedFrameSinkCallback(second, kSsrc);
  transformer->UnregisterTransformedFrameSinkCallback(4242);  // never registered
  Pass(1, 1);
  EXPECT_TRUE(callback->passed.empty());
  EXPECT_EQ(second->passed, (std::vector<int>{1}));
  transformer->UnregisterTransformedFrameSinkCallback(kSsrc);
  Pass(2, 1);
  EXPECT_EQ(second->passed, (std::vector<int>{1}));
}

TEST_F(Transformer, ChannelOpeningLaterLetsTheNextFrameWithGeometryThrough) {
  channel->SetState(DS::kConnecting);
  transformer->QueueGeometry(90, 1);
  transformer->QueueGeometry(180, 1);
  Pass(1, 1);
  channel->SetState(DS::kOpen);
  Pass(2, 2);
  EXPECT_EQ(callback->passed, (std::vector<int>{2}));
  EXPECT_EQ(channel->sent.size(), 1u);
}

// ------------------------------------------------------- texts and maps

TEST(SignalPayloads, AreWrittenByteForByte) {
  EXPECT_EQ(SessionDescriptionPayload("answer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"),
            "{\"type\":\"answer\",\"sdp\":\"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n\"}");
  EXPECT_EQ(IceCandidatePayload("0", 0, "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"),
            "{\"sdpMid\":\"0\",\"sdpMLineIndex\":0,\"candidate\":\"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ "
            "host\"}");
  EXPECT_EQ(IceCandidatePayload("a\"b", -1, ""), "{\"sdpMid\":\"a\\\"b\",\"sdpMLineIndex\":-1,\"candidate\":\"\"}");
  EXPECT_EQ(FrameGeometryTransformer::FrameGeometryMessage(7, 4294967295u),
            "{\"type\":\"FRAME_GEOMETRY\",\"revision\":7,\"rtp\":4294967295}");
}

struct ScanCase {
  const char* payload;
  std::optional<std::int32_t> index;
};
class MLineIndexScan : public ::testing::TestWithParam<ScanCase> {};
TEST_P(MLineIndexScan, ReadsTheNumberAfterTheFirstKey) {
  EXPECT_EQ(ScanMLineIndex(GetParam().payload), GetParam().index) << GetParam().payload;
}
INSTANTIATE_TEST_SUITE_P(
    Payloads, MLineIndexScan,
    ::testing::Values(ScanCase{R"({"sdpMLineIndex":0})", 0}, ScanCase{R"({"sdpMLineIndex" :  0})", 0},
                      ScanCase{"{\"sdpMLineIndex\":\t 3,", 3}, ScanCase{R"({"sdpMLineIndex":-1})", -1},
                      ScanCase{R"({"sdpMLineIndex":"0"})", std::nullopt},
                      ScanCase{R"({"sdpMLineIndex":2147483647})", 2147483647},
                      ScanCase{R"({"sdpMLineIndex":2147483648})", std::nullopt},
                      ScanCase{R"({"sdpMLineIndex":-2147483648})", INT32_MIN},
                      ScanCase{R"({"sdpMLineIndex":-2147483649})", std::nullopt},
                      ScanCase{R"({"sdpMLineIndex":12x})", 12}, ScanCase{R"({"sdpMLineIndex":})", std::nullopt},
                      ScanCase{R"({"sdpMLineIndex"})", std::nullopt}, ScanCase{R"({"sdpMid":"0"})", std::nullopt},
                      ScanCase{R"({"sdpMLineIndex":1,"sdpMLineIndex":2})", 1},
                      ScanCase{R"({"sdpmlineindex":1})", std::nullopt}));

TEST(TransportMaps, PeerConnectionStates) {
  using S = engine::PeerConnectionInterface::PeerConnectionState;
  const std::pair<S, TransportState> cases[] = {
      {S::kNew, TransportState::CONNECTING},         {S::kConnecting, TransportState::CONNECTING},
      {S::kConnected, TransportState::CONNECTED},    {S::kDisconnected, TransportState::DISCONNECTED},
      {S::kFailed, TransportState::FAILED},          {S::kClosed, TransportState::DISCONNECTED}};
  for (const auto& [in, out] : cases) EXPECT_EQ(MapPeerConnectionState(in), out);
}

TEST(TransportMaps, ProtocolsExactAndLowerCase) {
  const std::pair<const char*, TransportProtocolType> cases[] = {
      {"udp", TransportProtocolType::UDP},     {"tcp", TransportProtocolType::TCP},
      {"tls", TransportProtocolType::TLS},     {"ssltcp", TransportProtocolType::TLS},
      {"UDP", TransportProtocolType::UNKNOWN}, {"quic", TransportProtocolType::UNKNOWN},
      {"", TransportProtocolType::UNKNOWN},    {"udp ", TransportProtocolType::UNKNOWN}};
  for (const auto& [in, out] : cases) EXPECT_EQ(MapTransportProtocol(in), out) << in;
}

// libnice's type preferences of relayed candidates: 30 over UDP, 20 over
// TCP; whatever else a priority says is not guessed at.
TEST(TransportMaps, RelayProtocolOnlyFromTheTwoRelayedTypePreferences) {
  const std::pair<guint, const char*> cases[] = {
      {30u << 24 | 0xFFFF00u | 255u, "udp"}, {30u << 24, "udp"}, {20u << 24 | 0x1234FFu, "tcp"},
      {10u << 24, ""},  {0u, ""},         {126u << 24, ""},     {100u << 24, ""},
      {31u << 24, ""},  {21u << 24, ""},  {0xFFFFFFFFu, ""}};
  for (const auto& [priority, protocol] : cases) EXPECT_EQ(engine::RelayProtocolOfPriority(priority), protocol) << priority;
}

}  // namespace
}  // namespace corvel::remote
