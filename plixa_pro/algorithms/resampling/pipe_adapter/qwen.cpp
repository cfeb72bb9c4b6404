// QwenHelper: the pipeline adapter for diffusers' QwenImagePipeline. Its transformer takes the
// latent as a packed sequence of 2x2 patches of latent cells; a grid of lh x lw tokens stands for an
// image of s*lh x s*lw pixels, s being the VAE factor times 2 (16 for the released model). The
// adapter derives that grid for a scale factor, draws the first latent on it, hands the transformer
// the image shapes and the timestep that fit it, moves a latent from one grid to the next, and
// re-sets the flow-matching timesteps with the shift of the new sequence length.
//
// Every factor comes from the pipeline it serves (pixels per cell from `vae_scale_factor`, latent
// channels from the transformer's input width), never from the released checkpoint, so a pipeline
// built with another VAE or channel count resamples as exactly as the released one; a pipeline whose
// factors cannot give an exact grid is refused by check_pipeline before anything is applied.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;

namespace {

// A pipeline value the packed layout is built from: a positive int, else ValueError naming it.
int64_t positive_int(py::handle value, const char* what, const char* why) {
  int64_t out = 0;
  try {
    out = exact_int(value, what);
  } catch (py::type_error&) {
    throw py::value_error(std::string("QwenImagePipeline: `") + what + "` must be an int " + why + ", got " +
                          py::cast<std::string>(py::repr(value)) + ".");
  }
  if (out <= 0 || out > (int64_t{1} << 40))
    throw py::value_error(std::string("QwenImagePipeline: `") + what + "` must be a positive int " + why + ", got " +
                          py::cast<std::string>(py::repr(value)) + ".");
  return out;
}

py::object pipeline_attr(py::handle obj, const char* name, const char* path) {
  std::optional<py::object> found = find_attr(obj, py::str(name));
  if (!found) throw py::value_error(std::string("QwenImagePipeline: the pipeline has no `") + path + "` to resample by.");
  return *found;
}

// The pipeline's own factors of the packed layout: pixels per latent cell, and latent channels
// (the transformer's input width over the 2x2 patch). ValueError naming what cannot give an exact grid.
struct Factors {
  int64_t vae_scale_factor;
  int64_t channels;
};

Factors pipeline_factors(py::handle pipe) {
  int64_t vae_factor = positive_int(pipeline_attr(pipe, "vae_scale_factor", "vae_scale_factor"), "vae_scale_factor",
                                    "(pixels per latent cell)");
  py::object config = pipeline_attr(pipeline_attr(pipe, "transformer", "transformer"), "config", "transformer.config");
  py::object in_channels = pipeline_attr(config, "in_channels", "transformer.config.in_channels");
  int64_t width = positive_int(in_channels, "transformer.config.in_channels", "(the packed token width)");
  if (width % 4 != 0)
    throw py::value_error("QwenImagePipeline: `transformer.config.in_channels` must be a multiple of 4 (a token is a "
                          "2x2 patch of latent cells), got " + std::to_string(width) + ".");
  return Factors{vae_factor, width / 4};
}

}  // namespace

