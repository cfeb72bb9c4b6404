// PlixaDistributer: the base of the algorithms of the group "distributer", which spread one
// generation over the processes of a process group. A distributer derives from it and sets its own
// `algorithm_name`; see plixa.algorithms.base for the attributes, operations and registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(plixa_distributer, m) {
  m.doc() = "PlixaDistributer, the base of the distributers.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder distributer(m, "PlixaDistributer", {PlixaAlgorithm}, py::object(),
                           "Base of the distributers: algorithms that run one generation of a model on all "
                           "processes of a process group, each process computing its own share.");
  distributer.attr("algorithm_group", py::str("distributer"));
  distributer.finish();
}
