/*
 * Serves the one COM class this layer can create, the device enumerator, by asking the audio
 * backend that SetAudioBackend last stored. That backend sits in one mutex-guarded slot shared by
 * all threads, and CoCreateInstance reports the class as unregistered while the slot is empty. COM
 * initialisation is merely counted per thread, and creation does not depend on it. Task memory is
 * plain malloc and free, which PropVariantClear uses to release strings.
 */
#include "platform/linux/com.h"

#include <cstdlib>
#include <mutex>

#include "platform/audio_backend.h"

namespace {

thread_local int t_com_init_count = 0;

std::mutex& BackendMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<platform::AudioBackend>& BackendSlot() {
  static std::shared_ptr<platform::AudioBackend> slot;
  return slot;
}

}  // namespace

namespace platform {

void SetAudioBackend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard lock(BackendMutex());
  BackendSlot() = std::move(backend);
}

std::shared_ptr<AudioBackend> GetAudioBackend() {
  std::lock_guard lock(BackendMutex());
  return BackendSlot();
}

}  // namespace platform

HRESULT CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, 0);
}

HRESULT CoInitializeEx(LPVOID /*reserved*/, DWORD /*coinit*/) {
  return t_com_init_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_com_init_count > 0) --t_com_init_count;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD /*context*/, REFIID riid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return E_INVALIDARG;
  if (!IsEqualGUID(rclsid, CLSID_MMDeviceEnumerator) ||
      !IsEqualGUID(riid, IID_IMMDeviceEnumerator)) {
    return REGDB_E_CLASSNOTREG;
  }
  // This shared_ptr copy keeps the backend alive through CreateEnumerator even if another thread
  // replaces it; the slot's lock is already released.
  std::shared_ptr<platform::AudioBackend> backend = platform::GetAudioBackend();
  if (!backend) return REGDB_E_CLASSNOTREG;
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = backend->CreateEnumerator(&enumerator);
  if (FAILED(hr)) return hr;
  if (enumerator == nullptr) return E_FAIL;
  *object = enumerator;
  return S_OK;
}

void* CoTaskMemAlloc(std::size_t bytes) {
  // malloc(0) may return null, which callers would take for out of memory.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void CoTaskMemFree(void* memory) {
  std::free(memory);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return E_POINTER;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  // Back to VT_EMPTY, so a second clear frees nothing.
  PropVariantInit(value);
  return S_OK;
}
