// The engine's sending half on a real encoder, without a connection: frames
// go in with chosen capture times, key frame requests come up from where
// the connection would send them, and the encoder's output is recorded.
// Time is the frames' own: nothing here waits on the clock.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/gst_video_sender.h"
#include "screen_track_source.h"

namespace corvel::remote {
namespace {

using namespace std::chrono_literals;
using engine::scoped_refptr;

constexpr std::int64_t kEpochNtpMs = 1000;
constexpr std::int64_t kFrameUs = 66'667;  // 15 fps

// Passes every frame on, except those captured at the chosen times.
class DiscardingTransformer : public engine::FrameTransformerInterface {
 public:
  void RegisterTransformedFrameSinkCallback(scoped_refptr<engine::TransformedFrameCallback> callback,
                                            std::uint32_t) override {
    callback_ = std::move(callback);
  }
  void Transform(std::unique_ptr<engine::TransformableFrameInterface> frame) override {
    if (frame->CaptureTimeUs() && discarded.count(*frame->CaptureTimeUs())) return;
    if (callback_) callback_->OnTransformedFrame(std::move(frame));
  }
  std::set<std::int64_t> discarded;

 private:
  scoped_refptr<engine::TransformedFrameCallback> callback_;
};

class VideoSender : public ::testing::Test {
 protected:
  struct Output {
    std::int64_t ptsUs;
    bool key;
    std::size_t bytes;
  };

