// The peer connection on webrtcbin. GStreamer's threads never call an
// observer: they post to the signalling thread, which runs every notification
// in the order it was produced.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <interfaces.h>

#include <cstring>
#include <deque>
#include <random>

#include "engine/gst_data_channel.h"
#include "engine/peer_connection.h"

GST_DEBUG_CATEGORY(corvel_engine_debug);
#define GST_CAT_DEFAULT corvel_engine_debug

#include "engine/gst_common.h"
#include "engine/gst_remote_video.h"
#include "engine/gst_rtcp_feedback.h"
#include "engine/gst_video_sender.h"
#include "engine/selected_pair.h"

namespace corvel::remote::engine {

void RegisterStaticPlugins();

namespace {

using PCI = PeerConnectionInterface;

// Capture times are microseconds on the NTP epoch (1900).
constexpr std::int64_t kNtpUnixOffsetMs = 2208988800000LL;
// No packet from the peer for this long ends a connected session as failed.
constexpr std::int64_t kPeerSilenceFailNs = 10LL * GST_SECOND;
constexpr int kDefaultVideoPayloadType = 96;

std::int64_t MonotonicNs() { return g_get_monotonic_time() * 1000; }


std::string SdpText(const GstSDPMessage* message) {
  gchar* text = gst_sdp_message_as_text(message);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

struct SdpHolder {
  GstSDPMessage* message = nullptr;
  explicit SdpHolder(const std::string& text) {
    if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK) message = nullptr;
  }
  ~SdpHolder() {
    if (message) gst_sdp_message_free(message);
  }
};

GstWebRTCSDPType ToGstType(SdpType type) {
  switch (type) {
    case SdpType::kOffer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::kPrAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::kAnswer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::kRollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

// Null for a rollback (webrtcbin has none) or text it cannot read.
GstWebRTCSessionDescription* ToGstDescription(const SessionDescriptionInterface& desc) {
  if (desc.GetType() == SdpType::kRollback) return nullptr;
  std::string text;
  desc.ToString(&text);
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK) return nullptr;
  return gst_webrtc_session_description_new(ToGstType(desc.GetType()), message);
}

// The payload types of an m-line with their codec names and parameters.
struct OfferedCodec {
  int pt;
  SdpVideoFormat format;
  bool nack = false;  // the viewer asks for lost packets again
  bool rtx = false;   // and takes them resent on a payload of their own
};
std::vector<OfferedCodec> OfferedCodecs(const GstSDPMedia* media) {
  std::vector<OfferedCodec> codecs;
  std::vector<int> rtxTargets;  // apt= of every rtx payload
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    GstCaps* caps = gst_sdp_media_get_caps_from_media(media, atoi(gst_sdp_media_get_format(media, i)));
    if (!caps) continue;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const gchar* name = gst_structure_get_string(s, "encoding-name");
    const gchar* apt = gst_structure_get_string(s, "apt");
    if (name && apt && !g_ascii_strcasecmp(name, "rtx")) rtxTargets.push_back(atoi(apt));
    gst_caps_unref(caps);
  }
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    const int pt = atoi(gst_sdp_media_get_format(media, i));
    GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
    if (!caps) continue;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const gchar* name = gst_structure_get_string(s, "encoding-name");
    if (name) {
      SdpVideoFormat::Parameters params;
      // fmtp parameters arrive as further string fields.
      for (int f = 0; f < gst_structure_n_fields(s); ++f) {
        const gchar* field = gst_structure_nth_field_name(s, f);
        if (g_str_has_prefix(field, "rtcp-fb") || !strcmp(field, "encoding-name") || !strcmp(field, "media") ||
            !strcmp(field, "clock-rate") || !strcmp(field, "payload") || !strcmp(field, "encoding-params"))
          continue;
        const gchar* value = gst_structure_get_string(s, field);
        if (value) params[field] = value;
      }
      gboolean nack = FALSE;
      OfferedCodec codec{pt, SdpVideoFormat(name, std::move(params))};
      codec.nack = gst_structure_get_boolean(s, "rtcp-fb-nack", &nack) && nack;
      codec.rtx = std::find(rtxTargets.begin(), rtxTargets.end(), pt) != rtxTargets.end();
      codecs.push_back(std::move(codec));
    }
    gst_caps_unref(caps);
  }
  return codecs;
}


// ---------------------------------------------------------------- connection

class GstPeerConnectionFactory;

struct PcCore : std::enable_shared_from_this<PcCore> {
  std::shared_ptr<TaskQueue> queue;
  VideoEncoderFactory* encoders = nullptr;
  VideoDecoderFactory* decoders = nullptr;
  Environment env;

