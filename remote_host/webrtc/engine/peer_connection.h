// The peer connection and what negotiates it: descriptions, candidates,
// observers, senders, receivers, and the factory that makes connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/codecs.h"
#include "engine/data_channel.h"
#include "engine/frame_transformer.h"
#include "engine/ref_count.h"
#include "engine/thread.h"
#include "engine/video.h"

namespace corvel::remote::engine {

struct RTCError {
  static RTCError OK() { return RTCError{}; }
  static RTCError Error(std::string m) { return RTCError{false, std::move(m)}; }
  bool ok() const { return isOk; }
  const char* message() const { return text.c_str(); }
  bool isOk = true;
  std::string text;
};

template <class T>
class RTCErrorOr {
 public:
  RTCErrorOr(RTCError e) : error_(std::move(e)) {}
  RTCErrorOr(T value) : value_(std::move(value)) {}
  bool ok() const { return error_.ok(); }
  const RTCError& error() const { return error_; }
  T MoveValue() { return std::move(value_); }

 private:
  RTCError error_;
  T value_{};
};

enum class SdpType { kOffer, kPrAnswer, kAnswer, kRollback };
const char* SdpTypeToString(SdpType type);
std::optional<SdpType> SdpTypeFromString(const std::string& text);

class SessionDescriptionInterface {
 public:
  virtual ~SessionDescriptionInterface() = default;
  virtual SdpType GetType() const = 0;
  std::string type() const { return SdpTypeToString(GetType()); }
  virtual bool ToString(std::string* out) const = 0;
  virtual std::unique_ptr<SessionDescriptionInterface> Clone() const = 0;
};
// A description of the given text as it stands, unchecked.
std::unique_ptr<SessionDescriptionInterface> MakeSessionDescription(SdpType type, std::string sdp);
// Null when the text is not a usable session description.
std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(SdpType type, const std::string& sdp);

class IceCandidateInterface {
 public:
  virtual ~IceCandidateInterface() = default;
  virtual std::string sdp_mid() const = 0;
  virtual int sdp_mline_index() const = 0;
  // The candidate attribute without "a=", e.g. "candidate:1 1 UDP ...".
  virtual bool ToString(std::string* out) const = 0;
};
// A candidate of the given text as it stands, unchecked.
std::unique_ptr<IceCandidateInterface> MakeIceCandidate(std::string mid, int index, std::string text);
// Null when the text is not a candidate attribute.
std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid, int sdp_mline_index,
                                                          const std::string& sdp);

class CreateSessionDescriptionObserver : public RefCountInterface {
 public:
  virtual void OnSuccess(SessionDescriptionInterface* desc) = 0;
  virtual void OnFailure(RTCError error) = 0;

 protected:
  ~CreateSessionDescriptionObserver() override = default;
};

class SetSessionDescriptionObserver : public RefCountInterface {
 public:
  virtual void OnSuccess() = 0;
  virtual void OnFailure(RTCError error) = 0;

 protected:
  ~SetSessionDescriptionObserver() override = default;
};

// One candidate of a selected pair.
struct Candidate {
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string protocol;
  std::string relay_protocol;
  bool is_relay() const { return type == "relay"; }
};
struct CandidatePair {
  Candidate local;
  Candidate remote;
  const Candidate& local_candidate() const { return local; }
  const Candidate& remote_candidate() const { return remote; }
};
struct CandidatePairChangeEvent {
  CandidatePair selected_candidate_pair;
};

class RtpReceiverInterface : public RefCountInterface {
 public:
  virtual scoped_refptr<MediaStreamTrackInterface> track() const = 0;
};

class RtpTransceiverInterface : public RefCountInterface {
 public:
  virtual scoped_refptr<RtpReceiverInterface> receiver() const = 0;
};

enum class DegradationPreference { DISABLED, MAINTAIN_FRAMERATE, MAINTAIN_RESOLUTION, BALANCED };

struct RtpEncodingParameters {
  double bitrate_priority = 1.0;
  std::optional<int> max_bitrate_bps;
  std::optional<int> min_bitrate_bps;
  std::optional<double> max_framerate;
  std::optional<double> scale_resolution_down_by;
};

