// NormAdapter: retrains the normalization layers of a frozen module in place. Their parameters are
// few (a scale and a shift per channel) yet steer every activation that passes through them, so
// they regain much of what quantization or pruning costs at almost no trainable size.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Normalization layers are matched by class name, so that no library defining one (torch,
// transformers, diffusers) has to be imported to recognise it.
constexpr const char* kNormClassNames[] = {"BatchNorm1d",    "BatchNorm2d",    "BatchNorm3d",    "LayerNorm",
                                           "GroupNorm",      "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d",
                                           "RMSNorm",        "LlamaRMSNorm"};

// The module, for the names it looks up at every call (its `utils`, its class-name table).
py::module_* self_module = nullptr;

}  // namespace

PLIXA_MODULE(norm, m) {
  m.doc() = "NormAdapter: makes the normalization layers of a module trainable.";
  self_module = new py::module_(m);
  py::tuple names(std::size(kNormClassNames));
  for (size_t i = 0; i < std::size(kNormClassNames); ++i) names[i] = py::str(kNormClassNames[i]);
  // The class names of the normalization layers NormAdapter makes trainable.
  m.attr("NORM_CLASS_NAMES") = names;
  m.attr("utils") = import("plixa_pro.algorithms.recovery.adapters.utils");
  py::object PlixaAdapter = import("plixa_pro.algorithms.recovery.adapters", "PlixaAdapter");

  ClassBuilder adapter(m, "NormAdapter", {PlixaAdapter}, py::object(),
                       "Adapter for norm finetuning. `activate` makes the parameters of every normalization layer "
                       "(a submodule whose class is named in NORM_CLASS_NAMES) trainable and reports the numbers of "
                       "trainable and of skipped (untrainable, e.g. quantized) normalization parameter elements.");
  adapter.attr("adapter_prefix", py::str("norm"));
  adapter.def_classmethod("get_hyperparameters", "(cls, *args, **kwargs)",
                          "No hyperparameters: a new empty list, whatever the arguments.",
                          [](Call&) { return py::list(); });
  adapter.def_classmethod(
      "activate", "(cls, model, *args, **kwargs)",
      "Makes the normalization-layer parameters of `model` trainable (further arguments are ignored); returns "
      "(model, elements activated, elements skipped because they cannot be trained).",
      [](Call& c) {
        py::object model = c["model"];
        py::list counts = new_list(self_module->attr("utils").attr("unfreeze_submodules_by_class_name")(
            model, py::arg("target_classes") = self_module->attr("NORM_CLASS_NAMES")));
        if (py::len(counts) != 2) throw py::value_error("unfreeze_submodules_by_class_name returned no pair of counts.");
        return py::make_tuple(model, counts[0], counts[1]);
      });
  adapter.finish();
}
