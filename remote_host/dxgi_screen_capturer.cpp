#include "dxgi_screen_capturer.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/desktop_duplication.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"

namespace corvel::remote {

std::vector<ScreenSource> AttachedScreens() {
  std::vector<ScreenSource> screens;
  constexpr DWORD kMaxDevices = 64;
  for (DWORD i = 0; i < kMaxDevices; ++i) {
    DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    if (!EnumDisplayDevicesW(nullptr, i, &device, 0)) break;
    if (!(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    try {
      screens.push_back({static_cast<std::int64_t>(screens.size()), WideToUtf8(device.DeviceName)});
    } catch (const std::exception&) {
      screens.push_back({static_cast<std::int64_t>(screens.size()), {}});  // keeps the numbering
    }
  }
  return screens;
}

namespace {

// No more than a tick's glance: the main loop paces the capture.
constexpr UINT kAcquireWaitMs = 0;
constexpr UINT kMaxAdapters = 16;
constexpr UINT kMaxOutputs = 16;

template <typename T>
void** Out(UniqueCom<T>& owner) {
  return reinterpret_cast<void**>(owner.put());
}

struct Device {
  UniqueCom<ID3D11Device> device;
  UniqueCom<ID3D11DeviceContext> context;
};

// One output of the system, with the adapter it hangs on.
struct OutputEntry {
  std::size_t adapter = 0;
  UniqueCom<IDXGIOutput1> output;
  std::string name;
};

struct SystemOutputs {
  std::vector<UniqueCom<IDXGIAdapter1>> adapters;
  std::vector<OutputEntry> outputs;
};

SystemOutputs EnumerateOutputs() {
  SystemOutputs found;
  UniqueCom<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), Out(factory)))) return found;
  for (UINT a = 0; a < kMaxAdapters; ++a) {
    UniqueCom<IDXGIAdapter1> adapter;
    if (factory.get()->EnumAdapters1(a, adapter.put()) != S_OK) break;
    bool used = false;
    for (UINT o = 0; o < kMaxOutputs; ++o) {
      UniqueCom<IDXGIOutput> output;
      if (adapter.get()->EnumOutputs(o, output.put()) != S_OK) break;
      DXGI_OUTPUT_DESC desc{};
      if (FAILED(output.get()->GetDesc(&desc)) || !desc.AttachedToDesktop) continue;
      OutputEntry entry;
      if (FAILED(output.get()->QueryInterface(__uuidof(IDXGIOutput1), Out(entry.output)))) continue;
      try {
        entry.name = WideToUtf8(desc.DeviceName);
      } catch (const std::exception&) {
        continue;
      }
      entry.adapter = found.adapters.size();
      found.outputs.push_back(std::move(entry));
      used = true;
    }
    if (used) found.adapters.push_back(std::move(adapter));
  }
  return found;
}

bool IsDeviceGone(HRESULT hr) {
  return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET ||
         hr == DXGI_ERROR_DEVICE_HUNG;
}

OutputRotation RotationOf(DXGI_MODE_ROTATION r) {
  switch (r) {
    case DXGI_MODE_ROTATION_ROTATE90: return OutputRotation::k90;
    case DXGI_MODE_ROTATION_ROTATE180: return OutputRotation::k180;
    case DXGI_MODE_ROTATION_ROTATE270: return OutputRotation::k270;
    default: return OutputRotation::kIdentity;
  }
}

// Hands the frame back to the duplication however the copy ends.
class FrameHold {
 public:
  explicit FrameHold(IDXGIOutputDuplication* d) : d_(d) {}
  ~FrameHold() { d_->ReleaseFrame(); }
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;

 private:
  IDXGIOutputDuplication* d_;
};

class MappedStaging {
 public:
  MappedStaging(ID3D11DeviceContext* context, ID3D11Texture2D* texture)
      : context_(context), texture_(texture) {
    result_ = context_->Map(texture_, 0, D3D11_MAP_READ, 0, &mapped_);
  }
  ~MappedStaging() {
    if (SUCCEEDED(result_)) context_->Unmap(texture_, 0);
  }
  MappedStaging(const MappedStaging&) = delete;
  MappedStaging& operator=(const MappedStaging&) = delete;
  HRESULT Result() const { return result_; }
  const D3D11_MAPPED_SUBRESOURCE& Mapped() const { return mapped_; }

