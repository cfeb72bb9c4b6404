// WanImg2VidHelper: the pipeline adapter for diffusers' WanImageToVideoPipeline. Its transformer
// takes the noisy latent (batch, z_dim, latent frames, rows, columns) followed, along the channel
// axis, by an image condition on the same latent grid: a first-frame mask and the encoded input
// image. A stage at a reduced size needs a condition of that size, so the adapter keeps the call's
// image and has the pipeline's own prepare_latents make latent and condition together for the
// stage's video size (the first latent from the call's generator, the noise of a stage change from
// a generator seeded 0). The pipeline keeps its latents and its condition on the full-size grid:
// the adapter crops what reaches the transformer and the scheduler to the stage's grid (the
// "leading corner": every batch entry, the latent channels, the first frames, rows and columns)
// and pads what goes back to the scheduler with zeros to the full-size grid.
//
// Frames never scale, and are counted as the pipeline counts them: a frame count that is not 4k+1
// is rounded down to one, so 8 frames make 9, of 3 latent frames. Height and width come out as
// multiples of 2 latent cells (16 px), the transformer's 2x2 patches. Each stage runs with its own
// timestep shift (the configured one below scale 1, 2 more at full size), which the scheduler
// keeps only for the timesteps it is computed for.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

#include <algorithm>
#include <optional>

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;

