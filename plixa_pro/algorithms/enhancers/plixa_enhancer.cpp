// PlixaEnhancer: the base of the algorithms of the group "enhancer". An enhancer derives from it and
// sets its own `algorithm_name`; see plixa.algorithms.base for the attributes, operations and
// registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(plixa_enhancer, m) {
  m.doc() = "PlixaEnhancer, the base of the enhancers.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder enhancer(m, "PlixaEnhancer", {PlixaAlgorithm}, py::object(),
                        "Base of the enhancers: algorithms that post-process what a pipeline returns (refine or "
                        "upscale its images) without changing its weights.");
  enhancer.attr("algorithm_group", py::str("enhancer"));
  enhancer.finish();
}