 private:
  ID3D11DeviceContext* context_;
  ID3D11Texture2D* texture_;
  D3D11_MAPPED_SUBRESOURCE mapped_{};
  HRESULT result_ = E_FAIL;
};

// The duplication of one output and what it needs to copy frames out.
class OutputDuplicator {
 public:
  HRESULT Create(IDXGIOutput1* output, ID3D11Device* device, const DuplicateOutputFn& duplicate) {
    Release();
    DXGI_OUTPUT_DESC outputDesc{};
    HRESULT hr = output->GetDesc(&outputDesc);
    if (FAILED(hr)) return hr;
    hr = duplicate ? duplicate(output, device, duplication_.put())
                   : output->DuplicateOutput(device, duplication_.put());
    if (FAILED(hr) || !duplication_) {
      duplication_.reset();
      return FAILED(hr) ? hr : E_POINTER;
    }
    DXGI_OUTDUPL_DESC desc{};
    duplication_.get()->GetDesc(&desc);
    const RECT& r = outputDesc.DesktopCoordinates;
    desktop_ = {r.left, r.top, r.right, r.bottom};
    rotation_ = RotationOf(desc.Rotation);
    return S_OK;
  }

  void Release() {
    staging_.reset();
    duplication_.reset();
  }

  const PixelRect& Desktop() const { return desktop_; }
  OutputRotation Rotation() const { return rotation_; }

  AcquireOutcome Acquire(const Device& device, const OutputArea& area, bool whole,
                         PersistentFrame& frame) {
    DXGI_OUTDUPL_FRAME_INFO info{};
    UniqueCom<IDXGIResource> resource;
    HRESULT hr = duplication_.get()->AcquireNextFrame(kAcquireWaitMs, &info, resource.put());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return AcquireOutcome::kNoChange;
    if (FAILED(hr)) return Lost(device, hr);
    FrameHold hold(duplication_.get());
    if (info.LastPresentTime.QuadPart == 0 || !resource) return AcquireOutcome::kNoChange;

    UniqueCom<ID3D11Texture2D> texture;
    hr = resource.get()->QueryInterface(__uuidof(ID3D11Texture2D), Out(texture));
    if (FAILED(hr)) return Lost(device, hr);
    D3D11_TEXTURE2D_DESC desc{};
    texture.get()->GetDesc(&desc);
    // A texture of another size than the output: the mode changed under us.
    if (desc.Width != static_cast<UINT>(area.TextureWidth()) ||
        desc.Height != static_cast<UINT>(area.TextureHeight())) {
      return AcquireOutcome::kAccessLost;
    }
    hr = EnsureStaging(device, desc);
    if (FAILED(hr)) return Lost(device, hr);

    rects_.clear();
    if (!whole && !ReadChanges(info, area, frame, hr)) {
      if (hr == DXGI_ERROR_ACCESS_LOST || IsDeviceGone(hr)) return Lost(device, hr);
      whole = true;
    }
    if (whole) rects_.assign(1, PixelRect{0, 0, area.width, area.height});
    for (const PixelRect& rect : rects_) {
      const PixelRect t = TextureRectOf(area, rect);
      const D3D11_BOX box{static_cast<UINT>(t.left), static_cast<UINT>(t.top), 0,
                          static_cast<UINT>(t.right), static_cast<UINT>(t.bottom), 1};
      device.context.get()->CopySubresourceRegion(staging_.get(), 0, box.left, box.top, 0,
                                                  texture.get(), 0, &box);
    }
    MappedStaging mapped(device.context.get(), staging_.get());
    if (FAILED(mapped.Result())) return Lost(device, mapped.Result());
    const TextureView view{static_cast<const std::uint8_t*>(mapped.Mapped().pData),
                           static_cast<std::int32_t>(desc.Width),
                           static_cast<std::int32_t>(desc.Height),
                           static_cast<std::int64_t>(mapped.Mapped().RowPitch)};
    for (const PixelRect& rect : rects_) {
      if (!frame.ApplyDirty(area, rect, view)) return AcquireOutcome::kAccessLost;
    }
    return AcquireOutcome::kNewFrame;
  }