namespace {

LazyObject TorchGenerator("torch", "Generator");

constexpr double kPixelsPerCell = 8.0;  // Wan's VAE, spatially
constexpr int64_t kFramesPerLatentFrame = 4;  // Wan's VAE, temporally (the base's default factor)

// A number the adapter holds (h, w, f, a scaling factor), refused while reset() has not set it.
double held_number(py::handle self, const char* name) {
  py::object value = getattr_fast(self, name);
  if (value.is_none())
    throw py::type_error(std::string("`") + name +
                         "` is None: reset() with the call's height, width and num_frames must run before the "
                         "latent grid is known.");
  return real_number(value, name);
}

double held_factor(py::handle self, const char* name) {
  double factor = held_number(self, name);
  if (!std::isfinite(factor) || factor <= 0.0)
    throw py::value_error("`" + std::string(name) + "` must be a positive finite number, got " +
                          std::to_string(factor) + ".");
  return factor;
}

// The video frames of the call: its frame count rounded down to the 4k+1 frames the pipeline makes
// (F // T * T + 1, which keeps a count that already is one), and at least 1.
int64_t video_frames(py::handle self) {
  double t = held_factor(self, "temporal_scaling_factor");
  double f = held_number(self, "f");
  int64_t frames = to_int(floor_div(f, t) * t + 1.0, "The frame count");
  return std::max<int64_t>(frames, 1);
}

// Latent frames of `frames` video frames: the first alone, then one per T frames.
int64_t latent_frames(py::handle self, int64_t frames) {
  double t = held_factor(self, "temporal_scaling_factor");
  return to_int(floor_div(static_cast<double>(frames - 1), t) + 1.0, "The latent frame count");
}

// The latent cells of one side at scale factor `s`: the scaled size floor-divided by two cells'
// pixels, times 2 (the transformer's patches are 2 x 2 cells).
int64_t side_cells(py::handle self, const char* size_name, py::handle scale_factor) {
  double p = held_factor(self, "spatial_scaling_factor");
  double s = real_number(scale_factor, "scale_factor");
  return doubled(to_int(floor_div(held_number(self, size_name) * s, 2.0 * p), "The latent grid"));
}

int64_t side_pixels(py::handle self, const char* size_name, py::handle scale_factor) {
  double p = held_factor(self, "spatial_scaling_factor");
  double s = real_number(scale_factor, "scale_factor");
  return to_int(2.0 * p * floor_div(held_number(self, size_name) * s, 2.0 * p), "The video size");
}

struct Grid {
  int64_t frames, rows, cols;
};

Grid latent_grid(py::handle self, py::handle scale_factor) {
  Shape3 shape = shape3_of(vcall_method(self, PY_NAME("_get_latent_shape"), {scale_factor}), "_get_latent_shape()");
  return Grid{shape.frames, shape.height, shape.width};
}

Grid full_grid(py::handle self) { return latent_grid(self, py::float_(1.0)); }

std::string shape_text(const at::Tensor& t) {
  std::string out = "(";
  for (int64_t i = 0; i < t.dim(); ++i) out += (i ? ", " : "") + std::to_string(t.size(i));
  return out + (t.dim() == 1 ? ",)" : ")");
}

std::string grid_text(int64_t channels, const Grid& g) {
  return "(" + std::to_string(channels) + ", " + std::to_string(g.frames) + ", " + std::to_string(g.rows) + ", " +
         std::to_string(g.cols) + ")";
}

// The latent channel count: the VAE's z_dim, the channels of the latent prepare_latents draws and
// the leading channels of the transformer's input.
int64_t latent_channels_of(py::handle pipe) {
  int64_t channels = exact_int(pipe.attr("vae").attr("config").attr("z_dim"), "vae.config.z_dim");
  if (channels < 1) throw py::value_error("`vae.config.z_dim` must be positive, got " + std::to_string(channels) + ".");
  return channels;
}

// The leading corner of a 5-D latent for `channels` channels and grid `g`: a view.
at::Tensor corner(const at::Tensor& t, int64_t channels, const Grid& g, const char* what) {
  if (t.dim() != 5)
    throw py::value_error(std::string("`") + what + "` must be a 5-D latent (batch, channels, frames, height, "
                          "width), got shape " + shape_text(t) + ".");
  if (t.size(1) < channels || t.size(2) < g.frames || t.size(3) < g.rows || t.size(4) < g.cols ||
      g.frames < 0 || g.rows < 0 || g.cols < 0)
    throw py::value_error(std::string("`") + what + "` of shape " + shape_text(t) + " does not hold the latent grid " +
                          grid_text(channels, g) + " of this stage.");
  return t.narrow(1, 0, channels).narrow(2, 0, g.frames).narrow(3, 0, g.rows).narrow(4, 0, g.cols);
}

// A full-size latent of zeros (the tensor's batch, dtype and device) holding `values` in its
// leading corner; `values` itself when it already is full size.
at::Tensor padded(const at::Tensor& values, int64_t channels, const Grid& full) {
  if (values.size(1) == channels && values.size(2) == full.frames && values.size(3) == full.rows &&
      values.size(4) == full.cols)
    return values;
  at::Tensor out = values.new_zeros({values.size(0), channels, full.frames, full.rows, full.cols});
  out.narrow(2, 0, values.size(2)).narrow(3, 0, values.size(3)).narrow(4, 0, values.size(4)).copy_(values);
  return out;
}

// The latent and the image condition of a video of the stage of `scale_factor` with `batch`
// entries, drawn from `generator` on `device` (or `latents` of that stage, which prepare_latents then
// takes as they are), both made by the pipeline's own prepare_latents from
// the call's image (and its last frame, when the call gives one) resized to that video size.
// Checked to sit on the stage's latent grid, with the batch asked for, before anything is kept.
std::pair<py::object, py::object> latent_and_condition(py::handle self, py::handle scale_factor, int64_t batch,
                                                       py::handle device, py::handle generator,
                                                       py::handle latents = py::none()) {
  py::object pipe = self.attr("pipe");
  py::object image = self.attr("image");
  py::object last_image = py::getattr(self, "last_image", py::none());
  auto video = self.attr("_get_video_shape")(scale_factor);
  if (py::len(video) != 3) throw py::value_error("_get_video_shape() must hold three values.");
  py::object frames = item_at(video, 0), height = item_at(video, 1), width = item_at(video, 2);
  int64_t channels = latent_channels_of(pipe);
  at::Device execution_device = device_of(pipe.attr("_execution_device"));
  py::object processor = pipe.attr("video_processor");
  auto pixels_of = [&](py::handle picture, const char* what) {
    py::object resized = processor.attr("preprocess")(picture, py::arg("height") = height, py::arg("width") = width);
    return py::cast(tensor_arg(resized, what).to(execution_device, at::kFloat));
  };
  py::object pixels = pixels_of(image, "preprocessed image");
  py::object last_pixels = last_image.is_none() ? py::none() : pixels_of(last_image, "preprocessed last_image");
  py::object result = pipe.attr("prepare_latents")(pixels, batch, channels, height, width, frames,
                                                   py::cast(at::kFloat), device, generator, latents, last_pixels);
  if (py::len(result) != 2)
    throw py::value_error("The pipeline's prepare_latents must return two values (latents, image condition).");
  py::object latent = item_at(result, 0), condition = item_at(result, 1);
  at::Tensor l = tensor_arg(latent, "latents"), cond = tensor_arg(condition, "image condition");
  Grid g = latent_grid(self, scale_factor);
  if (l.dim() != 5 || l.size(0) != batch || l.size(1) != channels || l.size(2) != g.frames || l.size(3) != g.rows ||
      l.size(4) != g.cols)
    throw py::value_error("The pipeline's prepare_latents made latents of shape " + shape_text(l) + " where the stage "
                          "needs " + std::to_string(batch) + " x " + grid_text(channels, g) + ".");
  if (cond.dim() != 5 || cond.size(0) != batch || cond.size(2) != g.frames || cond.size(3) != g.rows ||
      cond.size(4) != g.cols)
    throw py::value_error("The image condition of `image` has shape " + shape_text(cond) + " where the stage needs " +
                          std::to_string(batch) + " entries on the latent grid (" + std::to_string(g.frames) + ", " +
                          std::to_string(g.rows) + ", " + std::to_string(g.cols) + "); pass one image per call.");
  return {latent, condition};
}

[[noreturn]] void refuse(py::handle pipe, const std::string& what) {
  refuse_pipeline(pipe, "WanImg2VidHelper", what);
}

py::object config_value(py::handle pipe, const char* key) {
  py::object config = py::getattr(pipe, "config", py::none());
  if (config.is_none()) return py::none();
  if (py::hasattr(config, "get")) return config.attr("get")(key, py::none());
  return py::getattr(config, key, py::none());
}

bool is_int(py::handle value) { return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value); }

