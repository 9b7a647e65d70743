#include "engine/gst_data_channel.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace corvel::remote::engine {

namespace {

using CoreRef = std::shared_ptr<GstDataChannel::Core>;

void DeleteCoreRef(gpointer data, GClosure*) { delete static_cast<CoreRef*>(data); }

void OnMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  (*static_cast<CoreRef*>(data))->Deliver(DataBuffer(text ? std::string(text) : std::string(), false));
}

void OnMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const void* raw = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
  std::string copy = raw ? std::string(static_cast<const char*>(raw), size) : std::string();
  (*static_cast<CoreRef*>(data))->Deliver(DataBuffer(std::move(copy), true));
}

void OnStateSignal(GstWebRTCDataChannel*, gpointer data) { (*static_cast<CoreRef*>(data))->Changed(); }

}  // namespace

void GstDataChannel::Core::Deliver(DataBuffer buffer) {
  std::shared_ptr<TaskQueue> target;
  {
    std::lock_guard<std::mutex> lock(mutex);
    target = queue;
  }
  if (!target) return;
  target->Post([self = shared_from_this(), buffer = std::move(buffer)] {
    DataChannelObserver* observer;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      observer = self->observer;
    }
    if (observer) observer->OnMessage(buffer);
  });
}

void GstDataChannel::Core::Changed() {
  std::shared_ptr<TaskQueue> target;
  {
    std::lock_guard<std::mutex> lock(mutex);
    target = queue;
  }
  if (!target) return;
  target->Post([self = shared_from_this()] {
    DataChannelObserver* observer;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      observer = self->observer;
    }
    if (observer) observer->OnStateChange();
  });
}


GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<TaskQueue> queue)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))), core_(std::make_shared<Core>()) {
  core_->queue = std::move(queue);
  handlers_[0] = g_signal_connect_data(channel_, "on-message-string", G_CALLBACK(OnMessageString),
                                       new CoreRef(core_), DeleteCoreRef, GConnectFlags(0));
  handlers_[1] = g_signal_connect_data(channel_, "on-message-data", G_CALLBACK(OnMessageData), new CoreRef(core_),
                                       DeleteCoreRef, GConnectFlags(0));
  handlers_[2] = g_signal_connect_data(channel_, "on-open", G_CALLBACK(OnStateSignal), new CoreRef(core_),
                                       DeleteCoreRef, GConnectFlags(0));
  handlers_[3] = g_signal_connect_data(channel_, "on-close", G_CALLBACK(OnStateSignal), new CoreRef(core_),
                                       DeleteCoreRef, GConnectFlags(0));
}

GstDataChannel::~GstDataChannel() {
  for (unsigned long id : handlers_)
    if (id) g_signal_handler_disconnect(channel_, id);
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->observer = nullptr;
  }
  g_object_unref(channel_);
}

scoped_refptr<DataChannelInterface> GstDataChannel::Wrap(GstWebRTCDataChannel* channel,
                                                         std::shared_ptr<TaskQueue> queue) {
  if (!channel) return nullptr;
  return make_ref_counted<GstDataChannel>(channel, std::move(queue));
}

std::string GstDataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  std::string result = label ? label : "";
  g_free(label);
  return result;
}

DataChannelInterface::DataState GstDataChannel::state() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return kConnecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return kOpen;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return kClosing;
    default: return kClosed;
  }
}

void GstDataChannel::RegisterObserver(DataChannelObserver* observer) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->observer = observer;
}

void GstDataChannel::UnregisterObserver() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->observer = nullptr;
}

bool GstDataChannel::Send(const DataBuffer& buffer) {
  if (state() != kOpen) return false;
  GError* error = nullptr;
  gboolean ok;
  if (buffer.binary) {
    GBytes* bytes = g_bytes_new(buffer.data.data(), buffer.data.size());
    ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
  } else {
    ok = gst_webrtc_data_channel_send_string_full(channel_, buffer.data.c_str(), &error);
  }
  if (error) g_error_free(error);
  return ok;
}

void GstDataChannel::Close() { gst_webrtc_data_channel_close(channel_); }

}  // namespace corvel::remote::engine