 private:
  static AcquireOutcome Lost(const Device& device, HRESULT hr) {
    if (IsDeviceGone(hr) || FAILED(device.device.get()->GetDeviceRemovedReason())) {
      return AcquireOutcome::kDeviceLost;
    }
    return AcquireOutcome::kAccessLost;
  }

  HRESULT EnsureStaging(const Device& device, const D3D11_TEXTURE2D_DESC& source) {
    if (staging_ && stagingDesc_.Width == source.Width && stagingDesc_.Height == source.Height &&
        stagingDesc_.Format == source.Format) {
      return S_OK;
    }
    staging_.reset();
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = source.Width;
    desc.Height = source.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = source.Format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    const HRESULT hr = device.device.get()->CreateTexture2D(&desc, nullptr, staging_.put());
    if (SUCCEEDED(hr)) stagingDesc_ = desc;
    return hr;
  }

  // Applies the moves to the frame and leaves the dirty rectangles in
  // rects_; false (hr set when the duplication failed) when the whole
  // output must be copied instead.
  bool ReadChanges(const DXGI_OUTDUPL_FRAME_INFO& info, const OutputArea& area,
                   PersistentFrame& frame, HRESULT& hr) {
    hr = S_OK;
    const UINT size = info.TotalMetadataBufferSize;
    if (size == 0) return false;
    try {
      metadata_.resize(size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    UINT movesBytes = 0;
    hr = duplication_.get()->GetFrameMoveRects(
        size, reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data()), &movesBytes);
    if (FAILED(hr) || movesBytes > size) return false;
    UINT dirtyBytes = 0;
    hr = duplication_.get()->GetFrameDirtyRects(
        size - movesBytes, reinterpret_cast<RECT*>(metadata_.data() + movesBytes), &dirtyBytes);
    if (FAILED(hr) || dirtyBytes > size - movesBytes) return false;
    const auto* moves = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data());
    for (UINT i = 0; i < movesBytes / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) {
      const RECT& d = moves[i].DestinationRect;
      if (!frame.ApplyMove(area, moves[i].SourcePoint.x, moves[i].SourcePoint.y,
                           {d.left, d.top, d.right, d.bottom})) {
        return false;
      }
    }
    const auto* dirty = reinterpret_cast<const RECT*>(metadata_.data() + movesBytes);
    for (UINT i = 0; i < dirtyBytes / sizeof(RECT); ++i) {
      const RECT& d = dirty[i];
      if (auto clipped = ClipToOutput(area, {d.left, d.top, d.right, d.bottom})) {
        rects_.push_back(*clipped);
      }
    }
    return true;
  }

  UniqueCom<IDXGIOutputDuplication> duplication_;
  UniqueCom<ID3D11Texture2D> staging_;
  D3D11_TEXTURE2D_DESC stagingDesc_{};
  PixelRect desktop_;
  OutputRotation rotation_ = OutputRotation::kIdentity;
  std::vector<std::uint8_t> metadata_;  // move then dirty rectangles, reused
  std::vector<PixelRect> rects_;
};

class DuplicationCapturer : public ScreenCapturer {
 public:
  explicit DuplicationCapturer(DuplicationSeams seams) : seams_(std::move(seams)) {}

  bool SelectSource(std::int64_t id) override {
    SystemOutputs system = EnumerateOutputs();
    std::vector<std::string> names;
    for (const OutputEntry& o : system.outputs) names.push_back(o.name);
    const std::vector<std::size_t> chosen = OutputsForSource(seams_.screens(), names, id);
    if (chosen.empty()) return false;
    // Only the adapters of the chosen outputs get a device.
    outputs_.clear();
    adapters_.clear();
    std::vector<std::size_t> kept(system.adapters.size(), SIZE_MAX);
    for (std::size_t i : chosen) {
      OutputEntry& entry = system.outputs[i];
      if (kept[entry.adapter] == SIZE_MAX) {
        kept[entry.adapter] = adapters_.size();
        adapters_.push_back(std::move(system.adapters[entry.adapter]));
      }
      entry.adapter = kept[entry.adapter];
      outputs_.push_back(std::move(entry));
    }
    return true;
  }

