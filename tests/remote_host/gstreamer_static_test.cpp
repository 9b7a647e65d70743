// The statically linked GStreamer stack under Wine: every plugin the engine
// registers by hand provides its elements, and two webrtcbins in one process
// get VP8 over ICE/DTLS/SRTP and a data-channel text over SCTP across
// loopback (run in a network namespace with only lo up).

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

extern "C" {
GST_PLUGIN_STATIC_DECLARE(coreelements);
GST_PLUGIN_STATIC_DECLARE(app);
GST_PLUGIN_STATIC_DECLARE(videoconvertscale);
GST_PLUGIN_STATIC_DECLARE(videotestsrc);
GST_PLUGIN_STATIC_DECLARE(rtp);
GST_PLUGIN_STATIC_DECLARE(rtpmanager);
GST_PLUGIN_STATIC_DECLARE(vpx);
GST_PLUGIN_STATIC_DECLARE(udp);
GST_PLUGIN_STATIC_DECLARE(webrtc);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
GST_PLUGIN_STATIC_DECLARE(sctp);
GST_PLUGIN_STATIC_DECLARE(nice);
}

namespace {

class StaticStack : public ::testing::Environment {
 public:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    GST_PLUGIN_STATIC_REGISTER(coreelements);
    GST_PLUGIN_STATIC_REGISTER(app);
    GST_PLUGIN_STATIC_REGISTER(videoconvertscale);
    GST_PLUGIN_STATIC_REGISTER(videotestsrc);
    GST_PLUGIN_STATIC_REGISTER(rtp);
    GST_PLUGIN_STATIC_REGISTER(rtpmanager);
    GST_PLUGIN_STATIC_REGISTER(vpx);
    GST_PLUGIN_STATIC_REGISTER(udp);
    GST_PLUGIN_STATIC_REGISTER(webrtc);
    GST_PLUGIN_STATIC_REGISTER(dtls);
    GST_PLUGIN_STATIC_REGISTER(srtp);
    GST_PLUGIN_STATIC_REGISTER(sctp);
    GST_PLUGIN_STATIC_REGISTER(nice);
  }
};
const auto* const stack_env = ::testing::AddGlobalTestEnvironment(new StaticStack);

TEST(StaticGStreamer, EveryElementOfTheEngineLoads) {
  const char* const elements[] = {
      "appsrc", "capsfilter", "queue", "fakesink", "videoconvert", "videoscale",
      "videotestsrc", "vp8enc", "vp8dec", "rtpvp8pay", "rtpvp8depay", "rtpbin", "rtpfunnel",
      "udpsrc", "udpsink", "webrtcbin", "dtlssrtpenc", "dtlssrtpdec", "srtpenc",
      "srtpdec", "sctpenc", "sctpdec", "nicesrc", "nicesink"};
  for (const char* name : elements) {
    GstElement* element = gst_element_factory_make(name, nullptr);
    EXPECT_NE(element, nullptr) << name;
    if (element) gst_object_unref(element);
  }
}

