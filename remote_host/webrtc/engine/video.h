// Video frames, sinks and sources: what the desktop frames travel through on
// their way to the encoder, and decoded frames on their way to a sink.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/ref_count.h"

namespace corvel::remote::engine {

// Planar 4:2:0 in one block, laid out the way GStreamer lays out I420
// (row strides rounded up to 4), so the encoder takes it without a copy.
class I420Buffer : public RefCountInterface {
 public:
  static scoped_refptr<I420Buffer> Create(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int StrideY() const { return strideY_; }
  int StrideU() const { return strideUV_; }
  int StrideV() const { return strideUV_; }
  std::uint8_t* MutableDataY() { return data_.data(); }
  std::uint8_t* MutableDataU() { return data_.data() + offsetU_; }
  std::uint8_t* MutableDataV() { return data_.data() + offsetV_; }
  const std::uint8_t* DataY() const { return data_.data(); }
  const std::uint8_t* DataU() const { return data_.data() + offsetU_; }
  const std::uint8_t* DataV() const { return data_.data() + offsetV_; }
  std::size_t size() const { return data_.size(); }
  std::size_t OffsetU() const { return offsetU_; }
  std::size_t OffsetV() const { return offsetV_; }

 protected:
  I420Buffer(int width, int height);
  ~I420Buffer() override = default;

 private:
  int width_, height_, strideY_, strideUV_;
  std::size_t offsetU_, offsetV_;
  std::vector<std::uint8_t> data_;
};

// Hands out I420 buffers again once no one else holds them: a new 1080p
// buffer is 3 MB to allocate and zero, dearer than the conversion into it.
// One thread asks the pool; holders of its buffers may let go on any thread.
class VideoFrameBufferPool {
 public:
  explicit VideoFrameBufferPool(std::size_t max_number_of_buffers) : max_(max_number_of_buffers) {}
  // A buffer of that size held by no one else, with the contents of its last
  // use; null when every buffer the pool may keep is still held.
  scoped_refptr<I420Buffer> CreateI420Buffer(int width, int height);
  // Lets go of every buffer; those held elsewhere live on there.
  void Release() { buffers_.clear(); }

 private:
  std::size_t max_;
  std::vector<scoped_refptr<RefCountedObject<I420Buffer>>> buffers_;
};

enum VideoRotation { kVideoRotation_0 = 0 };

class VideoFrame {
 public:
  class Builder;
  friend class Builder;
  const scoped_refptr<I420Buffer>& video_frame_buffer() const { return buffer_; }
  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  std::int64_t timestamp_us() const { return timestampUs_; }
  std::int64_t ntp_time_ms() const { return ntpTimeMs_; }
  std::optional<std::int64_t> presentation_timestamp_us() const { return presentationUs_; }
  VideoRotation rotation() const { return rotation_; }
  std::uint32_t rtp_timestamp() const { return rtpTimestamp_; }

 private:
  scoped_refptr<I420Buffer> buffer_;
  std::int64_t timestampUs_ = 0;
  std::int64_t ntpTimeMs_ = 0;
  std::optional<std::int64_t> presentationUs_;
  VideoRotation rotation_ = kVideoRotation_0;
  std::uint32_t rtpTimestamp_ = 0;
};

class VideoFrame::Builder {
 public:
  Builder& set_video_frame_buffer(scoped_refptr<I420Buffer> b) { f_.buffer_ = std::move(b); return *this; }
  Builder& set_timestamp_us(std::int64_t t) { f_.timestampUs_ = t; return *this; }
  Builder& set_ntp_time_ms(std::int64_t t) { f_.ntpTimeMs_ = t; return *this; }
  Builder& set_presentation_timestamp_us(std::int64_t t) { f_.presentationUs_ = t; return *this; }
  Builder& set_rotation(VideoRotation r) { f_.rotation_ = r; return *this; }
  Builder& set_rtp_timestamp(std::uint32_t t) { f_.rtpTimestamp_ = t; return *this; }
  VideoFrame build() { return f_; }

