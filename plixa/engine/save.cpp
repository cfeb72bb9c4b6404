// How a whittled model is saved, as each algorithm declares it in its `save_fn`: the framework's
// saver reads the member, so algorithms and saver agree on one closed set of names.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(save, m) {
  m.doc() = "`SAVE_FUNCTIONS`: the ways a whittled model is saved, named by the algorithms' `save_fn`.";
  py::list members;
  // save_before_apply: the model is saved as it was before the algorithm ran and the algorithm is
  // applied again on load (layers swapped for library types that do not serialise themselves);
  // reapply: the algorithm leaves the weights alone and is simply applied again on load.
  for (const char* name : {"save_before_apply", "reapply"}) members.append(py::make_tuple(name, name));
  py::object save_functions =
      import("enum", "Enum")("SAVE_FUNCTIONS", members, py::arg("module") = "plixa.engine.save",
                             py::arg("qualname") = "SAVE_FUNCTIONS");
  save_functions.attr("__doc__") =
      "How a whittled model is saved. `save_before_apply`: save the model as it was before the algorithm and "
      "apply the algorithm again on load; `reapply`: the weights are unchanged, apply the algorithm again on load.";
  m.attr("SAVE_FUNCTIONS") = save_functions;
}
