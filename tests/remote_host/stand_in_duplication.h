// A desktop duplication of the test's own for an output Wine cannot
// duplicate: each acquire hands out a real D3D11 texture, made on the
// capturer's device, with the script's pixels, dirty and move rectangles
// (in the texture's own, unturned coordinates, as real duplications give
// them), or the script's error; and the frames real hardware also gives: a
// pointer-only update, a present without metadata, a texture of another
// size than the mode, more metadata than anyone should read.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "corvel/unique_handle.h"

namespace corvel::remote::testing {

struct DuplicationStep {
  HRESULT acquire = S_OK;               // DXGI_ERROR_WAIT_TIMEOUT, DXGI_ERROR_ACCESS_LOST, ...
  std::vector<std::uint32_t> texture;   // texture width x height pixels, rows top down
  std::vector<RECT> dirty;              // texture coordinates
  std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
  enum class Kind {
    kPresent,           // a new picture with its metadata
    kPointerOnly,       // only the pointer moved: no present time, no metadata
    kWithoutMetadata,   // a present that reports no metadata at all
  } kind = Kind::kPresent;
  UINT width = 0, height = 0;           // a texture of another size than the script's
  UINT reportedMetadataBytes = 0;       // a metadata size the driver claims, when not 0
};

struct DuplicationScript {
  UINT textureWidth = 0;
  UINT textureHeight = 0;
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
  std::deque<DuplicationStep> steps;  // an empty script times out
  std::atomic<int> alive{0};          // stand-ins not yet released
  int acquires = 0;
  bool releaseMissing = false;        // an acquire came while a frame was held
  bool releaseWithoutFrame = false;   // a release came with no frame held
};

class StandInDuplication final : public IDXGIOutputDuplication {
 public:
  StandInDuplication(ID3D11Device* device, DuplicationScript& script) : device_(device), script_(script) {
    device->AddRef();
    ++script_.alive;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) ||
        riid == __uuidof(IDXGIOutputDuplication)) {
      AddRef();
      *out = static_cast<IDXGIOutputDuplication*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      --script_.alive;
      delete this;
    }
    return left;
  }

  // IDXGIObject
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void** parent) override {
    if (parent) *parent = nullptr;
    return E_NOTIMPL;
  }

  // IDXGIOutputDuplication
  void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    *desc = {};
    desc->ModeDesc.Width = script_.textureWidth;
    desc->ModeDesc.Height = script_.textureHeight;
    desc->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc->Rotation = script_.rotation;
  }

  HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT, DXGI_OUTDUPL_FRAME_INFO* info,
                                             IDXGIResource** resource) override {
    *info = {};
    *resource = nullptr;
    ++script_.acquires;
    if (held_) {
      script_.releaseMissing = true;
      return DXGI_ERROR_INVALID_CALL;
    }
    if (script_.steps.empty()) return DXGI_ERROR_WAIT_TIMEOUT;
    step_ = std::move(script_.steps.front());
    script_.steps.pop_front();
    if (step_.acquire != S_OK) return step_.acquire;

    const UINT width = step_.width ? step_.width : script_.textureWidth;
    const UINT height = step_.height ? step_.height : script_.textureHeight;
    // A step without pixels (a pointer-only update) gets an unwritten texture.
    if (!step_.texture.empty() && step_.texture.size() < static_cast<std::size_t>(width) * height) {
      return E_INVALIDARG;  // a broken script
    }
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    D3D11_SUBRESOURCE_DATA data{step_.texture.data(), width * 4, 0};
    HRESULT hr = device_.get()->CreateTexture2D(&desc, step_.texture.empty() ? nullptr : &data, held_.put());
    if (FAILED(hr)) return hr;
    hr = held_.get()->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(resource));
    if (FAILED(hr)) return hr;
    info->LastMouseUpdateTime.QuadPart = script_.acquires;
    if (step_.kind == DuplicationStep::Kind::kPointerOnly) {
      step_.moves.clear();
      step_.dirty.clear();
      return S_OK;
    }
    info->LastPresentTime.QuadPart = script_.acquires;
    info->AccumulatedFrames = 1;
    if (step_.kind == DuplicationStep::Kind::kWithoutMetadata) {
      step_.moves.clear();
      step_.dirty.clear();
      return S_OK;
    }
    info->TotalMetadataBufferSize =
        step_.reportedMetadataBytes
            ? step_.reportedMetadataBytes
            : static_cast<UINT>(step_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT) + step_.dirty.size() * sizeof(RECT));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT size, RECT* buffer, UINT* required) override {
    return Copy(step_.dirty, size, buffer, required);
  }
  HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT size, DXGI_OUTDUPL_MOVE_RECT* buffer, UINT* required) override {
    return Copy(step_.moves, size, buffer, required);
  }
  HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT, void*, UINT*, DXGI_OUTDUPL_POINTER_SHAPE_INFO*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT*) override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
    if (!held_) {
      script_.releaseWithoutFrame = true;
      return DXGI_ERROR_INVALID_CALL;
    }
    held_.reset();
    return S_OK;
  }

 private:
  template <typename T>
  HRESULT Copy(const std::vector<T>& items, UINT size, T* buffer, UINT* required) {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    const UINT bytes = static_cast<UINT>(items.size() * sizeof(T));
    *required = bytes;
    if (size < bytes) return DXGI_ERROR_MORE_DATA;
    if (bytes) std::memcpy(buffer, items.data(), bytes);
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  UniqueCom<ID3D11Device> device_;
  DuplicationScript& script_;
  DuplicationStep step_;
  UniqueCom<ID3D11Texture2D> held_;
};

}  // namespace corvel::remote::testing