struct RtpParameters {
  std::optional<DegradationPreference> degradation_preference;
  std::vector<RtpEncodingParameters> encodings;
};

class RtpSenderInterface : public RefCountInterface {
 public:
  virtual RtpParameters GetParameters() const = 0;
  virtual RTCError SetParameters(const RtpParameters& parameters) = 0;
  virtual void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) = 0;
};

class PeerConnectionInterface : public RefCountInterface {
 public:
  enum class SignalingState { kStable, kHaveLocalOffer, kHaveRemoteOffer, kClosed };
  enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
  enum IceGatheringState { kIceGatheringNew, kIceGatheringGathering, kIceGatheringComplete };
  enum class SdpSemantics { kPlanB, kUnifiedPlan };

  struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string password;
  };
  struct RTCConfiguration {
    SdpSemantics sdp_semantics = SdpSemantics::kUnifiedPlan;
    std::vector<IceServer> servers;
  };
  struct RTCOfferAnswerOptions {
    static constexpr int kUndefined = -1;
    int offer_to_receive_video = kUndefined;
    int offer_to_receive_audio = kUndefined;
  };
  struct BitrateSettings {
    std::optional<int> min_bitrate_bps;
    std::optional<int> start_bitrate_bps;
    std::optional<int> max_bitrate_bps;
  };

  virtual const SessionDescriptionInterface* remote_description() const = 0;
  virtual void SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) = 0;
  virtual void SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) = 0;
  virtual void CreateOffer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) = 0;
  virtual void CreateAnswer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) = 0;
  virtual bool AddIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual RTCErrorOr<scoped_refptr<RtpSenderInterface>> AddTrack(scoped_refptr<VideoTrackInterface> track,
                                                                 const std::vector<std::string>& stream_ids) = 0;
  virtual RTCError SetBitrate(const BitrateSettings& bitrate) = 0;
  virtual RTCErrorOr<scoped_refptr<DataChannelInterface>> CreateDataChannelOrError(const std::string& label,
                                                                                 const DataChannelInit* init) = 0;
  virtual void Close() = 0;

 protected:
  ~PeerConnectionInterface() override = default;
};

// Every notification runs on the signalling thread, in the order the
// connection produced them.
class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void OnSignalingChange(PeerConnectionInterface::SignalingState) {}
  virtual void OnDataChannel(scoped_refptr<DataChannelInterface> data_channel) = 0;
  virtual void OnRenegotiationNeeded() {}
  virtual void OnConnectionChange(PeerConnectionInterface::PeerConnectionState) {}
  virtual void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) = 0;
  virtual void OnIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual void OnIceSelectedCandidatePairChanged(const CandidatePairChangeEvent&) {}
  virtual void OnTrack(scoped_refptr<RtpTransceiverInterface>) {}
};

struct PeerConnectionDependencies {
  explicit PeerConnectionDependencies(PeerConnectionObserver* o) : observer(o) {}
  PeerConnectionObserver* observer;
};

struct PeerConnectionFactoryDependencies {
  Thread* signaling_thread = nullptr;
  std::unique_ptr<Environment> env;
  std::unique_ptr<VideoEncoderFactory> video_encoder_factory;
  std::unique_ptr<VideoDecoderFactory> video_decoder_factory;
  bool media_enabled = false;
};
// Audio has no counterpart: the host sends none and answers audio inactive.
void EnableMedia(PeerConnectionFactoryDependencies& dependencies);

class PeerConnectionFactoryInterface : public RefCountInterface {
 public:
  virtual RTCErrorOr<scoped_refptr<PeerConnectionInterface>> CreatePeerConnectionOrError(
      const PeerConnectionInterface::RTCConfiguration& configuration, PeerConnectionDependencies dependencies) = 0;
  virtual scoped_refptr<VideoTrackInterface> CreateVideoTrack(scoped_refptr<VideoTrackSourceInterface> source,
                                                              const std::string& id) = 0;

 protected:
  ~PeerConnectionFactoryInterface() override = default;
};
scoped_refptr<PeerConnectionFactoryInterface> CreateModularPeerConnectionFactory(
    PeerConnectionFactoryDependencies dependencies);

// GStreamer once per process; false when the elements the engine needs are
// missing.
bool InitializeEngine();

}  // namespace corvel::remote::engine
