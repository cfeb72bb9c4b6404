// Img2ImgDenoiseEnhancer ("img2img_denoise"): every call's images go once more through an
// image-to-image pipeline built around the pipeline's own components (the refiner) at a small
// strength: a little noise is added to the finished images and denoised again, which cleans up
// artefacts that fast settings (few steps, caching) leave behind.
//
// The refiner comes from diffusers' AutoPipelineForImage2Image.from_pipe: it shares the denoiser,
// VAE, text encoders and scheduler objects of the pipeline, reads nothing from disk and works for
// pipelines that exist only in memory. One refiner call per wrapped call refines the whole batch,
// so the pipeline itself pairs each image with its own prompt (and generator, and embeddings).
//
// A step-caching hook on the pipeline (`cache_helper`) must not cache the refiner's denoiser calls:
// it is switched off for the refinement and on again afterwards, also when the refiner raises. The
// hooks wrap through the bridge's layers, so switching them off and on leaves this wrapper where
// it stands on the pipeline's call.
#include "plixa_pro/algorithms/enhancers/pipe_call_switch.hpp"
#include "plixa_pro/algorithms/frame.hpp"

#include <cmath>
#include <limits>

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::ModuleNames;
using plixa::algorithms::read;

namespace {

const Declaration kDenoise =
    Declaration("enhancer", "img2img_denoise", "Img2ImgDenoiseEnhancer",
                "Refines every image a diffusers pipeline returns with an image-to-image pass of the pipeline's own "
                "components at a low strength; a step-caching hook is paused during the refinement.")
        .references({{"Diffusers", "https://huggingface.co/docs/diffusers/using-diffusers/img2img"}})
        .runs_on({"cpu", "cuda"})
        .compatible({{"cacher", {"auto", "taylor_auto", "flux_block_cache", "periodic", "deepcache", "taylor", "fora",
                                 "adaptive"}},
                     {"distiller", {"hyper"}},
                     {"compiler", {"torch_compile", "stable_fast"}},
                     {"quantizer", {"hqq_diffusers", "diffusers_int8", "torchao", "fp8"}},
                     {"factorizer", {"qkv_diffusers"}}})
        .hyperparameters({Hyperparameter::uniform_float(
            "strength", 0.0, 1.0, 0.02,
            "Strength of the denoising/refinement. Lower values mean less change/more refinement.")})
        .imports({{"ConfigSpace", {"UniformFloatHyperparameter"}},
                  {"diffusers", {"AutoPipelineForImage2Image", "DiffusionPipeline"}},
                  {"plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"}},
                  {"inspect", {"signature"}}});

// The refiner steps no pipeline may be asked for: beyond it the strength is too small to refine with.
constexpr double kMaxSteps = static_cast<double>(std::numeric_limits<int32_t>::max());

// A strength in [0, 1] as a float; TypeError naming `strength` for a value without a real-number
// conversion, ValueError outside the range or too small to run a single refinement step.
double checked_strength(py::handle value) {
  double strength = real_number(value, "strength");
  if (!(strength >= 0.0 && strength <= 1.0))
    throw py::value_error("`strength` must be a number from 0 to 1, got " + py::repr(value).cast<std::string>() + ".");
  if (strength > 0.0 && 1.0 / strength > kMaxSteps)
    throw py::value_error("`strength` " + py::repr(value).cast<std::string>() +
                          " is too small to run a single refinement step.");
  return strength;
}

// Image-to-image pipelines run int(steps * strength) of `steps` denoising steps (some count
// fractions, others truncate to zero). With fewer than one step the refinement would not run, or
// crash, so the refiner gets the least step count that runs exactly one; otherwise its own count.
int64_t refiner_steps(int64_t steps, double strength) {
  auto runs = [strength](int64_t n) { return std::floor(static_cast<double>(n) * strength) >= 1.0; };
  if (runs(steps)) return steps;
  int64_t n = static_cast<int64_t>(std::ceil(1.0 / strength));
  while (!runs(n)) ++n;
  while (n > 1 && runs(n - 1)) --n;
  return n;
}

// The number of elements of a sized value (list, array, tensor), or its truth for anything else.
bool has_images(py::handle images) {
  if (py::hasattr(images, "__len__")) return py::len(images) > 0;
  return truth(images);
}

}  // namespace

