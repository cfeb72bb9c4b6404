// ProResResampler ("prores"): progressive resolution. The first denoising steps run at a reduced
// latent resolution, which rises to the requested one during generation (with three stages through
// an intermediate resolution), so the early steps, which settle the layout, cost a fraction of a
// full-resolution step.
#include "plixa_pro/algorithms/resampling/resamplers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

// The name the model check's messages and a refused call give the algorithm.
const char* const kTitle = "ProRes";

// Declares the resampler "prores" of the group "resampler" with its class name, devices,
// compatible algorithms and four hyperparameters; the schedule builder `get_prores_schedule` is
// listed among the imports so that `apply` can look it up through the algorithm's names.
const Declaration kProRes =
    Declaration("resampler", "prores", "ProResResampler",
                "Progressive-resolution sampling: the first denoising steps run at a lower latent resolution, "
                "which rises to the requested resolution during generation.")
        .references({{"Jenga Paper", "https://arxiv.org/abs/2505.16864"}})
        .runs_on(kResamplerDevices)
        .compatible(kResamplerCompatible)
        .hyperparameters(
            {Hyperparameter::uniform_float("scale_factor", 0.1, 1.0, 0.5,
                                           "Controls how much the spatial dimensions are scaled down in the first "
                                           "stage. Lower values yield faster inference but may compromise quality."),
             Hyperparameter::uniform_float("downsampling_fraction", 0.0, 1.0, 0.4,
                                           "Controls how much of the steps are performed using downsampling. Higher "
                                           "values yield faster inference but may compromise quality."),
             kSamplingMode,
             // integer choices, which the string-choice helper does not build
             Hyperparameter::custom([](const ModuleNames& names) {
               // Choices 2 and 3 are appended as Python ints so that the stage count read back
               // from the configuration is an integer, with 2 as the default.
               py::list choices;
               choices.append(py::int_(2));
               choices.append(py::int_(3));
               // The categorical class is taken from the module names handed in, so it is the one
               // the declaration imports.
               return names["CategoricalHyperparameter"](
                   "stages", py::arg("choices") = choices, py::arg("default_value") = py::int_(2),
                   py::arg("meta") = Hyperparameter::meta(
                       "Number of resampling stages. When using 3 stages, the second stage uses the average scale "
                       "factor of the first and third stage."));
             })})
        .imports(resampler_imports("get_prores_schedule"));

}  // namespace

PLIXA_MODULE(prores, m) {
  m.doc() = "The progressive-resolution resampler: early steps at a lower resolution.";
  Algorithm prores(m, kProRes);
  // Both lambdas below capture `names` by value, so each keeps its own copy after this module body
  // returns.
  ModuleNames names = prores.names();
  // `kTitle` makes the model check's log messages name the algorithm "ProRes".
  prores.model_check([names](Call& c) { return supported_pipeline(names, c["model"], kTitle); },
                     "True when the model is a supported pipeline with a flow-matching Euler scheduler; an "
                     "unsupported pipeline is logged as an error, another scheduler as a warning.");
  prores.apply(
      [names](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        // The three values are read from the configuration unchanged; `downsampling_fraction` is
        // passed to the schedule builder under the keyword `fraction`.
        py::object scale_factor = read(config, "scale_factor");
        py::object fraction = read(config, "downsampling_fraction");
        py::object stages = read(config, "stages");
        // The plan is built afresh on every apply, so a new configuration yields a new schedule
        // rather than changing an earlier one.
        py::object plan = names["get_prores_schedule"](py::arg("scale_factor") = scale_factor,
                                                       py::arg("fraction") = fraction, py::arg("stages") = stages);
        // `attach_resampler` receives the plan together with the configuration and the title, and
        // its result is what apply returns.
        return attach_resampler(names, model, config, plan, kTitle);
      },
      "Attaches an enabled Resampler following the progressive-resolution plan of the configuration as the "
      "pipeline's `resampling_helper` (replacing an earlier one) and returns the same pipeline.");
  // `finish` comes last, once the model check and apply are registered.
  prores.finish();
}
