// Small pieces the webrtcbin engine's files share.
#pragma once

#include <gst/gst.h>

#include <string>

namespace corvel::remote::engine {

// The caps that mark the capture-time meta PushFrame attaches to a frame.
inline GstCaps* CaptureTimeCaps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-corvel-capture");
  return caps;
}

inline GstCaps* VideoRtpCaps(const std::string& codec, int pt) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                             codec.c_str(), "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000, nullptr);
}

}  // namespace corvel::remote::engine
