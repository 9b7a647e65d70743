// The source behind the desktop track: PushFrame hands it frames, its
// broadcaster passes them to the sinks the connection attached.
#pragma once

#include "engine/video.h"

namespace corvel::remote {

class ScreenTrackSource : public engine::VideoTrackSource {
 public:
  static engine::scoped_refptr<ScreenTrackSource> Create() {
    return engine::make_ref_counted<ScreenTrackSource>();
  }
  engine::VideoBroadcaster& broadcaster() { return broadcaster_; }

 protected:
  ScreenTrackSource() : engine::VideoTrackSource(/*remote=*/false) {}
  ~ScreenTrackSource() override = default;
  engine::VideoSourceInterface<engine::VideoFrame>* source() override { return &broadcaster_; }

 private:
  engine::VideoBroadcaster broadcaster_;
};

}  // namespace corvel::remote
