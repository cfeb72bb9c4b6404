// Checks of what kind of model an algorithm is given. diffusers is imported at the first check, not
// when this module loads, so that loading the framework stays cheap.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// diffusers' classes, imported at the first check (GIL-safe once-initialisation: threads racing to
// the first check cannot deadlock).
plixa::bridge::LazyObject diffusion_pipeline("diffusers", "DiffusionPipeline");
plixa::bridge::LazyObject flux_transformer("diffusers", "FluxTransformer2DModel");
plixa::bridge::LazyObject sana_transformer("diffusers", "SanaTransformer2DModel");
plixa::bridge::LazyObject sd_unet("diffusers", "UNet2DConditionModel");
plixa::bridge::LazyObject pretrained_model("transformers", "PreTrainedModel");
// Names of the causal-LM classes transformers' auto classes know (model type -> class name).
plixa::bridge::LazyObject causal_lm_names("transformers.models.auto.modeling_auto", "MODEL_FOR_CAUSAL_LM_MAPPING_NAMES");
plixa::bridge::LazyObject janus_model("transformers", "JanusForConditionalGeneration");
plixa::bridge::LazyObject signature("inspect", "signature");

// torch.nn.Module, bound at module init (torch is loaded by then).
py::object* torch_module = nullptr;

bool is_pipeline(py::handle model) { return py::isinstance(model, diffusion_pipeline.get()); }

// A diffusers pipeline whose component `name` is a torch module.
bool has_module(py::handle model, const char* name) {
  if (!is_pipeline(model)) return false;
  py::object component = py::getattr(model, name, py::none());
  return py::isinstance(component, *torch_module);
}

// A pipeline whose component `name` is an instance of `cls`.
bool component_is(py::handle model, const char* name, py::handle cls) {
  if (!is_pipeline(model)) return false;
  return py::isinstance(py::getattr(model, name, py::none()), cls);
}

// Stable Diffusion pipelines are told apart by their UNet and text encoders: SDXL carries a second
// text encoder (and `add_embedding` in its UNet); SD 1.x/2.x has one. The pipeline classes differ per
// task (text-to-image, img2img, inpaint, ...), the components do not.
bool is_sd_family(py::handle model, bool xl) {
  if (!component_is(model, "unet", sd_unet.get())) return false;
  return py::hasattr(model, "text_encoder_2") == xl;
}

// Video pipelines take a frame count; image pipelines do not.
bool is_video_pipeline(py::handle model) {
  py::object parameters = signature(py::type::of(model).attr("__call__")).attr("parameters");
  return parameters.contains("num_frames");
}

}  // namespace

PLIXA_MODULE(model_checks, m) {
  m.doc() = "Checks of what kind of model an algorithm is given.";
  torch_module = new py::object(import("torch.nn", "Module"));  // kept for the process
  def_function(m, "is_diffusers_pipeline", "(model, include_video=True)",
               "Whether `model` is a diffusers DiffusionPipeline; with `include_video` false, video pipelines "
               "(those whose call takes `num_frames`) do not count.",
               [](Call& c) {
                 py::object model = c["model"];
                 if (!is_pipeline(model)) return false;
                 return py::bool_(c["include_video"]) || !is_video_pipeline(model);
               });

  def_function(m, "is_diffusers_model", "(model)",
               "Whether `model` is a diffusers pipeline with a `scheduler` (one that denoises step by step).",
               [](Call& c) {
                 py::object model = c["model"];
                 return is_pipeline(model) && py::hasattr(model, "scheduler");
               });

  def_function(m, "is_sd_pipeline", "(model)",
               "Whether `model` is a Stable Diffusion 1.x/2.x pipeline (a UNet2DConditionModel and one text encoder).",
               [](Call& c) { return is_sd_family(c["model"], false); });

  def_function(m, "is_sdxl_pipeline", "(model)",
               "Whether `model` is a Stable Diffusion XL pipeline (a UNet2DConditionModel and two text encoders).",
               [](Call& c) { return is_sd_family(c["model"], true); });

  def_function(m, "is_sana_pipeline", "(model)", "Whether `model` is a diffusers pipeline around a SanaTransformer2DModel.",
               [](Call& c) { return component_is(c["model"], "transformer", sana_transformer.get()); });

  def_function(m, "is_causal_lm", "(model)",
               "Whether `model` is a transformers causal language model (a PreTrainedModel of a class that "
               "transformers' AutoModelForCausalLM builds).",
               [](Call& c) {
                 py::object model = c["model"];
                 if (!py::isinstance(model, pretrained_model.get())) return false;
                 py::object name = py::type::of(model).attr("__name__");
                 for (py::handle value : causal_lm_names.get().attr("values")()) {
                   // A model type may list several classes (a tuple of names).
                   if (py::isinstance<py::tuple>(value) ? py::tuple(py::reinterpret_borrow<py::object>(value)).contains(name)
                                                        : value.equal(name))
                     return true;
                 }
                 return false;
               });

  def_function(m, "is_janus_llamagen_ar", "(model)",
               "Whether `model` is a Janus autoregressive image model (transformers' JanusForConditionalGeneration, "
               "whose image tokens come from a LlamaGen-style VQ model).",
               [](Call& c) { return py::isinstance(c["model"], janus_model.get()); });

  def_function(m, "is_unet_pipeline", "(model)", "Whether `model` is a diffusers pipeline with a `unet` module.",
               [](Call& c) { return has_module(c["model"], "unet"); });

  def_function(m, "is_transformer_pipeline", "(model)",
               "Whether `model` is a diffusers pipeline with a `transformer` module.",
               [](Call& c) { return has_module(c["model"], "transformer"); });

  // Any pipeline around a Flux transformer (text-to-image, Kontext, img2img, ...): what block-level
  // caching needs is the transformer with its double and single block lists.
  def_function(m, "is_flux_pipeline", "(model)",
               "Whether `model` is a diffusers pipeline around a FluxTransformer2DModel (any Flux task).", [](Call& c) {
                 py::object model = c["model"];
                 if (!is_pipeline(model)) return false;
                 py::object transformer = py::getattr(model, "transformer", py::none());
                 return py::isinstance(transformer, flux_transformer.get());
               });
}
