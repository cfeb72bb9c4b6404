// BottleneckResampler ("bottleneck"): bottleneck sampling. The first and the last denoising steps run
// at the requested resolution, the steps in between at a reduced one: the early steps fix the
// layout at full detail, the cheap middle refines it, and the last steps restore the detail.
#include "plixa_pro/algorithms/resampling/resamplers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

// The name the model check's messages and a refused call give the algorithm.
const char* const kTitle = "Bottleneck Sampling";

const Declaration kBottleneck =
    Declaration("resampler", "bottleneck", "BottleneckResampler",
                "Bottleneck sampling: the first and the last denoising steps run at the requested resolution, "
                "the steps in between at a lower latent resolution.")
        .references({{"Bottleneck Sampling Paper", "https://arxiv.org/abs/2503.18940"}})
        .runs_on(kResamplerDevices)
        .compatible(kResamplerCompatible)
        .hyperparameters(
            {Hyperparameter::uniform_float("scale_factor", 0.1, 1.0, 0.4,
                                           "Controls how much the spacial dimensions are scaled down in the "
                                           "bottleneck stage. Lower values yield faster inference but may "
                                           "compromise quality."),
             Hyperparameter::uniform_float("downsampling_fraction", 0.0, 1.0, 0.5,
                                           "Controls how much of the steps are assigned to the bottleneck stage. "
                                           "Higher values yield faster inference but may compromise quality."),
             kSamplingMode})
        .imports(resampler_imports("get_bottleneck_sampling_schedule"));

}  // namespace

PLIXA_MODULE(bottleneck, m) {
  m.doc() = "The bottleneck-sampling resampler: middle steps at a lower resolution.";
  Algorithm bottleneck(m, kBottleneck);
  ModuleNames names = bottleneck.names();
  bottleneck.model_check([names](Call& c) { return supported_pipeline(names, c["model"], kTitle); },
                         "True when the model is a supported pipeline with a flow-matching Euler scheduler; an "
                         "unsupported pipeline is logged as an error, another scheduler as a warning.");
  bottleneck.apply(
      [names](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        py::object scale_factor = read(config, "scale_factor");
        py::object fraction = read(config, "downsampling_fraction");
        py::object plan = names["get_bottleneck_sampling_schedule"](py::arg("scale_factor") = scale_factor,
                                                                    py::arg("fraction") = fraction);
        return attach_resampler(names, model, config, plan, kTitle);
      },
      "Attaches an enabled Resampler following the bottleneck plan of the configuration as the pipeline's "
      "`resampling_helper` (replacing an earlier one) and returns the same pipeline.");
  bottleneck.finish();
}
