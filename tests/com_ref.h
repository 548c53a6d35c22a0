// What the tests of every tier hold audio interfaces with: one reference
// each, released at the end of scope, and a stream record with its format.
#pragma once

#include "platform/core_audio.h"

namespace testutil {

// Owns one reference to a COM-shaped interface and releases it.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  // Hands the reference over to the caller.
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    Reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// One opened stream: client, service and mix format (freed with
// CoTaskMemFree).
struct Stream {
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  Ref<IAudioRenderClient> render;
  WAVEFORMATEX* format = nullptr;
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { CoTaskMemFree(format); }
};

}  // namespace testutil