 private:
  VideoFrame f_;
};

template <class FrameT>
class VideoSinkInterface {
 public:
  virtual ~VideoSinkInterface() = default;
  virtual void OnFrame(const FrameT& frame) = 0;
  virtual void OnDiscardedFrame() {}
};

struct VideoSinkWants {
  bool rotation_applied = false;
};

template <class FrameT>
class VideoSourceInterface {
 public:
  virtual ~VideoSourceInterface() = default;
  virtual void AddOrUpdateSink(VideoSinkInterface<FrameT>* sink, const VideoSinkWants& wants) = 0;
  virtual void RemoveSink(VideoSinkInterface<FrameT>* sink) = 0;
  virtual void RequestRefreshFrame() {}
};

// Fans frames out to its sinks on the caller's thread.
class VideoBroadcaster : public VideoSourceInterface<VideoFrame>, public VideoSinkInterface<VideoFrame> {
 public:
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override;
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;
  void OnFrame(const VideoFrame& frame) override;
  std::size_t sink_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<VideoSinkInterface<VideoFrame>*, VideoSinkWants>> sinks_;
};

class ObserverInterface {
 public:
  virtual void OnChanged() = 0;

 protected:
  virtual ~ObserverInterface() = default;
};

class NotifierInterface {
 public:
  virtual void RegisterObserver(ObserverInterface* observer) = 0;
  virtual void UnregisterObserver(ObserverInterface* observer) = 0;
  virtual ~NotifierInterface() = default;
};

enum class MediaSourceState { kInitializing, kLive, kEnded, kMuted };

class VideoTrackSourceInterface : public RefCountInterface,
                                  public NotifierInterface,
                                  public VideoSourceInterface<VideoFrame> {
 public:
  struct Stats {
    int input_width = 0;
    int input_height = 0;
  };
  virtual MediaSourceState state() const = 0;
  virtual bool remote() const = 0;
  virtual bool is_screencast() const = 0;
  virtual std::optional<bool> needs_denoising() const = 0;
  virtual bool GetStats(Stats* stats) = 0;
  virtual bool SupportsEncodedOutput() const = 0;
  virtual void GenerateKeyFrame() = 0;
  virtual void ProcessConstraints() {}

 protected:
  ~VideoTrackSourceInterface() override = default;
};

// Source state and observers; sink registration goes to source().
class VideoTrackSource : public VideoTrackSourceInterface {
 public:
  explicit VideoTrackSource(bool remote) : remote_(remote) {}
  MediaSourceState state() const override { return state_; }
  bool remote() const override { return remote_; }
  bool is_screencast() const override { return false; }
  std::optional<bool> needs_denoising() const override { return std::nullopt; }
  bool GetStats(Stats*) override { return false; }
  bool SupportsEncodedOutput() const override { return false; }
  void GenerateKeyFrame() override {}
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    source()->AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override { source()->RemoveSink(sink); }
  void RequestRefreshFrame() override {}
  void RegisterObserver(ObserverInterface* observer) override;
  void UnregisterObserver(ObserverInterface* observer) override;
  std::size_t observer_count() const;

 protected:
  ~VideoTrackSource() override = default;
  virtual VideoSourceInterface<VideoFrame>* source() = 0;

 private:
  MediaSourceState state_ = MediaSourceState::kInitializing;
  const bool remote_;
  mutable std::mutex observerMutex_;
  std::vector<ObserverInterface*> observers_;
};

class MediaStreamTrackInterface : public RefCountInterface {
 public:
  static constexpr const char kVideoKind[] = "video";
  static constexpr const char kAudioKind[] = "audio";
  virtual std::string kind() const = 0;
  virtual std::string id() const = 0;
};

class VideoTrackInterface : public MediaStreamTrackInterface, public VideoSourceInterface<VideoFrame> {
 public:
  enum class ContentHint { kNone, kFluid, kDetailed, kText };
  virtual void set_content_hint(ContentHint hint) = 0;
  virtual ContentHint content_hint() const = 0;
  virtual VideoTrackSourceInterface* GetSource() const = 0;
};

// A track over a source: sinks go to the source.
class VideoTrack : public VideoTrackInterface {
 public:
  VideoTrack(std::string id, scoped_refptr<VideoTrackSourceInterface> source)
      : id_(std::move(id)), source_(std::move(source)) {}
  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return id_; }
  void set_content_hint(ContentHint hint) override { hint_ = hint; }
  ContentHint content_hint() const override { return hint_; }
  VideoTrackSourceInterface* GetSource() const override { return source_.get(); }
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    source_->AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override { source_->RemoveSink(sink); }

 private:
  std::string id_;
  scoped_refptr<VideoTrackSourceInterface> source_;
  ContentHint hint_ = ContentHint::kNone;
};

}  // namespace corvel::remote::engine