// What the adapter cannot serve: the Resampler wraps `transformer` alone and writes one timestep per
// sample, so a second expert (Wan 2.2: `transformer_2`, switched at `boundary_ratio`) would run on
// the pipeline's own full-size inputs and stale timesteps, and `expand_timesteps` (a timestep per
// token, the condition blended into the latent) has no condition channels to replace. The grids
// are Wan's VAE's: 8 px per latent cell, 4 frames per latent frame.
void check_pipeline(py::handle pipe) {
  if (!py::getattr(pipe, "transformer_2", py::none()).is_none())
    refuse(pipe, "it has a second expert `transformer_2` (Wan 2.2), which the resampler cannot drive; only the "
                 "single-transformer Wan 2.1 layout is supported.");
  py::object boundary = config_value(pipe, "boundary_ratio");
  if (!boundary.is_none())
    refuse(pipe, "its `boundary_ratio` is " + py::cast<std::string>(py::repr(boundary)) +
                     " (two-expert denoising, Wan 2.2); only the single-transformer Wan 2.1 layout is supported.");
  if (truth(config_value(pipe, "expand_timesteps")))
    refuse(pipe, "it uses `expand_timesteps` (a timestep per token, Wan 2.2), which the resampler cannot "
                 "rewrite; only the Wan 2.1 layout is supported.");
  if (py::getattr(pipe, "transformer", py::none()).is_none()) refuse(pipe, "it has no `transformer`.");
  py::object spatial = py::getattr(pipe, "vae_scale_factor_spatial", py::none());
  if (!is_int(spatial) || spatial.cast<int64_t>() != static_cast<int64_t>(kPixelsPerCell))
    refuse(pipe, "its `vae_scale_factor_spatial` must be 8 (pixels per latent cell), got " +
                     py::cast<std::string>(py::repr(spatial)) + ".");
  py::object temporal = py::getattr(pipe, "vae_scale_factor_temporal", py::none());
  if (!is_int(temporal) || temporal.cast<int64_t>() != kFramesPerLatentFrame)
    refuse(pipe, "its `vae_scale_factor_temporal` must be 4 (frames per latent frame), got " +
                     py::cast<std::string>(py::repr(temporal)) + ".");
}

}  // namespace

