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
                      "Scaling helper for FluxPipeline.\n\n"
                      "Parameters\n"
                      "----------\n"
                      "pipe : FluxPipeline\n"
                      "    The pipeline.\n"
                      "sampling_mode : str\n"
                      "    The interpolation mode.\n"
                      "valid_sampling_modes : list[str]\n"
                      "    The valid sampling modes.");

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
             "prepare_latents and `generator`, in the dtype of kwargs['encoder_hidden_states'] and with "
             "the batch size of kwargs['hidden_states'] (so images of one call get their own noise), and "
             "stores it in `latent`. A missing key raises KeyError before `latent` changes.",
             [](Call& c) {
    py::object self = c.self();
    auto [height, width] = pair_of(self.attr("_get_image_shape")(c["scale_factor"]), "_get_image_shape()");
    py::object kwargs = c["kwargs"];
    py::object prompt_embeds = item(kwargs, PY_NAME("encoder_hidden_states"));
    at::Tensor hidden = tensor_arg(item(kwargs, PY_NAME("hidden_states")), "hidden_states");
    if (hidden.dim() < 1) throw py::value_error("`hidden_states` must have a batch dimension.");
    py::object pipe = self.attr("pipe");
    py::object result = pipe.attr("prepare_latents")(hidden.size(0), latent_channels(pipe), height, width,
                                                     prompt_embeds.attr("dtype"), pipe.attr("_execution_device"),
                                                     c["generator"], py::none());
    self.attr("latent") = result[py::int_(0)];
  });

  helper.def("overwrite_kwargs", "(self, step, scale_factor, kwargs)",
             "Rewrites the transformer's keyword dict in place for `step` at the resolution of "
             "`scale_factor` and returns it: `latent` as 'hidden_states' at step 0, 'img_ids' for the "
             "packed grid, and 'timestep' = the scheduler's timestep at `step` / 1000, expanded to the "
             "incoming latent's batch and cast to its dtype. KeyError without 'hidden_states'.",
             [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    at::Tensor hidden = tensor_arg(item(kwargs, PY_NAME("hidden_states")), "hidden_states");
    if (hidden.dim() < 1) throw py::value_error("`hidden_states` must have a batch dimension.");
    int64_t step = exact_int(c["step"], "step");
    auto [rows, cols] = pair_of(vcall_method(self, PY_NAME("_get_latent_shape"), {c["scale_factor"]}),
                                "_get_latent_shape()");
    py::object ids = vcall_method(self, PY_NAME("_make_image_ids"), {rows, cols},
                                  {{PY_NAME("device"), py::cast(hidden.device())}});
    at::Tensor timesteps = tensor_arg(getattr_fast(self, PY_NAME("timesteps")), "timesteps");
    if (timesteps.dim() < 1) throw py::value_error("The scheduler's `timesteps` must be a 1-D tensor.");
    int64_t count = timesteps.size(0);
    if (step >= count || step < -count)
      throw py::index_error("Step " + std::to_string(step) + " is out of range for " + std::to_string(count) +
                            " scheduler timesteps.");
    at::Tensor timestep = timesteps.select(0, step).expand({hidden.size(0)}).to(hidden.scalar_type()).div(1000);
    // every value is ready: the dict changes all at once or not at all
    if (step == 0) set_item(kwargs, PY_NAME("hidden_states"), getattr_fast(self, PY_NAME("latent")));
    set_item(kwargs, PY_NAME("img_ids"), ids);
    set_item(kwargs, PY_NAME("timestep"), py::cast(timestep));
    return kwargs;
  });

  helper.def("scale", "(self, latent, scale_factor, scale_factor_next)",
             "The packed `latent` of the grid of `scale_factor` moved to the grid of `scale_factor_next`: "
             "unpacked with the pipeline's own `vae_scale_factor`, interpolated with `sampling_mode` and "
             "packed again.",
             [](Call& c) {
    py::object self = c.self();
    py::object pipe = self.attr("pipe");
    auto [height, width] = pair_of(self.attr("_get_image_shape")(c["scale_factor"]), "_get_image_shape()");
    auto [rows, cols] = pair_of(self.attr("_get_latent_shape")(c["scale_factor_next"]), "_get_latent_shape()");
    return repack(self, pipe, c["latent"], height, width, exact_int(rows, "rows"), exact_int(cols, "columns"),
                  latent_channels(pipe));
  });

  helper.def("change_scheduler_timesteps", "(self, scale_factor)",
             "Re-sets the scheduler's timesteps for `num_steps` steps at the resolution of `scale_factor`: "
             "sigmas evenly from 1.0 down to 1 / num_steps, shifted by the mu of the packed sequence "
             "length. Does nothing unless the scheduler is a FlowMatchEulerDiscreteScheduler.",
             [](Call& c) {
    py::object self = c.self();
    py::object scheduler = self.attr("scheduler");
    if (!py::isinstance(scheduler, FlowMatchEuler.get())) return;
    auto [rows, cols] = pair_of(self.attr("_get_latent_shape")(c["scale_factor"]), "_get_latent_shape()");
    set_flow_match_timesteps(self, scheduler, self.attr("_calculate_shift")(rows * cols));
  });

  helper.def("_get_image_shape", "(self, scale_factor)",
             "(height, width) in pixels of the image at `scale_factor`: the largest multiples of "
             "`spatial_scaling_factor` not above the call's size times `scale_factor`, truncated.",
             [](Call& c) {
    py::object self = c.self();
    Side h = side(self, "h", c["scale_factor"]);
    Side w = side(self, "w", c["scale_factor"]);
    return py::make_tuple(h.pixels, w.pixels);
  });

  helper.def("_get_latent_shape", "(self, scale_factor)",
             "(rows, columns) of the packed latent grid at `scale_factor`: the call's size times "
             "`scale_factor`, truncated, floor-divided by `spatial_scaling_factor`.",
             [](Call& c) {
    py::object self = c.self();
    Side h = side(self, "h", c["scale_factor"]);
    Side w = side(self, "w", c["scale_factor"]);
    return py::make_tuple(h.cells, w.cells);
  });

  helper.def("_calculate_shift", "(self, seq_len)",
             "The timestep shift mu for a packed sequence of `seq_len` tokens: linear through "
             "(base_image_seq_len, base_shift) and (max_image_seq_len, max_shift) of the scheduler's "
             "config (defaults 256, 4096, 0.5, 1.15), without clamping.",
             [](Call& c) {
    return calculate_shift(c.self().attr("scheduler"), c["seq_len"]);
  });

  def_make_image_ids(helper, m, "FluxHelper");

  helper.finish();
}
