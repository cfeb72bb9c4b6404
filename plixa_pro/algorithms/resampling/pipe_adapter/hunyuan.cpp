// HunyuanHelper: the pipeline adapter for diffusers' HunyuanVideoPipeline. Its scheduler and
// transformer see a plain 5-D latent (batch, channels, latent frames, rows, columns), which the
// transformer patchifies itself, 2x2 cells to a token, building its rotary positions from the
// latent's shape at every call; so the adapter hands over only the latent and the timestep. Only
// height and width shrink with the scale factor: the frames of a video never do.
//
// The released VAE packs 8 x 8 pixels into a latent cell, and the first frame alone plus every 4
// frames after it into a latent frame; the pipeline's prepare_latents counts (F - 1) // 4 + 1 latent
// frames for F frames, so a frame count that is not 4k + 1 (8, 80) gives the latent frames of the
// largest 4k + 1 below it. The adapter counts latent frames the same way and derives the video shape
// it asks prepare_latents for from the latent shape, so the first latent, every rescaled latent and
// the plain call agree on the frames. Rows and columns are floored to an even count (two cells per
// patch).
//
// Timesteps: HunyuanVideo runs a fixed (not resolution-dependent) shift. The reduced stages run at
// the configured shift and full-size stages at that shift plus 2, always counted from the value
// configured at construction so repeated stage changes never accumulate. The shift is the
// scheduler's own setting, which the pipeline's next call reads again: it is put back as soon as the
// timesteps are computed, so a plain call after the resampler is taken off gets the plain schedule.
//
// Guidance: the released model is guidance-distilled (a guidance embedding, one transformer run per
// step); true classifier-free guidance (`true_cfg_scale` > 1 with a negative prompt) runs the
// transformer a second time per step on the same latent with the negative embeddings, each run on
// the batch of the call's videos.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;

namespace {

// The pixels per latent cell and frames per latent frame the adapter counts with.
constexpr int64_t kSpatialFactor = 8;
constexpr int64_t kTemporalFactor = 4;

// The call's frame count as reset() stored it.
double call_frames(py::handle self) {
  py::object value = self.attr("f");
  if (value.is_none())
    throw py::type_error("`f` is None: reset() with the call's num_frames must run before the latent shape is known.");
  return real_number(value, "f");
}

// The latent grid at scale factor `s`: latent frames as the pipeline counts them ((F - 1) // T + 1),
// rows and columns twice the whole bands of 2P pixels in the scaled size. Python's rounding.
Shape3 latent_shape(py::handle self, py::handle scale_factor) {
  double p = positive_factor(self, "spatial_scaling_factor");
  double t = positive_factor(self, "temporal_scaling_factor");
  double s = real_number(scale_factor, "scale_factor");
  int64_t frames = to_int(floor_div(call_frames(self) - 1.0, t) + 1.0, "The latent frame count");
  int64_t rows = to_int(floor_div(call_size(self, "h") * s, 2.0 * p), "The latent grid");
  int64_t cols = to_int(floor_div(call_size(self, "w") * s, 2.0 * p), "The latent grid");
  return Shape3{frames, doubled(rows), doubled(cols)};
}

// The video a latent of scale factor `s` stands for: (latent frames - 1) * T + 1 frames (the largest
// 4k + 1 not above F), rows and columns times P pixels.
Shape3 video_shape(py::handle self, py::handle scale_factor) {
  Shape3 latent = latent_shape(self, scale_factor);
  double p = positive_factor(self, "spatial_scaling_factor");
  double t = positive_factor(self, "temporal_scaling_factor");
  return Shape3{to_int((static_cast<double>(latent.frames) - 1.0) * t + 1.0, "The frame count"),
                to_int(static_cast<double>(latent.height) * p, "The video size"),
                to_int(static_cast<double>(latent.width) * p, "The video size")};
}

// The transformer's latent input: a 5-D tensor (batch, channels, frames, rows, columns).
at::Tensor video_latent(py::handle value, const char* name) {
  at::Tensor tensor = tensor_arg(value, name);
  if (tensor.dim() != 5)
    throw py::value_error(std::string("`") + name +
                          "` must be a 5-D video latent (batch, channels, frames, height, width), got " +
                          std::to_string(tensor.dim()) + " dimensions.");
  return tensor;
}

// A VAE factor of the pipeline that the adapter's own count must match.
void require_factor(py::handle pipe, const char* name, int64_t expected, const char* meaning) {
  std::optional<py::object> found = find_attr(pipe, py::str(name));
  if (!found)
    throw py::value_error(std::string("HunyuanVideoPipeline: the pipeline has no `") + name + "` (" + meaning +
                          ") to resample by.");
  py::object value = *found;
  bool fits = py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value) && value.equal(py::int_(expected));
  if (!fits)
    throw py::value_error(std::string("HunyuanVideoPipeline: the resampler counts ") + std::to_string(expected) + " " +
                          meaning + " (`" + name + "`), this pipeline's VAE has " +
                          py::cast<std::string>(py::repr(value)) + ".");
}

}  // namespace

