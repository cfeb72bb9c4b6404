// The distillation PERP recoverers: the adapters of the text-to-image PERP recoverers (norm and bias
// in place, LoRA, or both), trained by the step distiller against teacher trajectories recorded
// beforehand with the distillation data module instead of by fine-tuning on images. They only fix
// PERPRecoverer's constructor arguments (the distillation switch on) and carry the registry
// attributes; everything they do is PERPRecoverer's.
#include "plixa_pro/algorithms/frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::str_list;

namespace {

// A variant without arguments: both switches fixed, passed on by keyword.
py::object variant(py::module_& m, py::object parent, const char* class_name, const char* algorithm_name,
                   bool use_lora, bool use_in_place, const char* doc) {
  ClassBuilder cls(m, class_name, {parent}, py::object(), doc);
  cls.attr("algorithm_name", py::str(algorithm_name));
  cls.def("__init__", "(self)", "The recoverer with its one adapter choice.", [use_lora, use_in_place](Call& c) {
    c.super().attr("__init__")(py::arg("use_lora") = use_lora, py::arg("use_in_place") = use_in_place);
  });
  return cls.finish();
}

}  // namespace

PLIXA_MODULE(teacher_perp, m) {
  m.doc() = "The distillation PERP recoverers of text-to-image pipelines.";
  py::object PERPRecoverer = import("plixa_pro.algorithms.recovery.perp", "PERPRecoverer");

  ClassBuilder base(
      m, "TextToImagePERPDistillationRecoverer", {PERPRecoverer}, py::object(),
      "PERP distillation recoverer for text-to-image models.\n\n"
      "A general purpose PERP recoverer for text-to-image models using norm and bias finetuning as well as LoRA "
      "layers, trained by distillation against teacher trajectories recorded with a DiffusionDistillationDataModule "
      "(the configuration's data).\n\nParameters\n----------\n"
      "use_lora : bool\n    Whether to use LoRA adapters.\n"
      "use_in_place : bool\n    Whether to use norm and bias finetuning which will modify the model in place.");
  py::dict compatible;
  compatible["quantizer"] = str_list({"quanto", "torch_dynamic"});
  compatible["cacher"] = str_list({"deepcache", "flux_block_cache"});
  base.attr("algorithm_name", py::str("text_to_image_teacher_perp"))
      .attr("tokenizer_required", py::bool_(false))
      .attr("runs_on", str_list({"cuda"}))
      .attr("compatible_algorithms", compatible);
  base.def("__init__", "(self, use_lora=True, use_in_place=True)",
           "A distillation recoverer with the LoRA adapter when `use_lora` and the norm and bias adapters when "
           "`use_in_place`; at least one of the two must be true (ValueError).",
           [](Call& c) {
             c.super().attr("__init__")(py::arg("task_name") = "text_to_image", py::arg("use_lora") = c["use_lora"],
                                        py::arg("use_in_place") = c["use_in_place"],
                                        py::arg("is_distillation") = true);
           });
  py::object parent = base.finish();

  variant(m, parent, "TextToImageInPlacePERPDistillationRecoverer", "text_to_image_distillation_inplace_perp", false,
          true,
          "PERP distillation recoverer for text-to-image models without LoRA adapters.\n\n"
          "The same as 'text_to_image_teacher_perp' without the LoRA layers, which add computation and slow down the "
          "inference of the final model.");
  variant(m, parent, "TextToImageLoraDistillationRecoverer", "text_to_image_distillation_lora", true, false,
          "LoRA distillation recoverer for text-to-image models.\n\n"
          "This recoverer attaches LoRA adapters to the model and uses them for distillation.");
}