  std::mutex mutex;
  PeerConnectionObserver* observer = nullptr;  // empty once closed
  bool closed = false;
  // Held while webrtcbin or the pipeline is used and while Close takes them
  // down, so an operation runs on an open connection or not at all. GStreamer's
  // own threads never take it (they only post), so Close may join them.
  std::mutex useMutex;
  std::unique_ptr<SessionDescriptionInterface> remote, local;
  std::vector<scoped_refptr<RemoteVideoTrack>> remoteTracks;

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCICE* ice = nullptr;
  std::vector<gulong> webrtcHandlers;
  gulong pipelineHandler = 0;
  std::int64_t epochNtpMs = 0;
  scoped_refptr<GstVideoSender> sender;
  std::shared_ptr<RtcpFeedback> rtcp;

  // Signalling thread only.
  bool localPending = false;
  std::vector<std::function<void(PeerConnectionObserver*)>> held;
  bool connected = false;
  bool silenceReported = false;
  std::string lastPairKey;
  std::unique_ptr<SelectedPairWatch> pairWatch;  // under useMutex
  std::string lastPathKey;
  std::atomic<std::int64_t> lastInboundNs{0};

  // Runs fn with the observer on the signalling thread, unless closed by then.
  void Notify(std::function<void(PeerConnectionObserver*)> fn) {
    queue->Post([self = shared_from_this(), fn = std::move(fn)] {
      if (auto* o = self->Observer()) fn(o);
    });
  }
  PeerConnectionObserver* Observer() {
    std::lock_guard<std::mutex> lock(mutex);
    return observer;
  }
  // Candidates and gathering wait until the local description is reported.
  void NotifyAfterLocal(std::function<void(PeerConnectionObserver*)> fn) {
    queue->Post([self = shared_from_this(), fn = std::move(fn)] {
      if (self->localPending) {
        self->held.push_back(fn);
        return;
      }
      if (auto* o = self->Observer()) fn(o);
    });
  }
  void ReleaseHeld() {
    localPending = false;
    auto held_now = std::move(held);
    held.clear();
    for (auto& fn : held_now)
      if (auto* o = Observer()) fn(o);
  }
  std::string LocalMid(guint mline) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!local) return "";
    std::string text;
    local->ToString(&text);
    SdpHolder sdp(text);
    if (!sdp.message || mline >= gst_sdp_message_medias_len(sdp.message)) return "";
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp.message, mline), "mid");
    return mid ? mid : "";
  }

  // Runs fn under useMutex unless the connection is closed; false when closed.
  template <class F>
  bool WhileOpen(F&& fn) {
    std::lock_guard<std::mutex> use(useMutex);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return false;
    }
    fn();
    return true;
  }

  void QuerySelectedPair();
  void WatchSelectedPair();
  void ScheduleWatchdog();
  void ConfigureForRemoteOffer();
  bool PrepareLocalOffer(bool receiveVideo);
};

template <class F>
struct PromiseContext {
  std::shared_ptr<PcCore> core;
  F handle;
};

template <class F>
GstPromise* MakePromise(std::shared_ptr<PcCore> core, F handle) {
  auto* context = new PromiseContext<F>{std::move(core), std::move(handle)};
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* ctx = static_cast<PromiseContext<F>*>(data);
        const GstStructure* reply = nullptr;
        std::string error;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
          reply = gst_promise_get_reply(promise);
          if (reply && gst_structure_has_field(reply, "error")) {
            GError* e = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
            error = e ? e->message : "error";
            if (e) g_error_free(e);
          }
        } else {
          error = "interrupted";
        }
        ctx->handle(reply, error);
      },
      context, [](gpointer data) { delete static_cast<PromiseContext<F>*>(data); });
}

void PcCore::QuerySelectedPair() {
  GstPromise* promise = MakePromise(shared_from_this(), [self = shared_from_this()](const GstStructure* reply,
                                                                                    const std::string& error) {
    if (!reply || !error.empty()) return;
    auto selected = SelectedPairOfStats(reply);
    if (!selected) return;
    const CandidatePairChangeEvent event = selected->event;
    GST_INFO("selected pair: local %s %s %s, remote %s %s", event.selected_candidate_pair.local.type.c_str(),
             event.selected_candidate_pair.local.protocol.c_str(),
             event.selected_candidate_pair.local.relay_protocol.c_str(),
             event.selected_candidate_pair.remote.type.c_str(), event.selected_candidate_pair.remote.protocol.c_str());
    self->queue->Post([self, event, path = selected->path] {
      // Another pair is another path: its delay is learnt anew.
      if (path != self->lastPathKey && !self->lastPathKey.empty() && self->sender) self->sender->OnPathChanged();
      self->lastPathKey = path;
      const auto& p = event.selected_candidate_pair;
      std::string key = p.local.type + "/" + p.local.protocol + "/" + p.local.relay_protocol + "|" + p.remote.type;
      if (key == self->lastPairKey) return;
      self->lastPairKey = key;
      if (auto* o = self->Observer()) o->OnIceSelectedCandidatePairChanged(event);
    });
  });
  if (!WhileOpen([&] { g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise); })) gst_promise_interrupt(promise);
  gst_promise_unref(promise);
}

