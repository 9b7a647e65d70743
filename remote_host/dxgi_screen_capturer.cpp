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
// More metadata than this is copied whole: a few thousand rectangles cost
// more than one copy of the output.
constexpr UINT kMaxMetadataBytes = 64 * 1024;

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
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const OutputEntry& o : outputs) names.push_back(o.name);
    return names;
  }
};

// From a new factory each time: after a driver reset the old one's adapters
// and outputs may describe what is gone.
HRESULT EnumerateOutputs(const CreateFactoryFn& createFactory, SystemOutputs& found) {
  found = {};
  UniqueCom<IDXGIFactory1> factory;
  const HRESULT hr = createFactory ? createFactory(factory.put())
                                   : CreateDXGIFactory1(__uuidof(IDXGIFactory1), Out(factory));
  if (FAILED(hr) || !factory) return FAILED(hr) ? hr : E_POINTER;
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
  return S_OK;
}

bool IsDeviceGone(HRESULT hr) {
  return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET ||
         hr == DXGI_ERROR_DEVICE_HUNG;
}

// A system without duplication at all (as opposed to a refusal that passes:
// a secure desktop, too many duplicating processes, a mode switch).
bool IsUnsupported(HRESULT hr) { return hr == E_NOTIMPL; }

OutputRotation RotationOf(DXGI_MODE_ROTATION r) {
  switch (r) {
    case DXGI_MODE_ROTATION_ROTATE90: return OutputRotation::k90;
    case DXGI_MODE_ROTATION_ROTATE180: return OutputRotation::k180;
    case DXGI_MODE_ROTATION_ROTATE270: return OutputRotation::k270;
    default: return OutputRotation::kIdentity;
  }
}

