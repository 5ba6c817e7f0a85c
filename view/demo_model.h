// The demo model's file, demo/DEMO.SFD, as the build found it: the model
// whose codes a view follows when it has no other.
#pragma once
#include <cstddef>
#include <cstdint>

namespace view {

extern const uint8_t DEMO_MODEL[];
extern const size_t DEMO_MODEL_SIZE;

}  // namespace view