// Read again whenever the pair changes: a candidate trickled after the
// checks or a later switch changes none of the states.
void PcCore::WatchSelectedPair() {
  WhileOpen([&] {
    if (pairWatch) return;
    pairWatch = SelectedPairWatch::Start(webrtc, [weak = std::weak_ptr<PcCore>(shared_from_this())] {
      if (auto self = weak.lock())
        self->queue->Post([weak] {
          auto core = weak.lock();
          if (core && core->Observer()) core->QuerySelectedPair();
        });
    });
  });
}

void PcCore::ScheduleWatchdog() {
  std::weak_ptr<PcCore> weak = shared_from_this();
  queue->PostDelayed(
      [weak] {
        auto self = weak.lock();
        if (!self || !self->Observer()) return;
        if (self->connected && !self->silenceReported &&
            MonotonicNs() - self->lastInboundNs.load() > kPeerSilenceFailNs) {
          GST_WARNING("no packet from the peer for %" G_GINT64_FORMAT " s: connection failed",
                      kPeerSilenceFailNs / GST_SECOND);
          self->silenceReported = true;
          if (auto* o = self->Observer()) o->OnConnectionChange(PCI::PeerConnectionState::kFailed);
        }
        self->ScheduleWatchdog();
      },
      std::chrono::milliseconds(1000));
}

// Signalling thread, after a remote offer was applied and before the answer:
// webrtcbin answers each m-line with a transceiver of ours whose caps fit.
// The desktop goes out on the first video m-line in the first codec both
// sides know; a video m-line the host may receive gets a receive-only one;
// every other media m-line is answered inactive.
void PcCore::ConfigureForRemoteOffer() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!remote) return;
    remote->ToString(&text);
  }
  SdpHolder sdp(text);
  if (!sdp.message) return;
  auto addTransceiver = [this](GstWebRTCRTPTransceiverDirection direction, GstCaps* caps) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", direction, caps, &trans);
    if (trans) gst_object_unref(trans);
  };
  // A later offer keeps the transceivers its m-lines already have.
  std::vector<std::string> associated;
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers && i < transceivers->len; ++i) {
    gchar* mid = nullptr;
    g_object_get(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "mid", &mid, nullptr);
    if (mid) associated.emplace_back(mid);
    g_free(mid);
  }
  if (transceivers) g_array_unref(transceivers);
  for (guint mline = 0; mline < gst_sdp_message_medias_len(sdp.message); ++mline) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.message, mline);
    const gchar* kind = gst_sdp_media_get_media(media);
    if (!g_strcmp0(kind, "application")) continue;
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (mid && std::find(associated.begin(), associated.end(), mid) != associated.end()) continue;
    const bool video = !g_strcmp0(kind, "video");
    const auto offered = OfferedCodecs(media);
    bool used = false;
    if (video && sender && !sender->linked() && encoders) {
      for (const auto& codec : offered) {
        // The factory matches by name: parameters of the offer (VP8's
        // max-fs, max-fr) do not make the codec another one.
        auto encoder = encoders->Create(env, codec.format);
        if (!encoder) continue;
        GstWebRTCRTPTransceiver* trans = nullptr;
        const std::string name = encoder->CodecName();
        if (sender->Link(webrtc, std::move(encoder), codec.pt, "sink_%u", &trans) && trans) {
          GstCaps* caps = VideoRtpCaps(name, codec.pt);
          // Lost packets are resent (webrtcbin answers nack and the rtx
          // payload, and puts its retransmission sender in) when the viewer
          // offers both; else only PLI and a key frame repair a loss.
          g_object_set(trans, "codec-preferences", caps, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                       "do-nack", gboolean(codec.nack && codec.rtx), nullptr);
          gst_caps_unref(caps);
          used = true;
        } else {
          GST_WARNING("the video stream could not be linked");
        }
        if (trans) gst_object_unref(trans);
        break;
      }
    } else if (video && decoders && !gst_sdp_media_get_attribute_val(media, "recvonly") &&
               !gst_sdp_media_get_attribute_val(media, "inactive")) {
      for (const auto& codec : offered) {
        if (!decoders->QueryCodecSupport(codec.format, false).is_supported) continue;
        GstCaps* caps = VideoRtpCaps(codec.format.name, codec.pt);
        addTransceiver(GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps);
        gst_caps_unref(caps);
        used = true;
        break;
      }
    }
    if (!used && gst_sdp_media_formats_len(media) > 0) {
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, atoi(gst_sdp_media_get_format(media, 0)));
      if (caps) {
        gst_caps_set_simple(caps, "media", G_TYPE_STRING, kind, nullptr);
        addTransceiver(GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, caps);
        gst_caps_unref(caps);
      }
    }
  }
}

