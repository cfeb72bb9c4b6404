// PlixaRecoverer: the base of the algorithms of the group "recoverer". A recoverer regains quality
// that other algorithms of a configuration cost a model, by retraining a small part of it. A
// recoverer derives from it and sets its own `algorithm_name`; see plixa.algorithms.base for the
// attributes, operations and registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(plixa_recoverer, m) {
  m.doc() = "PlixaRecoverer, the base of the recoverers.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder recoverer(m, "PlixaRecoverer", {PlixaAlgorithm}, py::object(),
                         "Base of the recoverers: algorithms that retrain a small part of a model to regain the "
                         "quality that other algorithms of the configuration cost it.");
  recoverer.attr("algorithm_group", py::str("recoverer"));
  recoverer.finish();
}