  bool Start(Callback* callback) override {
    callback_ = callback;
    if (!callback_ || outputs_.empty() || !CreateDevices()) return false;
    duplicators_ = std::vector<OutputDuplicator>(outputs_.size());
    tracker_ = DuplicationTracker(outputs_.size());
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      const bool ok = CreateDuplication(i);
      tracker_.Created(i, ok);
      if (!ok) return false;
    }
    return Recompose();
  }

  void CaptureFrame() override {
    tracker_.BeginTick();
    if (tracker_.DeviceLost()) {
      for (OutputDuplicator& d : duplicators_) d.Release();
      if (CreateDevices()) tracker_.DeviceRecreated();
    }
    bool placementChanged = false;
    if (!tracker_.DeviceLost()) {
      for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (!tracker_.NeedsCreate(i)) continue;
        const PixelRect before = duplicators_[i].Desktop();
        const OutputRotation turn = duplicators_[i].Rotation();
        const bool ok = CreateDuplication(i);
        tracker_.Created(i, ok);
        placementChanged |= ok && (!(duplicators_[i].Desktop() == before) ||
                                   duplicators_[i].Rotation() != turn);
      }
    }
    if (placementChanged && !Recompose()) {
      callback_->OnCaptureResult(CaptureResult::kErrorTemporary, nullptr);
      return;
    }
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (!tracker_.Active(i)) continue;
      const AcquireOutcome got = duplicators_[i].Acquire(devices_[outputs_[i].adapter],
                                                         composition_.areas[i],
                                                         tracker_.NeedsWholeCopy(i), frame_);
      tracker_.Acquired(i, got);
      if (got == AcquireOutcome::kAccessLost) duplicators_[i].Release();
      if (got == AcquireOutcome::kDeviceLost) break;
    }
    if (tracker_.DeviceLost()) {
      for (OutputDuplicator& d : duplicators_) d.Release();
    }
    if (!tracker_.FrameReady()) {
      callback_->OnCaptureResult(CaptureResult::kErrorTemporary, nullptr);
      return;
    }
    const DesktopFrame view = frame_.View(kDuplicationCapturerId);
    callback_->OnCaptureResult(CaptureResult::kSuccess, &view);
  }

 private:
  bool CreateDevices() {
    devices_.clear();
    devices_.resize(adapters_.size());
    for (std::size_t a = 0; a < adapters_.size(); ++a) {
      const HRESULT hr = D3D11CreateDevice(adapters_[a].get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0,
                                           nullptr, 0, D3D11_SDK_VERSION, devices_[a].device.put(),
                                           nullptr, devices_[a].context.put());
      if (FAILED(hr) || !devices_[a].device || !devices_[a].context) {
        devices_.clear();
        return false;
      }
    }
    return true;
  }

  bool CreateDuplication(std::size_t i) {
    if (outputs_[i].adapter >= devices_.size()) return false;
    return SUCCEEDED(duplicators_[i].Create(outputs_[i].output.get(),
                                            devices_[outputs_[i].adapter].device.get(),
                                            seams_.duplicate));
  }

  // Places every output in the selection's frame and starts it black.
  bool Recompose() {
    std::vector<PixelRect> rects;
    std::vector<OutputRotation> turns;
    for (const OutputDuplicator& d : duplicators_) {
      rects.push_back(d.Desktop());
      turns.push_back(d.Rotation());
    }
    std::optional<Composition> c = ComposeOutputs(rects, turns);
    if (!c || !frame_.Reset(static_cast<std::int32_t>(c->bounds.Width()),
                            static_cast<std::int32_t>(c->bounds.Height()))) {
      return false;
    }
    composition_ = std::move(*c);
    tracker_.ForgetPictures();
    return true;
  }

  DuplicationSeams seams_;
  Callback* callback_ = nullptr;
  std::vector<UniqueCom<IDXGIAdapter1>> adapters_;
  std::vector<OutputEntry> outputs_;
  // Declared before the duplications made on them, which are released first.
  std::vector<Device> devices_;
  std::vector<OutputDuplicator> duplicators_;
  DuplicationTracker tracker_;
  Composition composition_;
  PersistentFrame frame_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> CreateDuplicationCapturer(DuplicationSeams seams) {
  return std::make_unique<DuplicationCapturer>(std::move(seams));
}

}  // namespace corvel::remote