// Before the host's own offer: the desktop stream on a send-only m-line, or
// a receive-only video m-line when asked to receive.
bool PcCore::PrepareLocalOffer(bool receiveVideo) {
  if (sender && !sender->linked() && encoders) {
    auto formats = encoders->GetSupportedFormats();
    if (formats.empty()) return false;
    auto encoder = encoders->Create(env, formats.front());
    if (!encoder) return false;
    GstWebRTCRTPTransceiver* trans = nullptr;
    if (!sender->Link(webrtc, std::move(encoder), kDefaultVideoPayloadType, "sink_%u", &trans)) return false;
    if (trans) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
      gst_object_unref(trans);
    }
  } else if (receiveVideo && decoders) {
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    const bool have = transceivers && transceivers->len > 0;
    if (transceivers) g_array_unref(transceivers);
    if (!have) {
      auto formats = decoders->GetSupportedFormats();
      if (formats.empty()) return false;
      GstCaps* caps = VideoRtpCaps(formats.front().name, kDefaultVideoPayloadType);
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
      gst_caps_unref(caps);
      if (!trans) return false;
      gst_object_unref(trans);
    }
  }
  return true;
}

// ------------------------------------------------ GStreamer signal handlers

using CoreRef = std::shared_ptr<PcCore>;
void DeleteCoreRef(gpointer data, GClosure*) { delete static_cast<CoreRef*>(data); }
PcCore& CoreOf(gpointer data) { return **static_cast<CoreRef*>(data); }

void OnIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (!candidate || !*candidate) return;
  std::string text = candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  PcCore& core = CoreOf(data);
  core.NotifyAfterLocal([weak = std::weak_ptr<PcCore>(core.shared_from_this()), mline, text](PeerConnectionObserver* o) {
    auto self = weak.lock();
    if (!self) return;
    auto c = MakeIceCandidate(self->LocalMid(mline), static_cast<int>(mline), text);
    o->OnIceCandidate(c.get());
  });
}

void OnGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  PCI::IceGatheringState mapped = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE ? PCI::kIceGatheringComplete
                                  : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? PCI::kIceGatheringGathering
                                                                                      : PCI::kIceGatheringNew;
  CoreOf(data).NotifyAfterLocal([mapped](PeerConnectionObserver* o) { o->OnIceGatheringChange(mapped); });
}

void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  PCI::PeerConnectionState mapped = PCI::PeerConnectionState::kNew;
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: mapped = PCI::PeerConnectionState::kNew; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: mapped = PCI::PeerConnectionState::kConnecting; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: mapped = PCI::PeerConnectionState::kConnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: mapped = PCI::PeerConnectionState::kDisconnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: mapped = PCI::PeerConnectionState::kFailed; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: mapped = PCI::PeerConnectionState::kClosed; break;
  }
  PcCore& core = CoreOf(data);
  core.queue->Post([self = core.shared_from_this(), mapped] {
    if (mapped == PCI::PeerConnectionState::kConnected && !self->connected) {
      self->connected = true;
      if (self->lastInboundNs.load() == 0) self->lastInboundNs = MonotonicNs();
      self->WatchSelectedPair();
      self->QuerySelectedPair();
    }
    if (auto* o = self->Observer()) o->OnConnectionChange(mapped);
  });
}

void OnIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState state;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED && state != GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
    return;
  PcCore& core = CoreOf(data);
  core.queue->Post([self = core.shared_from_this()] {
    if (self->Observer()) self->QuerySelectedPair();
  });
}

void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  PcCore& core = CoreOf(data);
  auto wrapped = GstDataChannel::Wrap(channel, core.queue);
  core.Notify([wrapped](PeerConnectionObserver* o) { o->OnDataChannel(wrapped); });
}

void OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  PcCore& core = CoreOf(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  const gchar* media = s ? gst_structure_get_string(s, "media") : nullptr;
  const gchar* name = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
  std::unique_ptr<VideoDecoder> decoder;
  if (media && name && !strcmp(media, "video") && core.decoders)
    decoder = core.decoders->Create(core.env, SdpVideoFormat(name));
  if (caps) gst_caps_unref(caps);
  GstElement* parent = GST_ELEMENT(gst_element_get_parent(webrtc));
  if (!decoder) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add(GST_BIN(parent), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(parent);
    return;
  }
  auto track = make_ref_counted<RemoteVideoTrack>();
  GstElement* depay = gst_element_factory_make(decoder->DepayloaderElement().c_str(), nullptr);
  GstElement* dec = gst_element_factory_make(decoder->DecoderElement().c_str(), nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstCaps* raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
  g_object_set(sink, "caps", raw, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  gst_caps_unref(raw);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = OnDecodedSample;
  track->AddRef();
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, track.get(),
                             [](gpointer p) { static_cast<RemoteVideoTrack*>(p)->Release(); });
  gst_bin_add_many(GST_BIN(parent), depay, dec, sink, nullptr);
  gst_element_link_many(depay, dec, sink, nullptr);
  GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
  track->AddRef();
  gst_pad_add_probe(depaySink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    NoteRtpProbe, track.get(), [](gpointer p) { static_cast<RemoteVideoTrack*>(p)->Release(); });
  for (GstElement* e : {sink, dec, depay}) gst_element_sync_state_with_parent(e);
  gst_pad_link(pad, depaySink);
  gst_object_unref(depaySink);
  gst_object_unref(parent);
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    core.remoteTracks.push_back(track);
  }
  scoped_refptr<RtpTransceiverInterface> transceiver(new RefCountedObject<RemoteVideoReceiver>(track));
  core.Notify([transceiver](PeerConnectionObserver* o) { o->OnTrack(transceiver); });
}

GstPadProbeReturn InboundProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<std::int64_t>*>(data)->store(MonotonicNs());
  return GST_PAD_PROBE_OK;
}

void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  CoreOf(data).rtcp->OnElementAdded(element);
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || strcmp(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
  GstPad* src = gst_element_get_static_pad(element, "src");
  if (!src) return;
  auto* holder = new CoreRef(*static_cast<CoreRef*>(data));
  gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), InboundProbe,
                    &(*holder)->lastInboundNs, [](gpointer) {});
  // The core outlives the pipeline; the holder goes with the probe's element.
  g_object_set_data_full(G_OBJECT(element), "corvel-core", holder, [](gpointer p) { delete static_cast<CoreRef*>(p); });
  gst_object_unref(src);
}

// ---------------------------------------------------------------- classes

class GstPeerConnection : public PeerConnectionInterface {
 public:
  GstPeerConnection(std::shared_ptr<PcCore> core, scoped_refptr<PeerConnectionFactoryInterface> factory)
      : core_(std::move(core)), factory_(std::move(factory)) {}

