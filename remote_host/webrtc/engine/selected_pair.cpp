#include "engine/selected_pair.h"

GST_DEBUG_CATEGORY_EXTERN(corvel_engine_debug);
#define GST_CAT_DEFAULT corvel_engine_debug

namespace corvel::remote::engine {

namespace {

constexpr guint kRelayedOverUdpTypePreference = 30;
constexpr guint kRelayedOverTcpTypePreference = 20;

// Stats ids name the candidates of the selected pair; their type labels are
// not trusted (1.22 swaps local and remote).
Candidate ReadCandidate(const GstStructure* reply, const std::string& id, bool local) {
  Candidate c;
  const GstStructure* s = nullptr;
  if (gst_structure_get(reply, id.c_str(), GST_TYPE_STRUCTURE, &s, nullptr) && s) {
    if (const gchar* v = gst_structure_get_string(s, "candidate-type")) c.type = v;
    if (const gchar* v = gst_structure_get_string(s, "protocol")) c.protocol = v;
    // webrtcbin's "relay-protocol" describes only a server set through its
    // "turn-server" property ("none" for the ones added here); the
    // candidate's priority tells how it reaches its server.
    guint priority = 0;
    if (local && c.is_relay() && gst_structure_get_uint(s, "priority", &priority))
      c.relay_protocol = RelayProtocolOfPriority(priority);
    gst_structure_free(const_cast<GstStructure*>(s));
  }
  return c;
}

}  // namespace

std::string RelayProtocolOfPriority(guint priority) {
  const guint preference = priority >> 24;
  if (preference == kRelayedOverUdpTypePreference) return "udp";
  if (preference == kRelayedOverTcpTypePreference) return "tcp";
  GST_WARNING("relayed candidate of type preference %u: its way to the TURN server is unknown", preference);
  return "";
}

std::optional<SelectedPair> SelectedPairOfStats(const GstStructure* reply) {
  struct Found {
    std::string localId, remoteId;
  } found;
  gst_structure_foreach(
      reply,
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        auto* f = static_cast<Found*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        GstWebRTCStatsType type;
        if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) &&
            type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
          const gchar* l = gst_structure_get_string(s, "local-candidate-id");
          const gchar* r = gst_structure_get_string(s, "remote-candidate-id");
          if (l && r) {
            f->localId = l;
            f->remoteId = r;
          }
        }
        return TRUE;
      },
      &found);
  if (found.localId.empty()) return std::nullopt;
  return SelectedPair{
      CandidatePairChangeEvent{{ReadCandidate(reply, found.localId, true), ReadCandidate(reply, found.remoteId, false)}},
      found.localId + "|" + found.remoteId};
}

std::unique_ptr<SelectedPairWatch> SelectedPairWatch::Start(GstElement* webrtc, std::function<void()> onChange) {
  // Bundled: every transceiver shares the first one's transport.
  GstWebRTCICETransport* ice = nullptr;
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers && i < transceivers->len && !ice; ++i) {
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "sender", &sender, nullptr);
    GstWebRTCDTLSTransport* dtls = nullptr;
    if (sender) g_object_get(sender, "transport", &dtls, nullptr);
    if (dtls) g_object_get(dtls, "transport", &ice, nullptr);
    if (dtls) gst_object_unref(dtls);
    if (sender) gst_object_unref(sender);
  }
  if (transceivers) g_array_unref(transceivers);
  if (!ice) {
    GST_WARNING("no ICE transport: changes of the selected pair are not seen");
    return nullptr;
  }
  // The closure owns the callback, so an emission under way when the watch
  // ends still has it.
  const gulong handler = g_signal_connect_data(
      ice, "on-selected-candidate-pair-change",
      G_CALLBACK(+[](GstWebRTCICETransport*, gpointer data) {
        GST_INFO("the ICE transport selected another pair");
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(onChange)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  return std::unique_ptr<SelectedPairWatch>(new SelectedPairWatch(ice, handler));
}

SelectedPairWatch::~SelectedPairWatch() {
  g_signal_handler_disconnect(transport_, handler_);
  gst_object_unref(transport_);
}

}  // namespace corvel::remote::engine
