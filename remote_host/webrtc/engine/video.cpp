#include "engine/video.h"

namespace corvel::remote::engine {

namespace {
int RoundUp4(int v) { return (v + 3) & ~3; }
}  // namespace

I420Buffer::I420Buffer(int width, int height)
    : width_(width),
      height_(height),
      strideY_(RoundUp4(width)),
      strideUV_(RoundUp4((width + 1) / 2)) {
  const std::size_t ySize = static_cast<std::size_t>(strideY_) * height;
  const std::size_t uvSize = static_cast<std::size_t>(strideUV_) * ((height + 1) / 2);
  offsetU_ = ySize;
  offsetV_ = ySize + uvSize;
  data_.resize(ySize + 2 * uvSize);
}

scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return make_ref_counted<I420Buffer>(width, height);
}

scoped_refptr<I420Buffer> VideoFrameBufferPool::CreateI420Buffer(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Buffers of another size are of no further use: the desktop changed.
  buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(),
                                [&](const auto& b) { return b->width() != width || b->height() != height; }),
                 buffers_.end());
  for (const auto& buffer : buffers_)
    if (buffer->HasOneRef()) return buffer;
  if (buffers_.size() >= max_) return nullptr;
  buffers_.emplace_back(new RefCountedObject<I420Buffer>(width, height));
  return buffers_.back();
}

void VideoBroadcaster::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sinks_) {
    if (entry.first == sink) {
      entry.second = wants;
      return;
    }
  }
  sinks_.emplace_back(sink, wants);
}

void VideoBroadcaster::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(), [sink](const auto& e) { return e.first == sink; }),
               sinks_.end());
}

void VideoBroadcaster::OnFrame(const VideoFrame& frame) {
  // Held while delivering, as sinks may only go away between frames.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sinks_) entry.first->OnFrame(frame);
}

std::size_t VideoBroadcaster::sink_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

void VideoTrackSource::RegisterObserver(ObserverInterface* observer) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  observers_.push_back(observer);
}

void VideoTrackSource::UnregisterObserver(ObserverInterface* observer) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

std::size_t VideoTrackSource::observer_count() const {
  std::lock_guard<std::mutex> lock(observerMutex_);
  return observers_.size();
}

}  // namespace corvel::remote::engine