PLIXA_MODULE(wan_img2vid, m) {
  m.doc() = "WanImg2VidHelper, the pipeline adapter that lets the Resampler drive diffusers' "
            "WanImageToVideoPipeline.";
  py::object PipeAdapter = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  // The module's own dependencies load with it, so a missing one fails here and not mid-generation.
  interpolate.get();
  Inspect.get();
  TorchGenerator.get();

  ClassBuilder helper(m, "WanImg2VidHelper", {PipeAdapter}, py::object(),
                      adapter_doc("Model-specific adapter for Wan image-to-video (I2V) pipelines.",
                                  "WanImageToVideoPipeline", "The pipeline.",
                                  "The interpolation mode ('trilinear' or 'area').",
                                  "The valid sampling modes.").c_str());

  helper.def("__init__", "(self, pipe, sampling_mode, valid_sampling_modes)",
             "An adapter for the WanImageToVideoPipeline `pipe`: 8 px per latent cell, 4 frames per latent "
             "frame; `shift` is the scheduler config's 'shift' (None without one).",
             [](Call& c) {
    py::object self = c.self();
    c.super().attr("__init__")(c["pipe"], c["sampling_mode"], c["valid_sampling_modes"],
                               py::arg("spatial_scaling_factor") = py::float_(kPixelsPerCell));
    self.attr("shift") = self.attr("scheduler").attr("config").attr("get")("shift");
  });

  helper.def("generate_first_latent", "(self, scale_factor, generator, kwargs)",
             "Makes the first latent and its image condition for the video of `scale_factor` with the pipeline's "
             "prepare_latents: the call's image resized to that video, the latent drawn from `generator` (or made "
             "from the call's own latents, scale_call_latents), both with the batch of kwargs['hidden_states'] "
             "(each video of a call gets its own noise). Stores `latent` and `condition`; KeyError without "
             "'hidden_states', ValueError when it is no 5-D latent, both before anything changes.",
             [](Call& c) {
    py::object self = c.self();
    at::Tensor hidden = tensor_arg(item(c["kwargs"], PY_NAME("hidden_states")), "hidden_states");
    if (hidden.dim() != 5)
      throw py::value_error("`hidden_states` must be a 5-D latent (batch, channels, frames, height, width), got "
                            "shape " + shape_text(hidden) + ".");
    py::object device = self.attr("pipe").attr("_execution_device");
    py::object given = self.attr("scale_call_latents")(c["scale_factor"]);
    auto [latent, condition] =
        latent_and_condition(self, c["scale_factor"], hidden.size(0), device, c["generator"], given);
    self.attr("latent") = latent;
    self.attr("condition") = condition;
  });

  helper.def("overwrite_kwargs", "(self, step, scale_factor, kwargs)",
             "Rewrites the transformer's keyword dict in place for `step` at the stage of `scale_factor` and "
             "returns it: 'hidden_states' = the latent (`latent` at step 0, later the leading corner of the "
             "incoming hidden states on the stage's grid, without the pipeline's own condition) followed by "
             "`condition` along the channels, in the transformer's dtype; 'timestep' = the scheduler's "
             "timestep at `step`, expanded to the batch, in the latent's dtype. KeyError without "
             "'hidden_states' after step 0.",
             [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    int64_t step = exact_int(c["step"], "step");
    py::object pipe = getattr_fast(self, PY_NAME("pipe"));
    int64_t channels = latent_channels_of(pipe);
    Grid g = latent_grid(self, c["scale_factor"]);
    at::Tensor latent = step == 0 ? tensor_arg(getattr_fast(self, PY_NAME("latent")), "latent")
                                  : corner(tensor_arg(item(kwargs, PY_NAME("hidden_states")), "hidden_states"),
                                           channels, g, "hidden_states");
    at::Tensor condition = tensor_arg(getattr_fast(self, PY_NAME("condition")), "condition");
    if (latent.dim() != 5 || condition.dim() != 5 || condition.size(0) != latent.size(0) ||
        condition.sizes().slice(2) != latent.sizes().slice(2))
      throw py::value_error("The image condition of shape " + shape_text(condition) +
                            " does not fit the latent of shape " + shape_text(latent) + ".");
    py::object timesteps = getattr_fast(self, PY_NAME("timesteps"));
    std::optional<at::Tensor> timestep;
    if (!timesteps.is_none()) timestep = step_timestep(timesteps, step, latent.size(0), latent.scalar_type());
    at::ScalarType dtype = py::cast<at::ScalarType>(getattr_fast(pipe, PY_NAME("transformer")).attr("dtype"));
    at::Tensor model_input = at::cat({latent, condition}, 1).to(dtype);
    // every value is ready: the dict changes all at once or not at all
    set_item(kwargs, PY_NAME("hidden_states"), py::cast(model_input));
    if (timestep) set_item(kwargs, PY_NAME("timestep"), py::cast(*timestep));
    return kwargs;
  });

  helper.def("scale", "(self, latent, scale_factor, scale_factor_next)",
             "`latent` (5-D) resampled to the latent grid of `scale_factor_next` with `sampling_mode` "
             "(align_corners=False, except for 'area', which takes none). `scale_factor` must be a number and "
             "plays no part; the condition for the next stage comes with its noise (generate_noise).",
             [](Call& c) {
    py::object self = c.self();
    real_number(c["scale_factor"], "scale_factor");
    Grid g = latent_grid(self, c["scale_factor_next"]);
    py::object mode = self.attr("sampling_mode");
    bool area = py::isinstance<py::str>(mode) && py::cast<std::string>(mode) == "area";
    return resample_video(tensor_arg(c["latent"], "latent"), g.frames, g.rows, g.cols, mode,
                          area ? std::nullopt : std::optional<bool>(false));
  });

  def_use_scheduler_with_shift(helper);

  helper.def("change_scheduler_timesteps", "(self, scale_factor)",
             "Re-sets the scheduler's timesteps for `num_steps` steps (from the call's own sigmas when it gave "
             "any) on the execution device, shifted by "
             "`shift` below scale 1 and by `shift` + 2 at scale 1 or more (also for NaN); never accumulating. "
             "The scheduler's own shift is put back afterwards (also when set_timesteps fails), so the stage's "
             "shift lives only in the timesteps it made and a plain call after the resampler is gone runs as "
             "before.",
             [](Call& c) {
    py::object self = c.self();
    py::object scheduler = self.attr("scheduler");
    double s = real_number(c["scale_factor"], "scale_factor");
    py::object stage = stage_shift(self.attr("shift"), s);
    with_stage_shift(scheduler, stage, [&] { set_timesteps_on_device(self, scheduler, self.attr("num_steps")); });
  });

  helper.def("reset", "(self, *args, **kwargs)",
             "Starts a pipeline call. The call's arguments are bound to the pipeline's own `__call__` "
             "parameters, so the image passed by position (the pipeline's first parameter) counts as much as "
             "`image=`; `h`, `w`, `f`, `num_steps` as the base reads them from the bound arguments; `latent` "
             "becomes None. `image` is the call's image; ValueError \"No image provided\" without one (the "
             "base's values are set by then). `last_image` is the call's last frame (None without one), which "
             "every stage's condition holds as the pipeline's does. `condition` is kept.",
             [](Call& c) {
    py::object self = c.self();
    const py::tuple& args = c.var_args();
    size_t named = 0;
    py::dict call = bind_call(self.attr("pipe"), args, c.var_kwargs(), false, &named);
    py::object image = call.contains("image") ? py::object(call["image"]) : py::none();
    if (named == 0 && py::len(args) > 0) image = args[0];  // nothing declared: the image comes first
    py::object last_image = call.contains("last_image") ? py::object(call["last_image"]) : py::none();
    c.super().attr("reset")(**call);
    if (image.is_none()) throw py::value_error("No image provided");
    self.attr("image") = image;
    self.attr("last_image") = last_image;
  });

  helper.def("generate_noise", "(self, latent, scale_factor)",
             "Noise for the stage of `scale_factor`, with `latent`'s batch on its device: the latent that "
             "prepare_latents draws for that stage's video from a new generator seeded 0 (equal stages give "
             "equal noise; no other random state is read or advanced), in float32. Replaces `condition` with "
             "the condition of that video.",
             [](Call& c) {
    py::object self = c.self();
    at::Tensor latent = tensor_arg(c["latent"], "latent");
    if (latent.dim() < 1) throw py::value_error("`latent` must have a batch dimension.");
    py::object device = py::cast(latent.device());
    py::object generator = TorchGenerator(device);
    generator.attr("manual_seed")(0);
    auto [noise, condition] = latent_and_condition(self, c["scale_factor"], latent.size(0), device, generator);
    self.attr("condition") = condition;
    return noise;
  });

  helper.def("pad_scheduler_args", "(self, scale_factor, args)",
             "(model output, timestep, sample) for the scheduler's own step on the full-size grid: the model "
             "output (exactly the latent grid of `scale_factor`) and the leading corner of the sample for that "
             "grid, each written into zeros of the full-size grid with its own batch, dtype and device. A "
             "tensor already of the full size passes as it is; the timestep is the object given.",
             [](Call& c) {
    py::object self = c.self();
    auto [output_obj, timestep, sample_obj] = unpack_three(c["args"]);
    int64_t channels = latent_channels_of(self.attr("pipe"));
    Grid full = full_grid(self);
    Grid g = latent_grid(self, c["scale_factor"]);
    if (g.frames > full.frames || g.rows > full.rows || g.cols > full.cols)
      throw py::value_error("The latent grid " + grid_text(channels, g) + " of scale factor " +
                            py::cast<std::string>(py::repr(c["scale_factor"])) + " exceeds the full-size grid " +
                            grid_text(channels, full) + ".");
    at::Tensor output = tensor_arg(output_obj, "model output");
    if (output.dim() != 5 || output.size(1) != channels || output.size(2) != g.frames || output.size(3) != g.rows ||
        output.size(4) != g.cols)
      throw py::value_error("The model output of shape " + shape_text(output) + " is not on the latent grid " +
                            grid_text(channels, g) + " of this stage.");
    at::Tensor sample = corner(tensor_arg(sample_obj, "sample"), channels, g, "sample");
    return py::make_tuple(padded(output, channels, full), timestep, padded(sample, channels, full));
  });

  helper.def("unpad_scheduler_args", "(self, scale_factor, args)",
             "(model output, timestep, sample) cut to the latent grid of `scale_factor`: the leading corner "
             "(every batch entry, the latent channels, the first frames, rows and columns) of each, a view; the "
             "timestep is the object given.",
             [](Call& c) {
    py::object self = c.self();
    auto [output, timestep, sample] = unpack_three(c["args"]);
    int64_t channels = latent_channels_of(self.attr("pipe"));
    Grid g = latent_grid(self, c["scale_factor"]);
    return py::make_tuple(corner(tensor_arg(output, "model output"), channels, g, "model output"), timestep,
                          corner(tensor_arg(sample, "sample"), channels, g, "sample"));
  });

  helper.def("_get_latent_shape", "(self, scale_factor)",
             "(latent frames, latent height, latent width) at `scale_factor`: the frames the pipeline makes "
             "(see _get_video_shape) as latent frames, (frames - 1) // T + 1; each side 2 x ((size x "
             "scale_factor) // (2P)), floored.",
             [](Call& c) {
    py::object self = c.self();
    py::object s = c["scale_factor"];
    int64_t frames = latent_frames(self, video_frames(self));  // in this order: the first missing value is named
    int64_t rows = side_cells(self, "h", s);
    return py::make_tuple(frames, rows, side_cells(self, "w", s));
  });

  helper.def("_get_video_shape", "(self, scale_factor)",
             "(frames, height, width) of the video at `scale_factor`: the call's frame count rounded down to "
             "4k+1 as the pipeline rounds it (F // T * T + 1, at least 1; frames never scale); height and "
             "width the largest multiples of 2P pixels not above the size times `scale_factor`.",
             [](Call& c) {
    py::object self = c.self();
    py::object s = c["scale_factor"];
    int64_t frames = video_frames(self);
    int64_t height = side_pixels(self, "h", s);
    return py::make_tuple(frames, height, side_pixels(self, "w", s));
  });

  def_static(helper, m, "WanImg2VidHelper", "check_pipeline", "(pipe)",
             "Raises ValueError, naming what does not fit, for a WanImageToVideoPipeline this adapter "
             "cannot serve: a second expert (`transformer_2` or `boundary_ratio`, Wan 2.2), "
             "`expand_timesteps`, no `transformer`, or a VAE other than 8 px per latent cell and 4 frames "
             "per latent frame.",
             [](Call& c) { check_pipeline(c["pipe"]); });

  helper.finish();
}
