// BiasAdapter: retrains the biases of a frozen module in place. A bias shifts a layer's output
// without multiplying anything, which is cheap to train and often what a quantized layer is off by.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The module, for the `utils` it looks up at every call.
py::module_* self_module = nullptr;

}  // namespace

PLIXA_MODULE(bias, m) {
  m.doc() = "BiasAdapter: makes the biases of a module trainable.";
  self_module = new py::module_(m);
  m.attr("utils") = import("plixa_pro.algorithms.recovery.adapters.utils");
  py::object PlixaAdapter = import("plixa_pro.algorithms.recovery.adapters", "PlixaAdapter");

  ClassBuilder adapter(m, "BiasAdapter", {PlixaAdapter}, py::object(),
                       "Adapter for bias finetuning. `activate` makes every parameter named `bias` trainable and "
                       "reports the numbers of trainable and of skipped (untrainable, e.g. quantized) bias parameter "
                       "elements.");
  adapter.attr("adapter_prefix", py::str("bias"));
  adapter.def_classmethod("get_hyperparameters", "(cls, *args, **kwargs)",
                          "No hyperparameters: a new empty list, whatever the arguments.",
                          [](Call&) { return py::list(); });
  adapter.def_classmethod(
      "activate", "(cls, model, *args, **kwargs)",
      "Makes the bias parameters of `model` trainable (further arguments are ignored); returns (model, elements "
      "activated, elements skipped because they cannot be trained).",
      [](Call& c) {
        py::object model = c["model"];
        py::list counts = new_list(self_module->attr("utils").attr("unfreeze_parameters_by_name")(
            model, py::arg("target_modules") = py::make_tuple("bias")));
        if (py::len(counts) != 2) throw py::value_error("unfreeze_parameters_by_name returned no pair of counts.");
        return py::make_tuple(model, counts[0], counts[1]);
      });
  adapter.finish();
}