PLIXA_MODULE(denoise, m) {
  m.doc() = "The image-to-image denoise enhancer: every call's images are refined at a low strength.";
  Algorithm enhancer(m, kDenoise);
  ModuleNames names = enhancer.names();
  py::object inspect_parameter = import("inspect", "Parameter");
  py::object is_callable = import("builtins", "callable");

  ClassBuilder helper(
      m, "DenoiseHelper", {}, py::object(),
      "Wraps a diffusers pipeline's call: after the call, its images go through `refiner` (an image-to-image "
      "pipeline sharing the pipeline's components) at `strength`, with the call's own arguments, while the "
      "pipeline's step-caching hook (`cache_helper`) is switched off. Disabled after construction.");

  helper.def("__init__", "(self, model, refiner, strength)",
             "A disabled helper for `model` (whose call is captured now) refining with `refiner` at `strength` "
             "(a number from 0 to 1; 0 leaves the images as they are).",
             [is_callable](Call& c) {
               py::object self = c.self(), model = c["model"], refiner = c["refiner"];
               double strength = checked_strength(c["strength"]);
               py::object call = py::getattr(model, "__call__", py::none());
               if (call.is_none() || !py::bool_(is_callable(call)))
                 throw py::type_error("Model must have a callable __call__ method to be wrapped.");
               self.attr("model") = model;
               self.attr("refiner") = refiner;
               refiner.attr("set_progress_bar_config")(py::arg("disable") = true);
               self.attr("original_pipe_call") = model.attr("__call__");
               self.attr("strength") = py::float_(strength);
               py::object torch = py::module_::import("torch");
               py::object fallback =
                   torch.attr("device")(py::bool_(torch.attr("cuda").attr("is_available")()) ? "cuda" : "cpu");
               self.attr("device") = py::getattr(model, "device", fallback);
             });

  plixa::enhancers::def_pipe_call_switch(helper);

  helper.def("_refiner_kwargs", "(self, args, kwargs)",
             "The keywords of one refiner call for a wrapped call with positional `args` and keyword `kwargs`: the "
             "call's arguments by name, those the refiner takes, without `latents` (the refiner starts from the "
             "images), with a step count that runs at least one refinement step.",
             [names, inspect_parameter](Call& c) {
               py::object self = c.self();
               py::dict call_kwargs;
               // positional arguments by the names the captured call gives them
               py::object parameters = names["signature"](self.attr("original_pipe_call")).attr("parameters");
               py::list order(parameters.attr("values")());
               py::tuple args = c["args"];
               size_t named = 0;
               for (; named < py::len(args) && named < py::len(order); ++named) {
                 py::object kind = order[named].attr("kind");
                 if (!kind.is(inspect_parameter.attr("POSITIONAL_ONLY")) &&
                     !kind.is(inspect_parameter.attr("POSITIONAL_OR_KEYWORD")))
                   break;
                 call_kwargs[order[named].attr("name")] = args[named];
               }
               if (named < py::len(args))
                 throw py::type_error("The refiner cannot take the call's positional arguments beyond the named ones; "
                                      "pass them by keyword.");
               for (auto item : py::dict(c["kwargs"])) call_kwargs[item.first] = item.second;

               py::object refiner = self.attr("refiner");
               py::object accepted = names["signature"](refiner).attr("parameters");
               py::dict out;
               for (auto item : call_kwargs) {
                 std::string name = py::str(item.first).cast<std::string>();
                 if (name == "latents" || name == "image" || name == "strength") continue;
                 if (accepted.contains(item.first)) out[item.first] = item.second;
               }
               double strength = checked_strength(self.attr("strength"));
               bool explicit_schedule = out.contains("timesteps") && !out["timesteps"].is_none();
               explicit_schedule = explicit_schedule || (out.contains("sigmas") && !out["sigmas"].is_none());
               if (!explicit_schedule && accepted.contains("num_inference_steps")) {
                 py::object steps = out.contains("num_inference_steps")
                                        ? py::object(out["num_inference_steps"])
                                        : py::object(accepted["num_inference_steps"].attr("default"));
                 int64_t n = exact_int(steps, "num_inference_steps");
                 if (n < 1) throw py::value_error("`num_inference_steps` must be at least 1, got " + std::to_string(n) + ".");
                 out["num_inference_steps"] = py::int_(refiner_steps(n, strength));
               }
               out["strength"] = py::float_(strength);
               out["return_dict"] = py::bool_(true);
               return out;
             });

  helper.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
             "Stands in for the model's call: runs it, then refines its images (`images` of the output, or the "
             "first item of a tuple output with return_dict=False) in one refiner call with the same arguments "
             "while the caching hook is off. Outputs without images and strength 0 come back as the call returned them, "
             "and so do latents (output_type='latent', by keyword or position) and images of a form the refiner "
             "does not take, the first such call logging why at INFO.",
             [](Call& c) {
               py::object self = c.self();
               py::object output = call_passing(self.attr("original_pipe_call"), {}, c);
               if (output.is_none()) return output;
               const py::dict& kwargs = c.var_kwargs();
               // return_dict=False: the images come first in a tuple
               bool as_tuple = py::isinstance<py::tuple>(output) && kwargs.contains("return_dict") &&
                               !py::bool_(kwargs["return_dict"]);
               if (!as_tuple && !py::hasattr(output, "images")) return output;
               if (as_tuple && py::len(output) == 0) return output;
               py::object images = as_tuple ? py::object(py::tuple(output)[0]) : py::object(output.attr("images"));
               if (images.is_none() || !has_images(images)) return output;
               std::string reason = plixa::enhancers::skip_reason(self, c, images);
               if (!reason.empty()) {
                 plixa::enhancers::note_skipped(self, "img2img_denoise", reason);
                 return output;
               }
               if (checked_strength(self.attr("strength")) == 0.0) return output;

               py::dict refiner_kwargs = self.attr("_refiner_kwargs")(c.var_args(), kwargs);
               refiner_kwargs["image"] = images;

               // a hook the user switched off stays off; one that runs is paused for the refinement
               py::object hook = py::getattr(self.attr("model"), "cache_helper", py::none());
               bool pause = !hook.is_none() && py::bool_(py::getattr(hook, "enabled", py::bool_(true)));
               if (pause && py::hasattr(hook, "disable")) hook.attr("disable")();
               py::object refined;
               try {
                 refined = call_with(self.attr("refiner"), py::tuple(), refiner_kwargs);
               } catch (...) {
                 if (pause && py::hasattr(hook, "enable")) hook.attr("enable")();
                 throw;
               }
               if (pause && py::hasattr(hook, "enable")) hook.attr("enable")();

               if (refined.is_none() || !py::hasattr(refined, "images")) return output;
               py::object new_images = refined.attr("images");
               if (!as_tuple) {
                 output.attr("images") = new_images;
                 return output;
               }
               py::list items(output);
               items[0] = new_images;
               return py::object(py::tuple(items));
             });
  helper.finish();

  enhancer.model_check(
      [names](Call& c) {
        py::object model = c["model"];
        if (!py::isinstance(model, names["DiffusionPipeline"])) return false;
        py::object refiner;
        try {
          refiner = names["AutoPipelineForImage2Image"].attr("from_pipe")(model);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          return false;
        }
        // the refinement is a partial denoising at a strength; an "image-to-image" pipeline without one
        // (Flux Kontext edits with a reference image instead) cannot refine
        return names["signature"](refiner).attr("parameters").contains("strength");
      },
      "True for a diffusers pipeline from whose components diffusers builds an image-to-image pipeline that "
      "takes a `strength`.");

  enhancer.apply(
      [names](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        py::object strength = read(config, "strength");
        py::object cls = names["DenoiseHelper"];
        py::object refiner = names["AutoPipelineForImage2Image"].attr("from_pipe")(model);
        plixa::algorithms::attach_helper(model, "denoise_helper",
                                         [&] { return cls(model, refiner, py::arg("strength") = strength); });
        return model;
      },
      "Builds the refiner from the pipeline's own components, attaches an enabled DenoiseHelper with the "
      "configured `strength` as the pipeline's `denoise_helper` (replacing an earlier one) and returns the "
      "pipeline.");

  enhancer.finish();
}
