// PlixaPruner: the base of the algorithms of the group "pruner". A pruner derives from it and sets
// its own `algorithm_name`; see plixa.algorithms.base for the attributes, operations and registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(pruning, m) {
  m.doc() = "PlixaPruner, the base of the pruners.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder pruner(m, "PlixaPruner", {PlixaAlgorithm}, py::object(),
                      "Base of the pruners: algorithms that remove what a model or its inputs do not need "
                      "(weights, channels, padding tokens).");
  pruner.attr("algorithm_group", py::str("pruner"));
  pruner.finish();
}