// Two webrtcbins wired to each other: the sender's offer and candidates go
// straight to the receiver and back.
class LoopbackCall {
 public:
  LoopbackCall() {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 "
        "! videoconvert ! queue ! vp8enc deadline=1 ! rtpvp8pay pt=96 "
        "! application/x-rtp,media=video,encoding-name=VP8,payload=96 "
        "! webrtcbin name=send bundle-policy=max-bundle "
        "webrtcbin name=recv bundle-policy=max-bundle",
        &error);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    send_ = gst_bin_get_by_name(GST_BIN(pipeline_), "send");
    recv_ = gst_bin_get_by_name(GST_BIN(pipeline_), "recv");
    for (GstElement* bin : {send_, recv_}) {
      // libnice on Windows offers no loopback address of its own.
      GstWebRTCICE* ice = nullptr;
      g_object_get(bin, "ice-agent", &ice, nullptr);
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      EXPECT_TRUE(added);
      gst_object_unref(ice);
    }
    g_signal_connect(send_, "on-negotiation-needed", G_CALLBACK(&LoopbackCall::negotiate), this);
    g_signal_connect(send_, "on-ice-candidate", G_CALLBACK(&LoopbackCall::to_recv), this);
    g_signal_connect(recv_, "on-ice-candidate", G_CALLBACK(&LoopbackCall::to_send), this);
    g_signal_connect(recv_, "pad-added", G_CALLBACK(&LoopbackCall::media_arrived), this);
    g_signal_connect(recv_, "on-data-channel", G_CALLBACK(&LoopbackCall::channel_arrived), this);
  }
  ~LoopbackCall() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (channel_) g_object_unref(channel_);
    gst_object_unref(send_);
    gst_object_unref(recv_);
    gst_object_unref(pipeline_);
  }

  bool start() {
    gst_element_set_state(pipeline_, GST_STATE_READY);
    g_signal_emit_by_name(send_, "create-data-channel", "corvel-control", nullptr, &channel_);
    if (!channel_) return false;
    g_signal_connect(channel_, "on-open", G_CALLBACK(&LoopbackCall::channel_open), nullptr);
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  // Waits for frames and the text, or a pipeline error, for at most `limit`.
  std::string wait(std::chrono::seconds limit) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string error;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_locked(); })) break;
      }
      if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        error = std::string(GST_OBJECT_NAME(msg->src)) + ": " + err->message;
        g_error_free(err);
        gst_message_unref(msg);
        break;
      }
    }
    gst_object_unref(bus);
    return error;
  }

  int frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  std::string offer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offer_sdp_;
  }

  static constexpr int kFramesWanted = 10;

 private:
  bool done_locked() const { return frames_ >= kFramesWanted && !text_.empty(); }

  static void negotiate(GstElement* send, LoopbackCall* self) {
    GstPromise* promise = gst_promise_new_with_change_func(&LoopbackCall::offer_created, self, nullptr);
    g_signal_emit_by_name(send, "create-offer", nullptr, promise);
  }

  static GstWebRTCSessionDescription* take(GstPromise* promise, const char* field) {
    GstWebRTCSessionDescription* desc = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
      gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                        &desc, nullptr);
    }
    gst_promise_unref(promise);
    return desc;
  }

  static void offer_created(GstPromise* promise, gpointer data) {
    auto* self = static_cast<LoopbackCall*>(data);
    GstWebRTCSessionDescription* offer = take(promise, "offer");
    if (!offer) return;
    {
      gchar* text = gst_sdp_message_as_text(offer->sdp);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->offer_sdp_ = text;
      g_free(text);
    }
    g_signal_emit_by_name(self->send_, "set-local-description", offer, nullptr);
    g_signal_emit_by_name(self->recv_, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    GstPromise* next = gst_promise_new_with_change_func(&LoopbackCall::answer_created, self, nullptr);
    g_signal_emit_by_name(self->recv_, "create-answer", nullptr, next);
  }

  static void answer_created(GstPromise* promise, gpointer data) {
    auto* self = static_cast<LoopbackCall*>(data);
    GstWebRTCSessionDescription* answer = take(promise, "answer");
    if (!answer) return;
    g_signal_emit_by_name(self->recv_, "set-local-description", answer, nullptr);
    g_signal_emit_by_name(self->send_, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
  }

  static void to_recv(GstElement*, guint mline, gchar* candidate, LoopbackCall* self) {
    g_signal_emit_by_name(self->recv_, "add-ice-candidate", mline, candidate);
  }
  static void to_send(GstElement*, guint mline, gchar* candidate, LoopbackCall* self) {
    g_signal_emit_by_name(self->send_, "add-ice-candidate", mline, candidate);
  }

  static void media_arrived(GstElement*, GstPad* pad, LoopbackCall* self) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* depay = gst_element_factory_make("rtpvp8depay", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(&LoopbackCall::frame_arrived), self);
    gst_bin_add_many(GST_BIN(self->pipeline_), depay, sink, nullptr);
    gst_element_link(depay, sink);
    gst_element_sync_state_with_parent(depay);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
  }

  static void frame_arrived(GstElement*, GstBuffer*, GstPad*, LoopbackCall* self) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->frames_;
    self->cv_.notify_all();
  }

  static void channel_open(GObject* channel, gpointer) {
    g_signal_emit_by_name(channel, "send-string", "{\"type\":\"ping\"}");
  }

  static void channel_arrived(GstElement*, GObject* channel, LoopbackCall* self) {
    g_signal_connect(channel, "on-message-string", G_CALLBACK(&LoopbackCall::text_arrived), self);
  }

  static void text_arrived(GObject*, gchar* text, LoopbackCall* self) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ = text;
    self->cv_.notify_all();
  }

  GstElement* pipeline_ = nullptr;
  GstElement* send_ = nullptr;
  GstElement* recv_ = nullptr;
  GObject* channel_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  int frames_ = 0;
  std::string text_;
  std::string offer_sdp_;
};

TEST(StaticGStreamer, LoopbackCallCarriesVideoAndChannelText) {
  LoopbackCall call;
  ASSERT_TRUE(call.start());
  const std::string error = call.wait(std::chrono::seconds(30));
  EXPECT_EQ(error, "");
  EXPECT_NE(call.offer().find("VP8/90000"), std::string::npos) << call.offer();
  EXPECT_NE(call.offer().find("a=fingerprint:sha-256"), std::string::npos) << call.offer();
  EXPECT_GE(call.frames(), LoopbackCall::kFramesWanted);
  EXPECT_EQ(call.text(), "{\"type\":\"ping\"}");
}

}  // namespace