  const SessionDescriptionInterface* remote_description() const override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->remote.get();
  }

  void SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* raw) override {
    std::unique_ptr<SessionDescriptionInterface> desc(raw);
    scoped_refptr<SetSessionDescriptionObserver> obs(observer);
    if (!desc) return Fail(obs, "no description");
    GstWebRTCSessionDescription* gdesc = ToGstDescription(*desc);
    if (!gdesc) return Fail(obs, "unusable description");
    const bool offer = desc->GetType() == SdpType::kOffer;
    std::shared_ptr<SessionDescriptionInterface> keep(std::move(desc));
    GstPromise* promise =
        MakePromise(core_, [core = core_, obs, keep, offer](const GstStructure*, const std::string& error) {
          core->queue->Post([core, obs, keep, offer, error] {
            if (!error.empty()) {
              GST_WARNING("remote description refused: %s", error.c_str());
              obs->OnFailure(RTCError::Error(error));
              return;
            }
            bool open = false;
            {
              std::lock_guard<std::mutex> lock(core->mutex);
              open = !core->closed;
              if (open) core->remote = keep->Clone();
            }
            if (open && offer) open = core->WhileOpen([&] { core->ConfigureForRemoteOffer(); });
            if (open)
              obs->OnSuccess();
            else
              obs->OnFailure(RTCError::Error("the connection is closed"));
          });
        });
    // Closed: the interrupted promise answers the observer.
    if (!core_->WhileOpen([&] { g_signal_emit_by_name(core_->webrtc, "set-remote-description", gdesc, promise); }))
      gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(gdesc);
  }

  void SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* raw) override {
    std::unique_ptr<SessionDescriptionInterface> desc(raw);
    scoped_refptr<SetSessionDescriptionObserver> obs(observer);
    if (!desc) return Fail(obs, "no description");
    GstWebRTCSessionDescription* gdesc = ToGstDescription(*desc);
    if (!gdesc) return Fail(obs, "unusable description");
    std::shared_ptr<SessionDescriptionInterface> keep(std::move(desc));
    GstPromise* promise = MakePromise(core_, [core = core_, obs, keep](const GstStructure*, const std::string& error) {
      core->queue->Post([core, obs, keep, error] {
        if (!error.empty()) {
          GST_WARNING("local description refused: %s", error.c_str());
          obs->OnFailure(RTCError::Error(error));
        } else {
          {
            std::lock_guard<std::mutex> lock(core->mutex);
            core->local = keep->Clone();
          }
          obs->OnSuccess();
        }
        core->ReleaseHeld();
      });
    });
    const bool open = core_->WhileOpen([&] {
      if (core_->queue->IsCurrent()) core_->localPending = true;
      g_signal_emit_by_name(core_->webrtc, "set-local-description", gdesc, promise);
    });
    if (!open) gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(gdesc);
  }

  void CreateOffer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) override {
    scoped_refptr<CreateSessionDescriptionObserver> obs(observer);
    bool prepared = false;
    const bool open = core_->WhileOpen([&] {
      prepared = core_->PrepareLocalOffer(options.offer_to_receive_video > 0);
      if (prepared) Create("create-offer", "offer", SdpType::kOffer, obs);
    });
    if (!open) return Fail(obs, "the connection is closed");
    if (!prepared) Fail(obs, "no codec for the offer");
  }

  void CreateAnswer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions&) override {
    scoped_refptr<CreateSessionDescriptionObserver> obs(observer);
    if (!core_->WhileOpen([&] { Create("create-answer", "answer", SdpType::kAnswer, obs); }))
      Fail(obs, "the connection is closed");
  }

  bool AddIceCandidate(const IceCandidateInterface* candidate) override {
    if (!candidate) return false;
    std::string text;
    candidate->ToString(&text);
    guint index = 0;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->closed || !core_->remote) return false;
      std::string sdpText;
      core_->remote->ToString(&sdpText);
      SdpHolder sdp(sdpText);
      if (!sdp.message) return false;
      const guint count = gst_sdp_message_medias_len(sdp.message);
      const std::string mid = candidate->sdp_mid();
      if (!mid.empty()) {
        index = G_MAXUINT;
        for (guint i = 0; i < count; ++i) {
          const gchar* m = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp.message, i), "mid");
          if (m && mid == m) index = i;
        }
        if (index == G_MAXUINT) return false;
      } else {
        if (candidate->sdp_mline_index() < 0 || static_cast<guint>(candidate->sdp_mline_index()) >= count)
          return false;
        index = static_cast<guint>(candidate->sdp_mline_index());
      }
    }
    return core_->WhileOpen([&] { g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", index, text.c_str()); });
  }

  RTCErrorOr<scoped_refptr<RtpSenderInterface>> AddTrack(scoped_refptr<VideoTrackInterface> track,
                                                         const std::vector<std::string>& streamIds) override {
    if (!track || track->kind() != MediaStreamTrackInterface::kVideoKind) return RTCError::Error("not a video track");
    if (core_->sender) return RTCError::Error("the connection already sends a track");
    std::uint32_t ssrc = 0;
    while (ssrc == 0) ssrc = g_random_int();
    core_->rtcp->SetMediaSsrc(ssrc);
    core_->sender = make_ref_counted<GstVideoSender>(core_->pipeline, core_->epochNtpMs, track, ssrc,
                                                     streamIds.empty() ? std::string() : streamIds.front());
    track->AddOrUpdateSink(core_->sender.get(), VideoSinkWants{});
    return scoped_refptr<RtpSenderInterface>(core_->sender);
  }

  RTCError SetBitrate(const BitrateSettings& bitrate) override {
    if (bitrate.min_bitrate_bps && *bitrate.min_bitrate_bps < 0) return RTCError::Error("negative bitrate");
    if (bitrate.min_bitrate_bps && bitrate.max_bitrate_bps && *bitrate.min_bitrate_bps > *bitrate.max_bitrate_bps)
      return RTCError::Error("minimum bitrate above maximum");
    if (core_->sender)
      core_->sender->SetBitrateLimits(bitrate.min_bitrate_bps, bitrate.start_bitrate_bps, bitrate.max_bitrate_bps);
    return RTCError::OK();
  }

  RTCErrorOr<scoped_refptr<DataChannelInterface>> CreateDataChannelOrError(const std::string& label,
                                                                         const DataChannelInit* init) override {
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init ? init->ordered : TRUE,
                                              nullptr);
    if (init && init->maxRetransmits >= 0)
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, init->maxRetransmits, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    core_->WhileOpen(
        [&] { g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), options, &channel); });
    gst_structure_free(options);
    if (!channel) return RTCError::Error("data channel refused");
    auto wrapped = GstDataChannel::Wrap(channel, core_->queue);
    g_object_unref(channel);
    return wrapped;
  }

  void Close() override {
    std::lock_guard<std::mutex> use(core_->useMutex);
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->closed) return;
      core_->closed = true;
      core_->observer = nullptr;
    }
    if (core_->sender) core_->sender->Detach();
    core_->pairWatch.reset();
    for (gulong id : core_->webrtcHandlers) g_signal_handler_disconnect(core_->webrtc, id);
    core_->webrtcHandlers.clear();
    if (core_->pipelineHandler) g_signal_handler_disconnect(core_->pipeline, core_->pipelineHandler);
    gst_element_set_state(core_->pipeline, GST_STATE_NULL);
    if (core_->ice) gst_object_unref(core_->ice);
    gst_object_unref(core_->webrtc);
    gst_object_unref(core_->pipeline);
    core_->ice = nullptr;
    core_->webrtc = nullptr;
    core_->pipeline = nullptr;
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->remoteTracks.clear();
  }

 protected:
  ~GstPeerConnection() override { Close(); }

 private:
  // The answer comes on the signalling thread, as every other does.
  template <class Observer>
  void Fail(const scoped_refptr<Observer>& obs, const char* why) {
    core_->queue->Post([obs, text = std::string(why)] { obs->OnFailure(RTCError::Error(text)); });
  }

  // Under useMutex.
  void Create(const char* action, const char* field, SdpType type, scoped_refptr<CreateSessionDescriptionObserver> obs) {
    GstPromise* promise = MakePromise(core_, [core = core_, obs, field, type](const GstStructure* reply,
                                                                              const std::string& error) {
      std::string text;
      if (error.empty() && reply) {
        GstWebRTCSessionDescription* desc = nullptr;
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        if (desc) {
          text = SdpText(desc->sdp);
          gst_webrtc_session_description_free(desc);
        }
      }
      core->queue->Post([obs, text, type, error] {
        if (text.empty()) {
          GST_WARNING("description not created: %s", error.c_str());
          obs->OnFailure(RTCError::Error(error.empty() ? "no description" : error));
          return;
        }
        obs->OnSuccess(MakeSessionDescription(type, text).release());
      });
    });
    g_signal_emit_by_name(core_->webrtc, action, nullptr, promise);
    gst_promise_unref(promise);
  }

  std::shared_ptr<PcCore> core_;
  scoped_refptr<PeerConnectionFactoryInterface> factory_;
};

