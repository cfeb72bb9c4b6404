// FluxHelper: the pipeline adapter for diffusers' FluxPipeline. Flux's transformer and scheduler see
// the packed latent, a token sequence of 2x2 latent patches; a grid of lh x lw tokens stands for an
// image of s*lh x s*lw pixels, s being the VAE factor times 2. The adapter derives that grid for a
// scale factor, draws the first latent on it, hands the transformer position ids and the timestep
// that fit it, moves a latent from one grid to the next, and re-sets the flow-matching timesteps
// with the shift that belongs to the new sequence length.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;

PLIXA_MODULE(flux, m) {
  m.doc() = "FluxHelper, the pipeline adapter that lets the Resampler drive diffusers' FluxPipeline.";
  py::object PipeAdapter = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  // The module's own dependencies load with it, so a missing one fails here and not mid-generation.
  FlowMatchEuler.get();
  linspace.get();
  interpolate.get();

  ClassBuilder helper(m, "FluxHelper", {PipeAdapter}, py::object(),
                      adapter_doc("Scaling helper for FluxPipeline.", "FluxPipeline", "The pipeline.",
                                  "The interpolation mode.", "The valid sampling modes.").c_str());

  helper.def("__init__", "(self, pipe, sampling_mode, valid_sampling_modes)",
             "An adapter for the FluxPipeline `pipe`; pixels per packed latent cell are the pipeline's "
             "`vae_scale_factor` times 2.",
             [](Call& c) {
    py::object pipe = c["pipe"];
    py::object factor = py::object(pipe.attr("vae_scale_factor")) * py::int_(2);
    c.super().attr("__init__")(pipe, c["sampling_mode"], c["valid_sampling_modes"],
                               py::arg("spatial_scaling_factor") = factor);
  });

  helper.def("generate_first_latent", "(self, scale_factor, generator, kwargs)",
             "Draws the first latent (packed) at the resolution of `scale_factor` with the pipeline's "
             "prepare_latents and `generator` (or makes it from the call's own latents, scale_call_latents), "
             "in the dtype of kwargs['encoder_hidden_states'] and with "
             "the batch size of kwargs['hidden_states'] (so images of one call get their own noise), and "
             "stores it in `latent`. A missing key raises KeyError before `latent` changes.",
             [](Call& c) {
    py::object self = c.self();
    py::object result = prepare_packed_latents(self, c["scale_factor"], c["generator"], c["kwargs"]);
    self.attr("latent") = result[py::int_(0)];
  });

  helper.def("overwrite_kwargs", "(self, step, scale_factor, kwargs)",
             "Rewrites the transformer's keyword dict in place for `step` at the resolution of "
             "`scale_factor` and returns it: `latent` as 'hidden_states' at step 0, 'img_ids' for the "
             "packed grid, and 'timestep' = the scheduler's timestep at `step` / 1000, expanded to the "
             "incoming latent's batch and cast to its dtype. KeyError without 'hidden_states'.",
             [](Call& c) {
    py::object self = c.self();
    return overwrite_packed_kwargs(self, c["step"], c["scale_factor"], c["kwargs"], PY_NAME("img_ids"),
                                   [&](py::handle rows, py::handle cols, const at::Tensor& hidden) {
      return vcall_method(self, PY_NAME("_make_image_ids"), {rows, cols},
                          {{PY_NAME("device"), py::cast(hidden.device())}});
    });
  });

  helper.def("scale", "(self, latent, scale_factor, scale_factor_next)",
             "The packed `latent` of the grid of `scale_factor` moved to the grid of `scale_factor_next`: "
             "unpacked with the pipeline's own `vae_scale_factor`, interpolated with `sampling_mode` and "
             "packed again.",
             [](Call& c) {
    py::object self = c.self();
    py::object pipe = self.attr("pipe");
    return rescale_packed(self, pipe, c["latent"], c["scale_factor"], c["scale_factor_next"], latent_channels(pipe));
  });

  def_flow_match_timesteps(helper);
  def_grid_shapes(helper);
  def_sequence_shift(helper);

  def_make_image_ids(helper, m, "FluxHelper");

  helper.finish();
}
