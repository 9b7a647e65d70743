// A data channel of webrtcbin. Messages are posted to the signalling thread
// as they arrive, so none is lost between the channel's announcement and its
// observer's registration.
#pragma once

#include <memory>
#include <mutex>

#include "engine/data_channel.h"
#include "engine/thread.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace corvel::remote::engine {

class GstDataChannel : public DataChannelInterface {
 public:
  // Takes a reference of the channel.
  static scoped_refptr<DataChannelInterface> Wrap(GstWebRTCDataChannel* channel, std::shared_ptr<TaskQueue> queue);

  std::string label() const override;
  DataState state() const override;
  void RegisterObserver(DataChannelObserver* observer) override;
  void UnregisterObserver() override;
  bool Send(const DataBuffer& buffer) override;
  void Close() override;

  struct Core : std::enable_shared_from_this<Core> {
    std::mutex mutex;
    DataChannelObserver* observer = nullptr;
    std::shared_ptr<TaskQueue> queue;
    void Deliver(DataBuffer buffer);
    void Changed();
  };

 protected:
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<TaskQueue> queue);
  ~GstDataChannel() override;

 private:
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<Core> core_;
  unsigned long handlers_[4] = {};
};

}  // namespace corvel::remote::engine