PixelRect RectOf(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

class MappedStaging {
 public:
  MappedStaging(ID3D11DeviceContext* context, ID3D11Texture2D* texture, UINT flags)
      : context_(context), texture_(texture) {
    result_ = context_->Map(texture_, 0, D3D11_MAP_READ, flags, &mapped_);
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
    desktop_ = RectOf(outputDesc.DesktopCoordinates);
    rotation_ = RotationOf(desc.Rotation);
    return S_OK;
  }

  void Release() {
    ReleaseHeld();
    staging_.reset();
    duplication_.reset();
  }

  const PixelRect& Desktop() const { return desktop_; }
  OutputRotation Rotation() const { return rotation_; }

  // whole: the output has no picture yet, so its copy is waited for; else a
  // copy still on the GPU leaves the previous picture for this tick.
  AcquireOutcome Acquire(const Device& device, const OutputArea& area, bool whole,
                         PersistentFrame& frame) {
    if (pending_) return FinishCopy(device, area, frame, whole);
    DXGI_OUTDUPL_FRAME_INFO info{};
    UniqueCom<IDXGIResource> resource;
    HRESULT hr = duplication_.get()->AcquireNextFrame(kAcquireWaitMs, &info, resource.put());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return AcquireOutcome::kNoChange;
    if (FAILED(hr)) return Lost(device, hr);
    held_ = true;
    const AcquireOutcome got = StartCopy(device, area, whole, frame, info, resource.get());
    if (!pending_) ReleaseHeld();
    return got;
  }

 private:
  static AcquireOutcome Lost(const Device& device, HRESULT hr) {
    if (IsDeviceGone(hr) || FAILED(device.device.get()->GetDeviceRemovedReason())) {
      return AcquireOutcome::kDeviceLost;
    }
    return AcquireOutcome::kAccessLost;
  }

  void ReleaseHeld() {
    pending_ = false;
    if (held_) duplication_.get()->ReleaseFrame();
    held_ = false;
  }

  AcquireOutcome StartCopy(const Device& device, const OutputArea& area, bool whole,
                           PersistentFrame& frame, const DXGI_OUTDUPL_FRAME_INFO& info,
                           IDXGIResource* resource) {
    // Only the pointer moved: the picture is as it was.
    if (info.LastPresentTime.QuadPart == 0 || !resource) return AcquireOutcome::kNoChange;
    UniqueCom<ID3D11Texture2D> texture;
    HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), Out(texture));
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

    const bool mayWait = whole;
    rects_.clear();
    moves_.clear();
    if (!whole && !ReadChanges(info, area, hr)) {
      if (hr == DXGI_ERROR_ACCESS_LOST || IsDeviceGone(hr)) return Lost(device, hr);
      whole = true;
    }
    if (whole) {
      moves_.clear();
      rects_.assign(1, PixelRect{0, 0, area.TextureWidth(), area.TextureHeight()});
    }
    if (rects_.empty()) {
      // Moves alone need nothing from the GPU.
      if (!ApplyMoves(area, frame)) return AcquireOutcome::kAccessLost;
      return moves_.empty() ? AcquireOutcome::kNoChange : AcquireOutcome::kNewFrame;
    }
    for (const PixelRect& t : rects_) {
      const D3D11_BOX box{static_cast<UINT>(t.left), static_cast<UINT>(t.top), 0,
                          static_cast<UINT>(t.right), static_cast<UINT>(t.bottom), 1};
      device.context.get()->CopySubresourceRegion(staging_.get(), 0, box.left, box.top, 0,
                                                  texture.get(), 0, &box);
    }
    pending_ = true;
    return FinishCopy(device, area, frame, mayWait);
  }

  // Reads the copy back once the GPU has made it; the frame stays held
  // until then (it is released just before the next acquire).
  AcquireOutcome FinishCopy(const Device& device, const OutputArea& area, PersistentFrame& frame,
                            bool wait) {
    MappedStaging mapped(device.context.get(), staging_.get(), wait ? 0 : D3D11_MAP_FLAG_DO_NOT_WAIT);
    if (mapped.Result() == DXGI_ERROR_WAS_STILL_DRAWING) {
      device.context.get()->Flush();
      return AcquireOutcome::kNoChange;
    }
    if (FAILED(mapped.Result())) {
      ReleaseHeld();
      return Lost(device, mapped.Result());
    }
    const TextureView view{static_cast<const std::uint8_t*>(mapped.Mapped().pData),
                           static_cast<std::int32_t>(stagingDesc_.Width),
                           static_cast<std::int32_t>(stagingDesc_.Height),
                           static_cast<std::int64_t>(mapped.Mapped().RowPitch)};
    AcquireOutcome got = ApplyMoves(area, frame) ? AcquireOutcome::kNewFrame : AcquireOutcome::kAccessLost;
    for (const PixelRect& rect : rects_) {
      if (got == AcquireOutcome::kNewFrame && !frame.ApplyDirty(area, rect, view)) {
        got = AcquireOutcome::kAccessLost;
      }
    }
    ReleaseHeld();
    return got;
  }

  // Replays the frame's moves, in order, on the previous picture.
  bool ApplyMoves(const OutputArea& area, PersistentFrame& frame) const {
    for (const DXGI_OUTDUPL_MOVE_RECT& m : moves_) {
      if (!frame.ApplyMove(area, m.SourcePoint.x, m.SourcePoint.y, RectOf(m.DestinationRect))) return false;
    }
    return true;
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

  // Leaves the moves and the dirty rectangles (texture coordinates, clipped
  // to the texture) in moves_ and rects_; false (hr set when the
  // duplication failed) when the whole output must be copied instead.
  bool ReadChanges(const DXGI_OUTDUPL_FRAME_INFO& info, const OutputArea& area, HRESULT& hr) {
    hr = S_OK;
    const UINT size = info.TotalMetadataBufferSize;
    if (size == 0 || size > kMaxMetadataBytes) return false;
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
      // A move that leaves the texture cannot be replayed: copy whole. It is
      // replayed with the dirty rectangles once their copy is read back.
      if (!MoveSourceRect(area, moves[i].SourcePoint.x, moves[i].SourcePoint.y,
                          RectOf(moves[i].DestinationRect))) {
        return false;
      }
      moves_.push_back(moves[i]);
    }
    const auto* dirty = reinterpret_cast<const RECT*>(metadata_.data() + movesBytes);
    for (UINT i = 0; i < dirtyBytes / sizeof(RECT); ++i) {
      if (auto clipped = ClipToTexture(area, RectOf(dirty[i]))) rects_.push_back(*clipped);
    }
    return true;
  }

  UniqueCom<IDXGIOutputDuplication> duplication_;
  UniqueCom<ID3D11Texture2D> staging_;
  D3D11_TEXTURE2D_DESC stagingDesc_{};
  PixelRect desktop_;
  OutputRotation rotation_ = OutputRotation::kIdentity;
  bool held_ = false;     // a frame acquired and not yet released
  bool pending_ = false;  // its copy into staging_ not yet read back
  std::vector<std::uint8_t> metadata_;  // move then dirty rectangles, reused
  std::vector<DXGI_OUTDUPL_MOVE_RECT> moves_;
  std::vector<PixelRect> rects_;
};

