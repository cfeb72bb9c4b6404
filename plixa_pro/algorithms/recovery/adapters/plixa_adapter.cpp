// PlixaAdapter: the base of the adapters through which a recoverer chooses what to retrain. An
// adapter is used as a class, never instantiated: the recoverer reads its `adapter_prefix`, asks it
// for its hyperparameters, lets it check the configuration and prepare the untouched model, and
// finally lets it make its parameters trainable (`activate`).
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(plixa_adapter, m) {
  m.doc() = "The base class of the recovery adapters.";

  ClassBuilder base(
      m, "PlixaAdapter", {}, py::object(),
      "Base of the adapters. An adapter is used as a class: its string `adapter_prefix` names its configuration "
      "keys ('<prefix>_<name>'), and the recoverer calls its class methods with the module to adapt and a view of "
      "the configuration under that prefix. Subclasses set `adapter_prefix` and override `activate`; the other "
      "class methods do nothing here.");
  base.def_classmethod("get_hyperparameters", "(cls, *args, **kwargs)",
                       "The adapter's hyperparameters (ConfigSpace objects, names unprefixed): none here, a new empty "
                       "list.",
                       [](Call&) { return py::list(); });
  base.def_classmethod("activate", "(cls, model, whittle_config, seed=None)",
                       "Makes the adapter's parameters of `model` trainable and returns (module to carry on with, "
                       "number activated, number skipped because they cannot be trained). Subclasses define it.",
                       [](Call& c) -> py::object {
                         throw py::type_error(py::str(c.self().attr("__qualname__")).cast<std::string>() +
                                              " does not define `activate`; an adapter defines it as a class method.");
                       });
  base.def_classmethod("pre_whittle_hook", "(cls, model, whittle_config, seed=None)",
                       "Prepares the untouched module before the other algorithms of the configuration change it; "
                       "does nothing here and returns None.",
                       [](Call&) {});
  base.def_classmethod("check_config", "(cls, model, whittle_config)",
                       "Refuses, by raising, a configuration with which `activate` would fail, before the recovery run "
                       "changes anything; accepts everything here.",
                       [](Call&) {});
  base.finish();
}
