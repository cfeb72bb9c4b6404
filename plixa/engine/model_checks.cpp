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

// torch.nn.Module, bound at module init (torch is loaded by then).
py::object* torch_module = nullptr;

bool is_pipeline(py::handle model) { return py::isinstance(model, diffusion_pipeline.get()); }

// A diffusers pipeline whose component `name` is a torch module.
bool has_module(py::handle model, const char* name) {
  if (!is_pipeline(model)) return false;
  py::object component = py::getattr(model, name, py::none());
  return py::isinstance(component, *torch_module);
}

}  // namespace

PLIXA_MODULE(model_checks, m) {
  m.doc() = "Checks of what kind of model an algorithm is given.";
  torch_module = new py::object(import("torch.nn", "Module"));  // kept for the process
  def_function(m, "is_diffusers_pipeline", "(model)", "Whether `model` is a diffusers DiffusionPipeline.",
               [](Call& c) { return is_pipeline(c["model"]); });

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