class DuplicationCapturer : public ScreenCapturer {
 public:
  explicit DuplicationCapturer(DuplicationSeams seams) : seams_(std::move(seams)) {}

  ~DuplicationCapturer() override {
    for (OutputDuplicator& d : duplicators_) d.Release();
  }

  bool SelectSource(const ScreenSource& source) override {
    SystemOutputs system;
    if (FAILED(EnumerateOutputs(seams_.factory, system))) return false;
    const std::vector<std::string> names = system.Names();
    const bool whole = source.id == kFullDesktopScreenId;
    // A box without one of the screens would be dropped on every tick.
    if (whole && !CoversScreens(seams_.screens(), names)) return false;
    const std::vector<std::size_t> chosen = OutputsForSource(source, names);
    if (chosen.empty()) return false;
    wholeDesktop_ = whole;
    selected_.clear();
    for (std::size_t i : chosen) selected_.push_back(names[i]);
    TakeOutputs(system, chosen);
    return true;
  }

  bool Start(Callback* callback) override {
    callback_ = callback;
    if (!callback_ || outputs_.empty() || !CreateDevices()) return false;
    duplicators_ = std::vector<OutputDuplicator>(outputs_.size());
    tracker_ = DuplicationTracker(outputs_.size());
    tracker_.BeginTick(Now());
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      const HRESULT hr = CreateDuplication(i);
      if (IsUnsupported(hr)) return false;
      if (IsDeviceGone(hr)) {
        LoseDevice(i);
        break;
      }
      tracker_.Created(i, SUCCEEDED(hr));
    }
    return true;
  }

  void CaptureFrame() override {
    tracker_.BeginTick(Now());
    if (tracker_.DeviceRecreateDue()) {
      const Reopened reopened = Reopen();
      if (reopened == Reopened::kGone) return Report(CaptureResult::kErrorPermanent);
      tracker_.DeviceRecreated(reopened == Reopened::kOk);
    }
    for (std::size_t i = 0; i < outputs_.size() && !tracker_.DeviceLost(); ++i) {
      if (!tracker_.NeedsCreate(i)) continue;
      const PixelRect before = duplicators_[i].Desktop();
      const OutputRotation turn = duplicators_[i].Rotation();
      const HRESULT hr = CreateDuplication(i);
      if (IsUnsupported(hr)) return Report(CaptureResult::kErrorPermanent);
      if (IsDeviceGone(hr)) {
        LoseDevice(i);
        break;
      }
      tracker_.Created(i, SUCCEEDED(hr));
      if (SUCCEEDED(hr) && (!(duplicators_[i].Desktop() == before) || duplicators_[i].Rotation() != turn)) {
        composed_ = false;
      }
    }
    if (tracker_.DeviceLost()) return Report(CaptureResult::kErrorTemporary);
    // Placed anew once every output has a duplication; nothing goes out
    // until that has worked.
    if (!composed_ && !(tracker_.AllActive() && Recompose())) {
      return Report(CaptureResult::kErrorTemporary);
    }
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (!tracker_.Active(i)) continue;
      const AcquireOutcome got = duplicators_[i].Acquire(devices_[outputs_[i].adapter],
                                                         composition_.areas[i],
                                                         tracker_.NeedsWholeCopy(i), frame_);
      if (got == AcquireOutcome::kDeviceLost) {
        LoseDevice(i);
        return Report(CaptureResult::kErrorTemporary);
      }
      tracker_.Acquired(i, got);
      if (got == AcquireOutcome::kAccessLost) duplicators_[i].Release();
    }
    if (!tracker_.FrameReady()) return Report(CaptureResult::kErrorTemporary);
    const DesktopFrame view = frame_.View(kDuplicationCapturerId);
    callback_->OnCaptureResult(CaptureResult::kSuccess, &view);
  }

 private:
  enum class Reopened { kOk, kFailed, kGone };

  std::int64_t Now() const {
    return seams_.nowMs ? seams_.nowMs() : static_cast<std::int64_t>(GetTickCount64());
  }

  void Report(CaptureResult result) { callback_->OnCaptureResult(result, nullptr); }

  // Only the adapters of the chosen outputs get a device.
  void TakeOutputs(SystemOutputs& system, const std::vector<std::size_t>& chosen) {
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
  }

  void LoseDevice(std::size_t i) {
    tracker_.Acquired(i, AcquireOutcome::kDeviceLost);
    for (OutputDuplicator& d : duplicators_) d.Release();
    devices_.clear();
  }

  // After a lost device: the outputs of the selection, found again by name
  // in a new enumeration, and their devices.
  Reopened Reopen() {
    for (OutputDuplicator& d : duplicators_) d.Release();
    devices_.clear();
    SystemOutputs system;
    if (FAILED(EnumerateOutputs(seams_.factory, system)) || system.outputs.empty()) {
      return Reopened::kFailed;  // mid-reset, perhaps: asked again later
    }
    const auto match = MatchOutputs(selected_, system.Names(), wholeDesktop_);
    if (!match) return Reopened::kGone;
    TakeOutputs(system, *match);
    return CreateDevices() ? Reopened::kOk : Reopened::kFailed;
  }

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

  HRESULT CreateDuplication(std::size_t i) {
    if (outputs_[i].adapter >= devices_.size()) return E_UNEXPECTED;
    return duplicators_[i].Create(outputs_[i].output.get(), devices_[outputs_[i].adapter].device.get(),
                                  seams_.duplicate);
  }

  // Places every output in the selection's frame. An output of unchanged
  // size and turn keeps its picture (a still screen sends no new frame);
  // the others must be copied whole.
  bool Recompose() {
    std::vector<PixelRect> rects;
    std::vector<OutputRotation> turns;
    for (const OutputDuplicator& d : duplicators_) {
      rects.push_back(d.Desktop());
      turns.push_back(d.Rotation());
    }
    std::optional<Composition> c = ComposeOutputs(rects, turns);
    PersistentFrame next;
    if (!c || !next.Reset(static_cast<std::int32_t>(c->bounds.Width()),
                          static_cast<std::int32_t>(c->bounds.Height()))) {
      return false;
    }
    for (std::size_t i = 0; i < c->areas.size(); ++i) {
      const bool kept = i < composition_.areas.size() && !tracker_.NeedsWholeCopy(i) &&
                        next.CopyArea(frame_, composition_.areas[i], c->areas[i]);
      if (!kept) tracker_.ForgetPicture(i);
    }
    frame_ = std::move(next);
    composition_ = std::move(*c);
    composed_ = true;
    return true;
  }

  DuplicationSeams seams_;
  Callback* callback_ = nullptr;
  std::vector<std::string> selected_;  // device names of the selection's outputs
  bool wholeDesktop_ = false;
  std::vector<UniqueCom<IDXGIAdapter1>> adapters_;
  std::vector<OutputEntry> outputs_;
  // Declared before the duplications made on them, which are released first.
  std::vector<Device> devices_;
  std::vector<OutputDuplicator> duplicators_;
  DuplicationTracker tracker_;
  bool composed_ = false;
  Composition composition_;
  PersistentFrame frame_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> CreateDuplicationCapturer(DuplicationSeams seams) {
  return std::make_unique<DuplicationCapturer>(std::move(seams));
}

}  // namespace corvel::remote