// stun:host:port → stun://host:port; turn:host:port?transport=x with user and
// password → turn://user:password@host:port?transport=x. A turns: server
// yields an empty text: libnice in standard ICE mode would speak plain TCP to
// it, so it is left out rather than used without its TLS.
std::optional<std::string> GstIceUrl(const std::string& url, const std::string& user, const std::string& password,
                                     bool* isTurn) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  if (rest.empty()) return std::nullopt;
  if (scheme == "stun" || scheme == "stuns") {
    *isTurn = false;
    return scheme + "://" + rest;
  }
  if (scheme == "turn") {
    *isTurn = true;
    gchar* u = g_uri_escape_string(user.c_str(), nullptr, FALSE);
    gchar* p = g_uri_escape_string(password.c_str(), nullptr, FALSE);
    std::string result = scheme + "://" + u + ":" + p + "@" + rest;
    g_free(u);
    g_free(p);
    return result;
  }
  if (scheme == "turns") {
    *isTurn = true;
    return std::string();
  }
  return std::nullopt;
}

class GstPeerConnectionFactory : public PeerConnectionFactoryInterface {
 public:
  explicit GstPeerConnectionFactory(PeerConnectionFactoryDependencies deps) : deps_(std::move(deps)) {}

  RTCErrorOr<scoped_refptr<PeerConnectionInterface>> CreatePeerConnectionOrError(
      const PeerConnectionInterface::RTCConfiguration& configuration, PeerConnectionDependencies dependencies) override {
    if (!deps_.signaling_thread) return RTCError::Error("no signalling thread");
    if (!dependencies.observer) return RTCError::Error("no observer");
    // Only the first STUN server is used; every TURN server is added in order.
    std::optional<std::string> stun;
    std::vector<std::string> turns;
    for (const auto& server : configuration.servers) {
      for (const auto& url : server.urls) {
        bool isTurn = false;
        auto converted = GstIceUrl(url, server.username, server.password, &isTurn);
        if (!converted) return RTCError::Error("unusable ICE server address");
        if (converted->empty()) {
          GST_WARNING("TURN over TLS is not available; %s is not used", url.c_str());
          continue;
        }
        if (isTurn) turns.push_back(*converted);
        else if (!stun) stun = converted;
      }
    }
    auto core = std::make_shared<PcCore>();
    core->queue = deps_.signaling_thread->queue();
    core->encoders = deps_.video_encoder_factory.get();
    core->decoders = deps_.video_decoder_factory.get();
    core->observer = dependencies.observer;
    // Each report goes to the sender on the signalling thread, with the
    // sender's counters as it gets there.
    core->rtcp = std::make_shared<RtcpFeedback>([weak = std::weak_ptr<PcCore>(core)](SendFeedback feedback) {
      auto self = weak.lock();
      if (!self) return;
      self->queue->Post([self, feedback]() mutable {
        if (!self->Observer() || !self->sender || !self->sender->linked()) return;
        self->sender->OnFeedback(feedback);
        self->rtcp->SetTargetBps(self->sender->TargetBitrate());
      });
    });
    core->pipeline = gst_pipeline_new(nullptr);
    core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!core->pipeline || !core->webrtc) {
      if (core->pipeline) gst_object_unref(core->pipeline);
      if (core->webrtc) gst_object_unref(core->webrtc);
      return RTCError::Error("webrtcbin is missing");
    }
    gst_object_ref(core->webrtc);
    gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
    gst_util_set_object_arg(G_OBJECT(core->webrtc), "bundle-policy", "max-bundle");
    if (stun) g_object_set(core->webrtc, "stun-server", stun->c_str(), nullptr);
    for (const auto& turn : turns) {
      gboolean added = FALSE;
      g_signal_emit_by_name(core->webrtc, "add-turn-server", turn.c_str(), &added);
      if (!added) {
        gst_object_unref(core->webrtc);
        gst_object_unref(core->pipeline);
        return RTCError::Error("TURN server refused");
      }
    }
    // Candidates from every local address, loopback included: libnice offers
    // none on loopback by itself, and once one address is given it uses only
    // the given ones.
    g_object_get(core->webrtc, "ice-agent", &core->ice, nullptr);
    if (core->ice) {
      GList* ips = nice_interfaces_get_local_ips(TRUE);
      for (GList* i = ips; i; i = i->next) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(core->ice, "add-local-ip-address", static_cast<const gchar*>(i->data), &ok);
      }
      g_list_free_full(ips, g_free);
    }
    // Running time counts from a whole millisecond of the wall clock, so RTP
    // timestamps follow capture times (see GstVideoSender::Link).
    GstClock* clock = GST_CLOCK(g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr));
    gst_pipeline_use_clock(GST_PIPELINE(core->pipeline), clock);
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime epoch = now - now % GST_MSECOND;
    core->epochNtpMs = static_cast<std::int64_t>(epoch / GST_MSECOND) + kNtpUnixOffsetMs;
    gst_element_set_start_time(core->pipeline, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(core->pipeline, epoch);

    auto connect = [&core](const char* signal, GCallback callback) {
      core->webrtcHandlers.push_back(
          g_signal_connect_data(core->webrtc, signal, callback, new CoreRef(core), DeleteCoreRef, GConnectFlags(0)));
    };
    connect("on-ice-candidate", G_CALLBACK(OnIceCandidateSignal));
    connect("notify::ice-gathering-state", G_CALLBACK(OnGatheringState));
    connect("notify::connection-state", G_CALLBACK(OnConnectionState));
    connect("notify::ice-connection-state", G_CALLBACK(OnIceConnectionState));
    connect("on-data-channel", G_CALLBACK(OnDataChannelSignal));
    connect("pad-added", G_CALLBACK(OnPadAdded));
    core->pipelineHandler = g_signal_connect_data(core->pipeline, "deep-element-added", G_CALLBACK(OnDeepElementAdded),
                                                  new CoreRef(core), DeleteCoreRef, GConnectFlags(0));
    if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      auto pc = make_ref_counted<GstPeerConnection>(core, scoped_refptr<PeerConnectionFactoryInterface>(this));
      pc->Close();
      return RTCError::Error("the pipeline does not start");
    }
    core->ScheduleWatchdog();
    return scoped_refptr<PeerConnectionInterface>(
        make_ref_counted<GstPeerConnection>(core, scoped_refptr<PeerConnectionFactoryInterface>(this)));
  }

  scoped_refptr<VideoTrackInterface> CreateVideoTrack(scoped_refptr<VideoTrackSourceInterface> source,
                                                      const std::string& id) override {
    if (!source) return nullptr;
    return make_ref_counted<VideoTrack>(id, std::move(source));
  }

 private:
  PeerConnectionFactoryDependencies deps_;
};

}  // namespace

void EnableMedia(PeerConnectionFactoryDependencies& dependencies) { dependencies.media_enabled = true; }

scoped_refptr<PeerConnectionFactoryInterface> CreateModularPeerConnectionFactory(
    PeerConnectionFactoryDependencies dependencies) {
  if (!InitializeEngine() || !dependencies.media_enabled) return nullptr;
  return make_ref_counted<GstPeerConnectionFactory>(std::move(dependencies));
}

bool InitializeEngine() {
  static const bool ready = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    RegisterStaticPlugins();
    GST_DEBUG_CATEGORY_INIT(corvel_engine_debug, "corvel-engine", 0, "remote host WebRTC engine");
    for (const char* name : {"webrtcbin", "appsrc", "appsink", "capsfilter", "vp8enc", "vp8dec", "rtpvp8pay",
                             "rtpvp8depay", "nicesrc", "nicesink", "dtlssrtpenc", "sctpenc"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) {
        GST_ERROR("GStreamer element %s is missing", name);
        return false;
      }
      gst_object_unref(factory);
    }
    return true;
  }();
  return ready;
}

}  // namespace corvel::remote::engine
