// The configuration space's group names, where search code looks them up.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(whittle_space, m) {
  m.doc() = "The algorithm groups of the configuration space (ALGORITHM_GROUPS), in the order whittle applies them.";
  // the registry's own tuple: one order for whittle, the configuration and every search
  m.attr("ALGORITHM_GROUPS") = import("plixa.algorithms.base", "ALGORITHM_GROUPS");
}
