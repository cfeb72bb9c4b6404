// PlixaQuantizer: the base of the algorithms of the group "quantizer". A quantizer derives from it and
// sets its own `algorithm_name`; see plixa.algorithms.base for the attributes, operations and
// registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(quantization, m) {
  m.doc() = "PlixaQuantizer, the base of the quantizers.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder quantizer(m, "PlixaQuantizer", {PlixaAlgorithm}, py::object(),
                         "Base of the quantizers: algorithms that store a model's weights (and possibly its "
                         "activations) in fewer bits and compute with them.");
  quantizer.attr("algorithm_group", py::str("quantizer"));
  quantizer.finish();
}