  void SetUp() override {
    ASSERT_TRUE(engine::InitializeEngine());
    pipeline_ = gst_pipeline_new(nullptr);
    funnel_ = gst_element_factory_make("funnel", nullptr);
    sink_ = gst_element_factory_make("fakesink", nullptr);
    ASSERT_TRUE(funnel_ && sink_);
    g_object_set(sink_, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), funnel_, sink_, nullptr);
    ASSERT_TRUE(gst_element_link(funnel_, sink_));
    // The encoder's output is seen before the sender's own probe, which
    // drops what is not to be sent.
    g_signal_connect(pipeline_, "element-added", G_CALLBACK(&VideoSender::OnElementAdded), this);
    track_ = engine::make_ref_counted<engine::VideoTrack>("screen", ScreenTrackSource::Create());
    sender_ = engine::make_ref_counted<engine::GstVideoSender>(pipeline_, kEpochNtpMs, track_, 4321, "");
    transformer_ = engine::make_ref_counted<DiscardingTransformer>();
    sender_->SetFrameTransformer(transformer_);
  }

  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      if (sender_) sender_->Detach();
      if (sourcePad_) gst_object_unref(sourcePad_);
      gst_object_unref(pipeline_);
    }
  }

  bool Start(std::optional<int> startBps = std::nullopt) {
    if (startBps) sender_->SetBitrateLimits(std::nullopt, startBps, std::nullopt);
    if (!sender_->Link(funnel_, engine::CreateVp8Encoder(engine::CreateEnvironment()), 96, "sink_%u", nullptr))
      return false;
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  static std::int64_t CaptureUs(int n) { return kEpochNtpMs * 1000 + n * kFrameUs; }

  // Frame n in, and back once the encoder is done with it (given out, or
  // held back by its rate control).
  ::testing::AssertionResult Push(int n, const scoped_refptr<engine::I420Buffer>& picture) {
    sender_->OnFrame(engine::VideoFrame::Builder().set_video_frame_buffer(picture).set_timestamp_us(CaptureUs(n)).build());
    const std::int64_t pts = n * kFrameUs;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return entered_ >= pts; }))
      return ::testing::AssertionFailure() << "frame " << n << " did not reach the encoder";
    idle_ = false;
    lock.unlock();
    // The source's pad is idle once the encoder has returned the frame.
    gst_pad_add_probe(sourcePad_, GST_PAD_PROBE_TYPE_IDLE, &VideoSender::OnIdle, this, nullptr);
    lock.lock();
    if (!changed_.wait_for(lock, 20s, [&] { return idle_; }))
      return ::testing::AssertionFailure() << "the encoder did not finish frame " << n;
    return ::testing::AssertionSuccess();
  }

  // Frame n has come out of the encoder: Push only sees the source hand it
  // on, and a request sent before the encoder is through with the frame
  // could still make that frame the key frame.
  ::testing::AssertionResult Encoded(int n) {
    const std::int64_t pts = n * kFrameUs;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] {
          return std::any_of(outputs_.begin(), outputs_.end(), [&](const Output& o) { return o.ptsUs == pts; });
        }))
      return ::testing::AssertionFailure() << "frame " << n << " did not come out of the encoder";
    return ::testing::AssertionSuccess();
  }

  // A request as the connection passes on the viewer's PLI or FIR.
  void ViewerAsksForKeyFrame() {
    gst_element_send_event(sink_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }

  std::vector<Output> Outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }
  std::vector<int> KeyFrames() {
    std::vector<int> frames;
    for (const auto& o : Outputs())
      if (o.key) frames.push_back(static_cast<int>((o.ptsUs + kFrameUs / 2) / kFrameUs));
    return frames;
  }

  // Frame n in, without waiting for the encoder.
  void Send(int n, const scoped_refptr<engine::I420Buffer>& picture) {
    sender_->OnFrame(engine::VideoFrame::Builder().set_video_frame_buffer(picture).set_timestamp_us(CaptureUs(n)).build());
  }
  engine::GstVideoSender& Sender() { return *sender_; }
  std::vector<GstClockTime> Durations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return durations_;
  }

  GstElement* funnel_ = nullptr;
  GstElement* sink_ = nullptr;
  scoped_refptr<DiscardingTransformer> transformer_;

 private:
  static void OnElementAdded(GstBin*, GstElement* element, gpointer data) {
    auto* self = static_cast<VideoSender*>(data);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && !strcmp(GST_OBJECT_NAME(factory), "appsrc")) {
      self->sourcePad_ = gst_element_get_static_pad(element, "src");
      gst_pad_add_probe(self->sourcePad_, GST_PAD_PROBE_TYPE_BUFFER, &VideoSender::OnEntered, data, nullptr);
    }
    if (!factory || strcmp(GST_OBJECT_NAME(factory), "vp8enc") != 0) return;
    GstPad* src = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, &VideoSender::OnEncoded, data, nullptr);
    gst_object_unref(src);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, &VideoSender::OnEncoderInput, data, nullptr);
    gst_object_unref(sink);
  }
  static GstPadProbeReturn OnEncoderInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<VideoSender*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->durations_.push_back(GST_BUFFER_DURATION(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn OnEntered(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<VideoSender*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->entered_ = static_cast<std::int64_t>(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)) / 1000);
    self->changed_.notify_all();
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn OnIdle(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<VideoSender*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->idle_ = true;
    self->changed_.notify_all();
    return GST_PAD_PROBE_REMOVE;
  }
  static GstPadProbeReturn OnEncoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<VideoSender*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->outputs_.push_back({static_cast<std::int64_t>(GST_BUFFER_PTS(buffer) / 1000),
                              !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), gst_buffer_get_size(buffer)});
    self->changed_.notify_all();
    return GST_PAD_PROBE_OK;
  }

  GstElement* pipeline_ = nullptr;
  scoped_refptr<engine::VideoTrack> track_;
  scoped_refptr<engine::GstVideoSender> sender_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Output> outputs_;
  std::vector<GstClockTime> durations_;  // of each frame the encoder was given
  GstPad* sourcePad_ = nullptr;
  std::int64_t entered_ = -1;  // pts of the last frame handed to the encoder
  bool idle_ = false;
};

