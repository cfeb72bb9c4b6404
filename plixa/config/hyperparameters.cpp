// Boolean: an on/off hyperparameter, the ConfigSpace categorical over False and True. Algorithms
// give its default under `default` (the ConfigSpace kinds take `default_value`).
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(hyperparameters, m) {
  m.doc() = "Hyperparameter kinds of the framework beyond ConfigSpace's own.";
  py::object Categorical = import("ConfigSpace", "CategoricalHyperparameter");
  ClassBuilder boolean(m, "Boolean", {Categorical}, py::object(), "Categorical hyperparameter over False and True.");

  boolean.def("__init__", "(self, name, default=False, meta=None)",
              "An on/off hyperparameter `name` whose default is the bool `default`.", [Categorical](Call& c) {
                py::object value = c["default"];
                // 0 and 1 compare equal to the choices; refuse them so a default is always a real bool
                if (!py::isinstance<py::bool_>(value)) raise_type("default", "bool", value);
                Categorical.attr("__init__")(c.self(), c["name"], py::arg("choices") = py::make_tuple(false, true),
                                             py::arg("default_value") = value, py::arg("meta") = c["meta"]);
              });

  boolean.finish();
}
