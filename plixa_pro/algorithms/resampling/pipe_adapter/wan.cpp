// WanHelper: the pipeline adapter for diffusers' WanPipeline (text to video). Wan's scheduler sees
// the plain 5-D latent (batch, channels, latent frames, rows, columns), which the transformer
// patchifies itself, 1x2x2 cells to a token, and whose rotary positions it builds anew from the
// latent's shape at every call; so the adapter hands over only the latent and the timestep. Only
// height and width shrink with the scale factor: rows and columns stay even (two cells per patch),
// and the frame count is that of the call at every stage.
//
// Frames: the pipeline rounds a frame count that is not 4k+1 down to one that is (8 frames become
// 9, 80 become 81) before it makes its latent, so every count here starts from that rounded count;
// the latent of a stage change then keeps the latent frames of the first latent and the call
// returns the frames a plain call returns.
//
// Shift: Wan's scheduler shifts its sigmas by a fixed `shift`; a stage below full size runs with
// the configured shift, a full-size stage with that shift plus 2. The configured value is read once,
// so stages and calls never add up. The scheduler's own shift is put back right after its
// timesteps are re-set (the timesteps keep the stage's shift): the pipeline re-sets the timesteps
// from that shift at the start of every call, and a plain call after the resampler is removed must
// see the scheduler as it was.
//
// Wan 2.2 pipelines that switch to a second expert (`transformer_2` below `boundary_ratio`) or that
// give every token its own timestep (`expand_timesteps`) are refused by check_pipeline: the
// Resampler drives `transformer` alone and writes one timestep per sample.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;

namespace {

LazyObject Float32("torch", "float32");

// a % b with Python's sign rule (b > 0).
double py_mod(double a, double b) { return a - floor_div(a, b) * b; }

// The call's frame count as the pipeline generates it: a count that is not 4k+1 (for T frames per
// latent frame, kT+1) rounded down to one that is, at least 1.
double generated_frames(py::handle self) {
  py::object f = self.attr("f");
  if (f.is_none())
    throw py::type_error("`f` is None: reset() with the call's num_frames must run before the video shape is known.");
  double frames = real_number(f, "num_frames");
  double t = positive_factor(self, "temporal_scaling_factor");
  if (py_mod(frames, t) != 1.0) frames = floor_div(frames, t) * t + 1.0;
  return std::max(frames, 1.0);
}

// One side at a scale factor, in bands of one patch (2 cells, 2P pixels): the latent side is twice
// the whole bands in the scaled size, the video side those bands in pixels.
Side band_side(py::handle self, const char* size_name, py::handle scale_factor) {
  double band = 2.0 * positive_factor(self, "spatial_scaling_factor");
  double bands = floor_div(call_size(self, size_name) * real_number(scale_factor, "scale_factor"), band);
  return Side{doubled(to_int(bands, "The latent grid")), to_int(band * bands, "The video size")};
}

[[noreturn]] void refuse(py::handle pipe, const std::string& what) { refuse_pipeline(pipe, "WanHelper", what); }

// What a Wan text-to-video pipeline must be for the Resampler: one expert, `transformer`, which
// the Resampler wraps, fed one timestep per sample.
void check_pipeline(py::handle pipe) {
  if (py::getattr(pipe, "transformer", py::none()).is_none())
    refuse(pipe, "it has no `transformer`, the backbone the resampler drives.");
  if (!py::getattr(pipe, "transformer_2", py::none()).is_none())
    refuse(pipe, "it has a second expert (`transformer_2`, Wan 2.2) for the low-noise steps; the resampler "
                 "drives only `transformer`, so the second expert would run on stale timesteps.");
  py::object config = py::getattr(pipe, "config", py::none());
  if (config.is_none() || !py::hasattr(config, "get")) return;
  py::object ratio = config.attr("get")("boundary_ratio");
  if (!ratio.is_none())
    refuse(pipe, "its `boundary_ratio` (" + py::cast<std::string>(py::repr(ratio)) +
                     ") hands the low-noise steps to a second expert (Wan 2.2); the resampler drives only "
                     "`transformer`, so that expert would run on stale timesteps.");
  if (truth(config.attr("get")("expand_timesteps", false)))
    refuse(pipe, "it uses `expand_timesteps` (Wan 2.2 TI2V: one timestep per token); the resampler writes one "
                 "timestep per sample.");
}

}  // namespace

