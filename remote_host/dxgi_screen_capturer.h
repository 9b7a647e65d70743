// Screen capture by DXGI desktop duplication: one duplication per output
// of the selection on a D3D11 device of the output's adapter, the changed
// rectangles copied through a staging texture into the selection's
// persistent frame. Main thread only.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/screen_capturer.h"

namespace corvel::remote {

// Display devices attached to the desktop, each with its index among them.
std::vector<ScreenSource> AttachedScreens();

// Makes the duplication of one output: the output's own DuplicateOutput
// unless a stand-in is given.
using DuplicateOutputFn = std::function<HRESULT(IDXGIOutput1* output, ID3D11Device* device,
                                                IDXGIOutputDuplication** duplication)>;

// The DXGI factory that the outputs are enumerated from, made afresh for
// every enumeration: CreateDXGIFactory1 unless a stand-in is given.
using CreateFactoryFn = std::function<HRESULT(IDXGIFactory1** factory)>;

struct DuplicationSeams {
  std::function<std::vector<ScreenSource>()> screens = AttachedScreens;
  DuplicateOutputFn duplicate;
  CreateFactoryFn factory;
  // Steady milliseconds that pace the retries (GetTickCount64 unless given).
  std::function<std::int64_t()> nowMs;
};

std::unique_ptr<ScreenCapturer> CreateDuplicationCapturer(DuplicationSeams seams = {});

}  // namespace corvel::remote
