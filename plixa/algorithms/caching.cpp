// PlixaCacher: the base of the algorithms of the group "cacher". A cacher derives from it and sets
// its own `algorithm_name`; see plixa.algorithms.base for the attributes, operations and registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(caching, m) {
  m.doc() = "PlixaCacher, the base of the cachers.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder cacher(m, "PlixaCacher", {PlixaAlgorithm}, py::object(),
                      "Base of the cachers: algorithms that skip the denoising backbone on some steps and "
                      "reuse or extrapolate its output there.");
  cacher.attr("algorithm_group", py::str("cacher"));
  cacher.finish();
}