PLIXA_MODULE(wan, m) {
  m.doc() = "WanHelper, the pipeline adapter that lets the Resampler drive diffusers' WanPipeline.";
  py::object PipeAdapter = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  // The module's own dependencies load with it, so a missing one fails here and not mid-generation.
  interpolate.get();
  Float32.get();

  ClassBuilder helper(m, "WanHelper", {PipeAdapter}, py::object(),
                      adapter_doc("Helper for Wan text-to-video (T2V) pipelines.", "WanPipeline", "The pipeline.",
                                  "The interpolation mode (one torch's interpolate accepts for 5-D latents).",
                                  "The valid sampling modes.").c_str());

  helper.def("__init__", "(self, pipe, sampling_mode, valid_sampling_modes)",
             "An adapter for the WanPipeline `pipe` (checked with check_pipeline): pixels per latent cell "
             "are the pipeline's `vae_scale_factor_spatial`, frames per latent frame 4. `shift` is the "
             "scheduler config's 'shift' (None when it has none), read once.",
             [](Call& c) {
    py::object self = c.self();
    py::object pipe = c["pipe"];
    check_pipeline(pipe);
    c.super().attr("__init__")(pipe, c["sampling_mode"], c["valid_sampling_modes"],
                               py::arg("spatial_scaling_factor") = pipe.attr("vae_scale_factor_spatial"));
    self.attr("shift") = self.attr("scheduler").attr("config").attr("get")("shift");
  });

  helper.def("generate_first_latent", "(self, scale_factor, generator, kwargs)",
             "Draws the first latent (float32, 5-D) for the video shape of `scale_factor` with the pipeline's "
             "prepare_latents and `generator` (a torch.Generator, a list of them, or None), or makes it from the "
             "call's own latents (scale_call_latents), with the batch of "
             "kwargs['hidden_states'] (so every video of a call gets its own noise), and stores it in "
             "`latent`. KeyError without 'hidden_states', ValueError when it is not a 5-D latent, both "
             "before `latent` changes.",
             [](Call& c) {
    py::object self = c.self();
    at::Tensor hidden = tensor_arg(item(c["kwargs"], PY_NAME("hidden_states")), "hidden_states");
    if (hidden.dim() != 5)
      throw py::value_error("`hidden_states` must be a 5-D latent (batch, channels, frames, height, width) whose "
                            "batch the first latent takes, got " + std::to_string(hidden.dim()) + " dimensions.");
    Shape3 video = shape3_of(self.attr("_get_video_shape")(c["scale_factor"]), "_get_video_shape()");
    py::object pipe = self.attr("pipe");
    py::object channels = pipe.attr("transformer").attr("config").attr("in_channels");
    py::object given = self.attr("scale_call_latents")(c["scale_factor"]);
    self.attr("latent") = pipe.attr("prepare_latents")(hidden.size(0), channels, video.height, video.width,
                                                       video.frames, Float32.get(), pipe.attr("_execution_device"),
                                                       c["generator"], given);
  });

  helper.def("overwrite_kwargs", "(self, step, scale_factor, kwargs)",
             "Rewrites the transformer's keyword dict in place for `step` and returns it: `latent` in the "
             "transformer's dtype as 'hidden_states' at step 0, and, while the scheduler has timesteps, "
             "'timestep' = the scheduler's timestep at `step` (not divided by 1000), expanded to the batch of "
             "the hidden states and cast to their dtype. `scale_factor` is not read. KeyError without "
             "'hidden_states' after step 0.",
             [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    int64_t step = exact_int(c["step"], "step");
    py::object hidden_obj;
    if (step == 0) {
      py::object dtype = getattr_fast(getattr_fast(getattr_fast(self, PY_NAME("pipe")), PY_NAME("transformer")),
                                      PY_NAME("dtype"));
      hidden_obj = vcall_method(getattr_fast(self, PY_NAME("latent")), PY_NAME("to"), {dtype});
    } else {
      hidden_obj = item(kwargs, PY_NAME("hidden_states"));
    }
    at::Tensor hidden = tensor_arg(hidden_obj, step == 0 ? "latent" : "hidden_states");
    if (hidden.dim() < 1) throw py::value_error("`hidden_states` must have a batch dimension.");
    py::object timesteps_obj = getattr_fast(self, PY_NAME("timesteps"));
    py::object timestep;
    if (!timesteps_obj.is_none())
      timestep = py::cast(step_timestep(timesteps_obj, step, hidden.size(0), hidden.scalar_type()));
    // every value is ready: the dict changes all at once or not at all
    if (step == 0) set_item(kwargs, PY_NAME("hidden_states"), hidden_obj);
    if (timestep) set_item(kwargs, PY_NAME("timestep"), timestep);
    return kwargs;
  });

  helper.def("scale", "(self, latent, scale_factor, scale_factor_next)",
             "The 5-D `latent` interpolated with `sampling_mode` (no align_corners) to the latent shape of "
             "`scale_factor_next`; `scale_factor` must be a number and plays no further part.",
             [](Call& c) {
    return rescale_video(c.self(), c["latent"], c["scale_factor"], c["scale_factor_next"]);
  });

  def_use_scheduler_with_shift(helper);

  helper.def("change_scheduler_timesteps", "(self, scale_factor)",
             "Re-sets the scheduler's timesteps for `num_steps` steps (from the call's own sigmas when it gave "
             "any) on the execution device with the shift of the resolution of `scale_factor`: `shift` below 1, "
             "`shift` + 2 at 1 or more (or NaN). The scheduler's own shift is put back afterwards; its timesteps "
             "keep the stage's shift. TypeError when `shift` is None at full size, ValueError for `num_steps` "
             "below 1.",
             [](Call& c) {
    py::object self = c.self();
    py::object scheduler = self.attr("scheduler");
    py::object shift = self.attr("shift");
    py::object stage = stage_shift(shift, real_number(c["scale_factor"], "scale_factor"));
    py::object num_steps = self.attr("num_steps");
    step_count(num_steps);
    with_stage_shift(scheduler, stage, [&] { set_timesteps_on_device(self, scheduler, num_steps); });
  });

  helper.def("_get_latent_shape", "(self, scale_factor)",
             "(latent frames, rows, columns) of the latent at `scale_factor`: latent frames from the call's "
             "frame count as the pipeline rounds it (to kT+1 for T = `temporal_scaling_factor`), (frames - 1) "
             "// T + 1 at every scale; rows and columns twice the whole bands of 2 * `spatial_scaling_factor` "
             "pixels in the call's size times `scale_factor` (always even, not clamped).",
             [](Call& c) {
    py::object self = c.self();
    double t = positive_factor(self, "temporal_scaling_factor");
    int64_t frames = to_int(floor_div(generated_frames(self) - 1.0, t) + 1.0, "The latent frame count");
    Side h = band_side(self, "h", c["scale_factor"]);
    Side w = band_side(self, "w", c["scale_factor"]);
    return py::make_tuple(frames, h.cells, w.cells);
  });

  helper.def("_get_video_shape", "(self, scale_factor)",
             "(frames, height, width) of the video at `scale_factor`: the call's frame count as the pipeline "
             "rounds it (to kT+1, at least 1) at every scale; height and width the call's size times "
             "`scale_factor` floored to a multiple of 2 * `spatial_scaling_factor`.",
             [](Call& c) {
    py::object self = c.self();
    int64_t frames = to_int(generated_frames(self), "The frame count");
    Side h = band_side(self, "h", c["scale_factor"]);
    Side w = band_side(self, "w", c["scale_factor"]);
    return py::make_tuple(frames, h.pixels, w.pixels);
  });

  def_static(helper, m, "WanHelper", "check_pipeline", "(pipe)",
             "Raises ValueError, naming what does not fit, for a Wan pipeline the resampler cannot drive: "
             "one without `transformer`, one with a second expert (`transformer_2` or a `boundary_ratio` in "
             "its config, Wan 2.2) or with `expand_timesteps` (Wan 2.2 TI2V). Returns None for a pipeline "
             "that fits.",
             [](Call& c) { check_pipeline(c["pipe"]); });

  helper.finish();
}
