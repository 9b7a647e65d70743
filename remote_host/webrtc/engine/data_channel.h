// Data channels: text and binary messages over SCTP.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ref_count.h"

namespace corvel::remote::engine {

struct DataBuffer {
  DataBuffer(std::string d, bool b) : data(std::move(d)), binary(b) {}
  explicit DataBuffer(std::string text) : data(std::move(text)), binary(false) {}
  std::size_t size() const { return data.size(); }
  std::string data;
  bool binary;
};

struct DataChannelInit {
  bool ordered = true;
  int maxRetransmits = -1;
  bool negotiated = false;
  std::string protocol;
  int id = -1;
};

class DataChannelObserver {
 public:
  virtual void OnStateChange() {}
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  virtual bool IsOkToCallOnTheNetworkThread() { return false; }

 protected:
  virtual ~DataChannelObserver() = default;
};

class DataChannelInterface : public RefCountInterface {
 public:
  enum DataState { kConnecting, kOpen, kClosing, kClosed };
  virtual std::string label() const = 0;
  virtual DataState state() const = 0;
  // Messages and state changes reach the observer on the signalling thread.
  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  virtual void UnregisterObserver() = 0;
  virtual bool Send(const DataBuffer& buffer) = 0;
  virtual void Close() = 0;

 protected:
  ~DataChannelInterface() override = default;
};

}  // namespace corvel::remote::engine
