// Reference counting and interface lookup shared by the simulated interface
// objects.
#pragma once

#include <atomic>
#include <memory>

#include "platform/core_audio.h"
#include "platform/linux/com_object.h"
#include "platform/sim/sim_state.h"

namespace platform::sim::detail {

inline constexpr const IID& IID_IUnknown = platform::kIidUnknown;
inline constexpr const IID& IID_IPropertyStore = platform::kIidPropertyStore;

// A simulated interface object: counts its references like every backend's
// objects, and is counted among the simulation's live objects while it
// exists, so that tests can see every reference given back.
template <typename Interface>
class SimInterfaceObject : public platform::ComObject<Interface> {
 public:
  SimInterfaceObject(std::shared_ptr<State> state, const IID& iid)
      : platform::ComObject<Interface>(iid), state_(std::move(state)) {
    state_->liveObjects.fetch_add(1);
  }

 protected:
  ~SimInterfaceObject() override { state_->liveObjects.fetch_sub(1); }

  std::shared_ptr<State> state_;
};

}  // namespace platform::sim::detail
