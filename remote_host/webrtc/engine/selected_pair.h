// The candidate pair the ICE transport has selected: read from webrtcbin's
// statistics, and watched for changes (a candidate trickled after the
// checks, a switch to another pair while connected).
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/peer_connection.h"

namespace corvel::remote::engine {

// How a relayed candidate reaches its TURN server, from the type preference
// libnice gives it (the top byte of its ICE priority): "udp" (30), "tcp"
// (20), or empty for any other.
std::string RelayProtocolOfPriority(guint priority);

struct SelectedPair {
  CandidatePairChangeEvent event;
  std::string path;  // the two candidates' stats ids: another pair is another path
};

// The selected pair of a get-stats reply, if it names one.
std::optional<SelectedPair> SelectedPairOfStats(const GstStructure* reply);

// Calls onChange on libnice's thread each time the selected pair of the
// connection's ICE transport changes, until destroyed.
class SelectedPairWatch {
 public:
  // Null when webrtcbin has no ICE transport yet.
  static std::unique_ptr<SelectedPairWatch> Start(GstElement* webrtc, std::function<void()> onChange);
  ~SelectedPairWatch();
  SelectedPairWatch(const SelectedPairWatch&) = delete;
  SelectedPairWatch& operator=(const SelectedPairWatch&) = delete;

 private:
  SelectedPairWatch(GstWebRTCICETransport* transport, gulong handler) : transport_(transport), handler_(handler) {}
  GstWebRTCICETransport* transport_;
  gulong handler_;
};

}  // namespace corvel::remote::engine