PLIXA_MODULE(hunyuan, m) {
  m.doc() = "HunyuanHelper, the pipeline adapter that lets the Resampler drive diffusers' HunyuanVideoPipeline.";
  py::object PipeAdapter = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  // The module's own dependencies load with it, so a missing one fails here and not mid-generation.
  interpolate.get();

  ClassBuilder helper(m, "HunyuanHelper", {PipeAdapter}, py::object(),
                      adapter_doc("Helper for Hunyuan pipeline.", "Any", "Pipeline.",
                                  "Sampling mode for torch.nn.functional.interpolate.",
                                  "Valid sampling modes.").c_str());

  helper.def("__init__", "(self, pipe, sampling_mode, valid_sampling_modes)",
             "An adapter for the HunyuanVideoPipeline `pipe`: 8 pixels per latent cell, 4 frames per latent "
             "frame; `shift` is the scheduler config's 'shift' (None when it has none), read once.",
             [](Call& c) {
    py::object self = c.self();
    c.super().attr("__init__")(c["pipe"], c["sampling_mode"], c["valid_sampling_modes"],
                               py::arg("spatial_scaling_factor") = kSpatialFactor);
    self.attr("shift") = self.attr("scheduler").attr("config").attr("get")("shift");
  });

  helper.def("generate_first_latent", "(self, scale_factor, generator, kwargs)",
             "Draws the first latent at the video shape of `scale_factor` with the pipeline's prepare_latents and "
             "`generator` (or makes it from the call's own latents, scale_call_latents), with the batch and dtype "
             "of kwargs['hidden_states'] (the transformer's latent input: one latent per video of the call, also "
             "under true classifier-free guidance, whose second run shares it), and stores it in `latent`. "
             "KeyError without 'hidden_states', ValueError when it is not a 5-D latent; `latent` stays as it was.",
             [](Call& c) {
    py::object self = c.self();
    py::object hidden_states = item(c["kwargs"], PY_NAME("hidden_states"));
    at::Tensor hidden = video_latent(hidden_states, "hidden_states");
    Shape3 video = shape3_of(self.attr("_get_video_shape")(c["scale_factor"]), "_get_video_shape()");
    py::object pipe = self.attr("pipe");
    py::object channels = pipe.attr("transformer").attr("config").attr("in_channels");
    py::object given = self.attr("scale_call_latents")(c["scale_factor"]);
    py::object latent = pipe.attr("prepare_latents")(hidden.size(0), channels, video.height, video.width,
                                                     video.frames, hidden_states.attr("dtype"),
                                                     pipe.attr("_execution_device"), c["generator"], given);
    self.attr("latent") = latent;
  });

  helper.def("overwrite_kwargs", "(self, step, scale_factor, kwargs)",
             "Rewrites the transformer's keyword dict in place for `step` and returns it: `latent` as "
             "'hidden_states' at step 0 (unconverted), and, while the scheduler has timesteps, 'timestep' = "
             "its timestep at `step` (not divided by 1000), expanded to the batch of the hidden states and "
             "cast to their dtype. KeyError without 'hidden_states' after step 0.",
             [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    int64_t step = exact_int(c["step"], "step");
    real_number(c["scale_factor"], "scale_factor");
    py::object hidden = step == 0 ? getattr_fast(self, PY_NAME("latent")) : item(kwargs, PY_NAME("hidden_states"));
    at::Tensor input = tensor_arg(hidden, step == 0 ? "latent" : "hidden_states");
    if (input.dim() < 1) throw py::value_error("`hidden_states` must have a batch dimension.");
    py::object timesteps = getattr_fast(self, PY_NAME("timesteps"));
    std::optional<at::Tensor> timestep;
    if (!timesteps.is_none()) timestep = step_timestep(timesteps, step, input.size(0), input.scalar_type());
    // every value is ready: the dict changes all at once or not at all
    set_item(kwargs, PY_NAME("hidden_states"), hidden);
    if (timestep) set_item(kwargs, PY_NAME("timestep"), py::cast(*timestep));
    return kwargs;
  });

  helper.def("scale", "(self, latent, scale_factor, scale_factor_next)",
             "The 5-D `latent` interpolated with `sampling_mode` to the latent shape of `scale_factor_next` "
             "(frames, rows, columns); `scale_factor` plays no part and the batch is the one given.",
             [](Call& c) {
    return rescale_video(c.self(), c["latent"], c["scale_factor"], c["scale_factor_next"]);
  });

  def_use_scheduler_with_shift(helper);

  helper.def("change_scheduler_timesteps", "(self, scale_factor)",
             "Re-sets the scheduler's timesteps for `num_steps` steps (from the call's own sigmas when it gave "
             "any) on the pipeline's execution device under "
             "the shift of the resolution of `scale_factor`: `shift` below scale 1, `shift` + 2 from scale 1 "
             "up (also for NaN). The scheduler's own shift setting is put back afterwards. TypeError when the "
             "scheduler config has no shift or `num_steps` is not an int, ValueError when it is below 1.",
             [](Call& c) {
    py::object self = c.self();
    double s = real_number(c["scale_factor"], "scale_factor");
    py::object shift = self.attr("shift");
    if (shift.is_none())
      throw py::type_error("The scheduler's config has no `shift`: the stages cannot be given their shift.");
    py::object num_steps = self.attr("num_steps");
    step_count(num_steps);
    py::object stage = stage_shift(shift, s);
    py::object scheduler = self.attr("scheduler");
    with_stage_shift(scheduler, stage, [&] { set_timesteps_on_device(self, scheduler, num_steps); });
  });

  helper.def("_get_latent_shape", "(self, scale_factor)",
             "(latent frames, latent height, latent width) at `scale_factor`: (f - 1) // "
             "temporal_scaling_factor + 1 frames, as the pipeline counts them; height and width twice the "
             "whole bands of 2 * spatial_scaling_factor pixels in the call's size times `scale_factor`.",
             [](Call& c) {
    Shape3 shape = latent_shape(c.self(), c["scale_factor"]);
    return py::make_tuple(shape.frames, shape.height, shape.width);
  });

  helper.def("_get_video_shape", "(self, scale_factor)",
             "(frames, height, width) of the video the latent of `scale_factor` stands for: (latent frames - 1) "
             "* temporal_scaling_factor + 1 frames (the largest 4k + 1 not above f), height and width the "
             "latent's times spatial_scaling_factor.",
             [](Call& c) {
    Shape3 shape = video_shape(c.self(), c["scale_factor"]);
    return py::make_tuple(shape.frames, shape.height, shape.width);
  });

  def_static(helper, m, "HunyuanHelper", "check_pipeline", "(pipe)",
             "Raises ValueError, naming the value, unless `pipe` packs 8 x 8 pixels "
             "(`vae_scale_factor_spatial`) and 4 frames (`vae_scale_factor_temporal`) into a latent cell, "
             "the factors the adapter counts with. Returns None for a pipeline that fits.",
             [](Call& c) {
    py::object pipe = c["pipe"];
    require_factor(pipe, "vae_scale_factor_spatial", kSpatialFactor, "pixels per latent cell");
    require_factor(pipe, "vae_scale_factor_temporal", kTemporalFactor, "frames per latent frame");
  });

  helper.finish();
}
