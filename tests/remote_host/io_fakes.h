// Stand-ins for the parties the display and input classes talk to: a
// transport that records what it is given, and an input sink that records
// events and can be told to refuse them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/input_injector.h"
#include "transport.h"

namespace corvel::remote::testing {

struct PushedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::int64_t captureTimeUs = 0;
};

class RecordingTransport : public LibWebRtcTransport {
 public:
  bool Send(const std::string& text) override {
    sent.push_back(text);
    return sendResult;
  }
  bool PushFrame(const std::uint8_t* pixels, std::size_t length, std::uint32_t width,
                 std::uint32_t height, std::uint32_t stride, std::int64_t captureTimeUs) override {
    frames.push_back({std::vector<std::uint8_t>(pixels, pixels + length), width, height, stride,
                      captureTimeUs});
    return pushResult;
  }
  TransportState State() const override { return TransportState::CONNECTED; }

  std::vector<std::string> sent;
  std::vector<PushedFrame> frames;
  bool sendResult = true;
  bool pushResult = true;
};

// The system side of the injector: the desktop check and SendInput.
struct FakeInput {
  std::vector<InputEvent> events;
  bool desktopOk = true;
  std::uint32_t desktopError = 5;
  bool sendOk = true;
  std::uint32_t sendError = 0;

  InputSender Sender() {
    return [this](const InputEvent& e, std::uint32_t& error) {
      if (!sendOk) {
        error = sendError;
        return false;
      }
      events.push_back(e);
      return true;
    };
  }
  DesktopCheck Check() {
    return [this](std::uint32_t& error) {
      error = desktopOk ? 0 : desktopError;
      return desktopOk;
    };
  }
};

inline InputEvent Key(std::uint16_t vk, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::Keyboard;
  e.virtualKey = vk;
  e.flags = down ? 0 : input_flags::kKeyUp;
  return e;
}

inline InputEvent Mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0,
                        std::int32_t data = 0) {
  InputEvent e;
  e.flags = flags;
  e.dx = dx;
  e.dy = dy;
  e.mouseData = data;
  return e;
}

inline DisplayLayout OneMonitor(std::int32_t width = 1920, std::int32_t height = 1080) {
  DisplayLayout l;
  l.monitors = {{"\\\\.\\DISPLAY1", 0, 0, width, height, true}};
  l.virtualScreen = {0, 0, width, height};
  l.selectedRect = l.virtualScreen;
  l.selectedId = "\\\\.\\DISPLAY1";
  l.revision = 1;
  return l;
}

}  // namespace corvel::remote::testing