PLIXA_MODULE(qwen, m) {
  m.doc() = "QwenHelper, the pipeline adapter that lets the Resampler drive diffusers' QwenImagePipeline.";
  py::object PipeAdapter = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  // The module's own dependencies load with it, so a missing one fails here and not mid-generation.
  linspace.get();
  FlowMatchEuler.get();
  interpolate.get();

  ClassBuilder helper(m, "QwenHelper", {PipeAdapter}, py::object(),
                      adapter_doc("Helper for Qwen pipeline.", "Any", "Pipeline.", "Sampling mode.",
                                  "Valid sampling modes.").c_str());

  helper.def("__init__", "(self, pipe, sampling_mode, valid_sampling_modes)",
             "An adapter for the QwenImagePipeline `pipe` (checked with check_pipeline); pixels per packed "
             "token are the pipeline's `vae_scale_factor` times 2. TypeError for a non-str `sampling_mode` or "
             "a non-list `valid_sampling_modes`.",
             [](Call& c) {
    exact_str(c["sampling_mode"], "sampling_mode");
    py::object valid = c["valid_sampling_modes"];
    if (!py::isinstance<py::list>(valid)) raise_type("valid_sampling_modes", "list", valid);
    py::object pipe = c["pipe"];
    Factors factors = pipeline_factors(pipe);
    c.super().attr("__init__")(pipe, c["sampling_mode"], valid,
                               py::arg("spatial_scaling_factor") = doubled(factors.vae_scale_factor));
  });

  helper.def("generate_first_latent", "(self, scale_factor, generator, kwargs)",
             "Draws the first latent (packed) at the resolution of `scale_factor` with the pipeline's "
             "prepare_latents and `generator` (or makes it from the call's own latents, scale_call_latents), "
             "in the dtype of kwargs['encoder_hidden_states'] and with the "
             "batch size of kwargs['hidden_states'] (so every image of a call gets its own noise), and stores "
             "it in `latent`. A missing key raises KeyError, `hidden_states` without a batch dimension "
             "ValueError, both before `latent` changes.",
             [](Call& c) {
    py::object self = c.self();
    self.attr("latent") = prepare_packed_latents(self, c["scale_factor"], c["generator"], c["kwargs"]);
  });

  helper.def("overwrite_kwargs", "(self, step, scale_factor, kwargs)",
             "Rewrites the transformer's keyword dict in place for `step` at the resolution of `scale_factor` "
             "and returns it: `latent` as 'hidden_states' at step 0; 'img_shapes' one [(1, rows, columns)] of "
             "the packed grid per image of the incoming latent's batch, as the pipeline lays them out; and "
             "'timestep' = the scheduler's timestep at `step` / 1000, expanded to that batch and cast to the "
             "incoming latent's dtype. KeyError without 'hidden_states'.",
             [](Call& c) {
    return overwrite_packed_kwargs(c.self(), c["step"], c["scale_factor"], c["kwargs"], PY_NAME("img_shapes"),
                                   [](py::handle rows, py::handle cols, const at::Tensor& hidden) {
      // one entry per image: the transformer builds per-sample inputs from this list
      py::list shape;
      shape.append(py::make_tuple(1, rows, cols));
      int64_t batch = hidden.size(0);
      py::list img_shapes(batch);
      for (int64_t i = 0; i < batch; ++i) img_shapes[static_cast<size_t>(i)] = shape;
      return img_shapes;
    });
  });

  helper.def("scale", "(self, latent, scale_factor, scale_factor_next)",
             "The packed `latent` of the grid of `scale_factor` moved to the grid of `scale_factor_next`: "
             "unpacked with the pipeline's own `vae_scale_factor`, its frame axis dropped, interpolated with "
             "`sampling_mode`, and packed again with the pipeline's latent channel count.",
             [](Call& c) {
    py::object self = c.self();
    py::object pipe = self.attr("pipe");
    return rescale_packed(self, pipe, c["latent"], c["scale_factor"], c["scale_factor_next"], latent_channels(pipe),
                          /*frame_axis=*/true);
  });

  def_flow_match_timesteps(helper);
  def_grid_shapes(helper);
  def_sequence_shift(helper);

  def_static(helper, m, "QwenHelper", "check_pipeline", "(pipe)",
             "Raises ValueError, naming the value, when `pipe` cannot be resampled exactly: its "
             "`vae_scale_factor` (pixels per latent cell) must be a positive int and its "
             "`transformer.config.in_channels` a positive multiple of 4 (2x2 patches of latent "
             "channels). Returns None for a pipeline that fits.",
             [](Call& c) { pipeline_factors(c["pipe"]); });

  helper.finish();
}
