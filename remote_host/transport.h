// The remote host's one WebRTC peer, behind a small facade. Everything that
// belongs to the engine lives in LibWebRtcTransport::Impl; the program links
// either the engine or a transport that cannot start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvel::remote {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// Filled by the join.
struct TransportConfig {
  std::string sessionId;     // carried for the caller, not read by the transport
  std::string sessionToken;  // carried for the caller, not read by the transport
  std::vector<IceServerConfig> iceServers;  // in the order of the join reply
  bool createControlChannel = false;
  bool sendScreen = false;
};

enum class TransportState : std::int32_t {
  DISCONNECTED = 0,
  CONNECTING = 1,
  CONNECTED = 2,
  FAILED = 3,
};

enum class TransportConnectionType : std::int32_t {
  UNKNOWN = 0,
  DIRECT = 1,
  TURN = 2,
};

enum class TransportProtocolType : std::int32_t {
  UNKNOWN = 0,
  UDP = 1,
  TCP = 2,
  TLS = 3,
};

// Callbacks: an empty one is never invoked.
using SignalCallback = std::function<void(const std::string& kind, const std::string& payload)>;
using MessageCallback = std::function<void(const std::string& text)>;
using FrameCallback = std::function<void(std::vector<std::uint8_t> pixels, std::int32_t width,
                                         std::int32_t height, std::int32_t stride,
                                         std::uint32_t rtpTimestamp)>;

class LibWebRtcTransport {
 public:
  class Impl;

  LibWebRtcTransport();
  // Does not stop the transport: owners call Stop first.
  virtual ~LibWebRtcTransport();
  LibWebRtcTransport(const LibWebRtcTransport&) = delete;
  LibWebRtcTransport& operator=(const LibWebRtcTransport&) = delete;

  virtual bool Start(const TransportConfig& config, SignalCallback signalCallback);
  virtual bool ApplyRemoteSignal(const std::string& kind, const std::string& payload);
  virtual bool PushFrame(const std::uint8_t* pixels, std::size_t length, std::uint32_t width,
                         std::uint32_t height, std::uint32_t stride, std::int64_t captureTimeUs);
  virtual bool Send(const std::string& text);
  virtual void SetMessageCallback(MessageCallback callback);
  virtual void SetFrameCallback(FrameCallback callback);
  // Main thread only, never from a transport callback.
  virtual void Stop();
  virtual TransportState State() const;
  virtual TransportConnectionType ConnectionType() const;
  virtual TransportProtocolType TransportProtocol() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::remote
