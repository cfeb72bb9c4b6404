// PlixaFinetuner: the base of the fine-tuners. A fine-tuner is used as a class, never instantiated:
// a recoverer asks it for its hyperparameters when the configuration space is built and calls its
// `finetune` when the algorithm is applied. The base only fixes that shape.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

[[noreturn]] void not_provided(const Call& c, const char* what) {
  py::object cls = c.self();
  throw py::type_error(py::str(cls.attr("__qualname__")).cast<std::string>() + " does not define `" + what +
                       "`; a fine-tuner defines both get_hyperparameters and finetune as class methods.");
}

}  // namespace

PLIXA_MODULE(plixa_finetuner, m) {
  m.doc() = "The base class of the fine-tuners.";

  ClassBuilder base(m, "PlixaFinetuner", {}, py::object(),
                    "Base of the fine-tuners. A fine-tuner is used as a class: `get_hyperparameters(**override_defaults)` "
                    "returns its hyperparameters (ConfigSpace objects, keys unprefixed) and `finetune(model, "
                    "whittle_config, seed, recoverer, ...)` trains the model's trainable parameters in place and returns "
                    "the model. Subclasses are declared without arguments and override both class methods.");
  base.def_classmethod("get_hyperparameters", "(cls, **override_defaults)",
                       "The fine-tuner's hyperparameters, with the defaults named in `override_defaults` replaced.",
                       [](Call& c) -> py::object { not_provided(c, "get_hyperparameters"); });
  base.def_classmethod("finetune", "(cls, model, whittle_config, seed, recoverer, **kwargs)",
                       "Trains the trainable parameters of `model` as configured in `whittle_config` (the recoverer's "
                       "view), seeded with `seed`, on behalf of the recoverer named `recoverer`; returns the model.",
                       [](Call& c) -> py::object { not_provided(c, "finetune"); });
  base.finish();
}