// A small picture with a bar that moves a little each frame: nothing the
// encoder would take for a change of scene.
scoped_refptr<engine::I420Buffer> MovingBar(int n) {
  auto b = engine::I420Buffer::Create(160, 96);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 160; ++x)
      b->MutableDataY()[y * b->StrideY() + x] = ((x + 2 * n) % 160) < 12 ? 230 : static_cast<std::uint8_t>(40 + x / 4);
  std::memset(b->MutableDataU(), 128, static_cast<std::size_t>(b->StrideU()) * 48);
  std::memset(b->MutableDataV(), 128, static_cast<std::size_t>(b->StrideV()) * 48);
  return b;
}

// Requests are sent after frame `after` has left the encoder, so frame
// after + 1 is the first that can answer them.
struct RequestCase {
  const char* what;
  std::vector<int> viewerRequestsAfter;
  std::vector<int> discardedFrames;  // each makes the host ask on its own
  std::vector<int> keyFrames;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.what; }

class KeyFrameRequests : public VideoSender, public ::testing::WithParamInterface<RequestCase> {};

// A second at 15 fps is 15 frames: a request held in the window of the key
// frame of frame 21 is served by frame 36.
TEST_P(KeyFrameRequests, AreServedAtMostOnceASecondAndNoneIsLost) {
  const auto& c = GetParam();
  for (int n : c.discardedFrames) transformer_->discarded.insert(CaptureUs(n));
  ASSERT_TRUE(Start());
  for (int n = 0; n < 45; ++n) {
    ASSERT_TRUE(Push(n, MovingBar(n)));
    for (int after : c.viewerRequestsAfter)
      if (after == n) {
        ASSERT_TRUE(Encoded(n));
        ViewerAsksForKeyFrame();
      }
  }
  EXPECT_EQ(KeyFrames(), c.keyFrames) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFrameRequests,
    ::testing::Values(
        RequestCase{"a request after the window is served with the next frame", {20, 40}, {}, {0, 21, 41}},
        RequestCase{"a request within the window is served when it ends", {20, 24}, {}, {0, 21, 36}},
        RequestCase{"several within one window make one key frame", {20, 22, 24, 30, 35}, {}, {0, 21, 36}},
        RequestCase{"a request from the viewer soon after the host's own waits", {23}, {20}, {0, 21, 36}},
        RequestCase{"the host's own request soon after the viewer's waits", {20}, {24}, {0, 21, 36}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Text typed into a page at 1080p: what a repaired key frame costs on a
// slow link.
scoped_refptr<engine::I420Buffer> TypedPage(int n) {
  auto b = engine::I420Buffer::Create(1920, 1080);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      const int row = y / 24, col = x / 10, xx = x % 10, yy = y % 24;
      const int length = row == 30 ? n : 20 + (row * 37) % 150;
      const std::uint32_t h = static_cast<std::uint32_t>(row) * 73856093u ^ static_cast<std::uint32_t>(col) * 19349663u ^
                              static_cast<std::uint32_t>(xx * 7 + yy * 13) * 83492791u;
      const bool ink = col < length && yy >= 6 && yy < 20 && xx >= 1 && xx < 8 && h % 5 < 2;
      b->MutableDataY()[y * b->StrideY() + x] = ink ? 20 : 240;
    }
  std::memset(b->MutableDataU(), 128, static_cast<std::size_t>(b->StrideU()) * 540);
  std::memset(b->MutableDataV(), 128, static_cast<std::size_t>(b->StrideV()) * 540);
  return b;
}

// At the encoder's coarsest quantiser such a page still costs about 150 KB
// as a key frame: the cap on intra frames must keep a repair there, well
// inside a router's half-second buffer once paced.
TEST_F(VideoSender, AKeyFrameThatRepairsALossOnA2MbitLinkTakesUnderThreeQuartersOfASecond) {
  constexpr int kLinkBps = 2'000'000;
  ASSERT_TRUE(Start(kLinkBps * 3 / 4));
  for (int n = 0; n < 24; ++n) {
    ASSERT_TRUE(Push(n, TypedPage(n)));
    if (n == 20) ViewerAsksForKeyFrame();
  }
  const auto outputs = Outputs();
  const auto repair = std::find_if(outputs.begin() + 1, outputs.end(), [](const Output& o) { return o.key; });
  ASSERT_NE(repair, outputs.end()) << "the request was not answered";
  EXPECT_LE(repair->bytes * 8, kLinkBps * 3 / 4u) << "a key frame of " << repair->bytes << " bytes";
}

// The encoder budgets each frame by its duration; without one, libvpx takes
// the first for a frame of 1/90,000 s.
TEST_F(VideoSender, FramesReachTheEncoderLastingOneFrameInterval) {
  ASSERT_TRUE(Start());
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(Push(n, MovingBar(n)));
  EXPECT_EQ(Durations(), std::vector<GstClockTime>(3, GST_SECOND / 15));
}

// Holds the encoder inside an encode (its lock taken, as libvpx runs) until
// released: vp8enc logs each packet it takes from libvpx under that lock,
// and each property set before it waits for the lock.
class EncoderHold {
 public:
  EncoderHold() {
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name("vpxenc", GST_LEVEL_DEBUG);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&EncoderHold::OnLog, this, nullptr);
  }
  ~EncoderHold() {
    Release();
    gst_debug_remove_log_function(&EncoderHold::OnLog);
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    gst_debug_unset_threshold_for_name("vpxenc");
  }
  EncoderHold(const EncoderHold&) = delete;
  EncoderHold& operator=(const EncoderHold&) = delete;

  void HoldNextPacket() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  bool WaitHolding() { return Wait([&] { return holding_; }); }
  // A property set on the encoder has come in while it is held.
  bool WaitPropertySet() { return Wait([&] { return propertySet_; }); }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, pred);
  }
  static void OnLog(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                    GstDebugMessage* message, gpointer data) {
    if (strcmp(gst_debug_category_get_name(category), "vpxenc") != 0) return;
    auto* self = static_cast<EncoderHold*>(data);
    const gchar* text = gst_debug_message_get(message);
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (self->armed_ && g_str_has_prefix(text, "packet ")) {
      self->armed_ = false;
      self->holding_ = true;
      self->changed_.notify_all();
      self->changed_.wait_for(lock, 60s, [&] { return self->released_; });
    } else if (self->holding_ && !self->released_ && !strcmp(text, "gst_vpx_enc_set_property")) {
      self->propertySet_ = true;
      self->changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, holding_ = false, propertySet_ = false, released_ = false;
};

// A rate change waits for the encode in flight to set the encoder's rate;
// the capture thread and the sender's other callers must not wait with it.
TEST_F(VideoSender, ARateChangeWaitingForTheEncoderHoldsUpNothingElse) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Push(0, MovingBar(0)));
  EncoderHold hold;
  hold.HoldNextPacket();
  Send(1, MovingBar(1));
  ASSERT_TRUE(hold.WaitHolding()) << "frame 1 was not encoded";

  std::thread rateChange([&] {
    auto parameters = Sender().GetParameters();
    parameters.encodings[0].max_bitrate_bps = 1'000'000;
    Sender().SetParameters(parameters);
  });
  const bool rateChangeAtEncoder = hold.WaitPropertySet();
  std::mutex mutex;
  std::condition_variable done;
  bool captured = false;
  int target = 0;
  std::thread capture([&] {
    Send(2, MovingBar(2));
    const int t = Sender().TargetBitrate();
    std::lock_guard<std::mutex> lock(mutex);
    captured = true;
    target = t;
    done.notify_all();
  });
  bool capturedWhileHeld;
  {
    std::unique_lock<std::mutex> lock(mutex);
    capturedWhileHeld = done.wait_for(lock, 10s, [&] { return captured; });
  }
  hold.Release();
  rateChange.join();
  capture.join();
  EXPECT_TRUE(rateChangeAtEncoder) << "the rate change did not reach the encoder";
  EXPECT_TRUE(capturedWhileHeld) << "a frame and a read of the rate waited for the encode in flight";
  EXPECT_EQ(target, 1'000'000);
}

}  // namespace
}  // namespace corvel::remote
