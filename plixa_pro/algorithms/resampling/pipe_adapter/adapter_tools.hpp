// What the pipeline adapters share: the grid arithmetic of a latent at a scale factor and the
// methods that expose it, the timestep shift of a flow-matching scheduler by sequence length and the
// re-set of its timesteps (also under a video stage's own shift), the scheduler's timestep of a
// step, position ids of a packed grid, the interpolation of 4-D and 5-D latents, the binding of a
// call to the pipeline's own `__call__` signature (which the Resampler shares), the checks of a
// call's own latents and of a stage too small for the call, the refusal of a pipeline an adapter
// cannot serve, and the unpacking of a scheduler step's arguments (which the Resampler shares). Python's own
// rounding is kept throughout (an adapter's sizes must agree with the ones the pipeline computes in
// Python), and every number that comes from Python is checked before it becomes an index or a size.
#pragma once

#include "plixa_bridge/bridge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plixa::resampling {
namespace py = pybind11;
using namespace plixa::bridge;

inline LazyObject FlowMatchEuler("diffusers", "FlowMatchEulerDiscreteScheduler");
inline LazyObject linspace("numpy", "linspace");
inline LazyObject interpolate("torch.nn.functional", "interpolate");
inline LazyObject TorchDevice("torch", "device");
inline LazyObject Inspect("inspect");


// int(value) of a float, refusing what no 64-bit integer holds (Python would build a big int).
inline int64_t to_int(double value, const char* what) {
  if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
    throw py::value_error(std::string(what) + " is out of range: " + std::to_string(value) + ".");
  return static_cast<int64_t>(value);
}

// a // b on floats, rounded exactly as Python rounds it (b > 0).
inline double floor_div(double a, double b) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div == 0.0) return std::copysign(0.0, a / b);
  double floored = std::floor(div);
  if (div - floored > 0.5) floored += 1.0;
  return floored;
}

// a // b on integers with Python's rounding toward minus infinity (b > 0).
inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// A positive finite scaling factor the adapter holds (pixels per latent cell, frames per latent frame).
inline double positive_factor(py::handle self, const char* name) {
  double value = real_number(self.attr(name), name);
  if (!std::isfinite(value) || value <= 0.0)
    throw py::value_error(std::string("`") + name + "` must be a positive finite number, got " +
                          std::to_string(value) + ".");
  return value;
}

// The call's height or width as reset() stored it.
inline double call_size(py::handle self, const char* name) {
  py::object value = self.attr(name);
  if (value.is_none())
    throw py::type_error(std::string("`") + name +
                         "` is None: reset() with the call's height and width must run before the grid is known.");
  return real_number(value, name);
}

// The packed grid of one side: the scaled size truncated toward zero, then floor-divided by s.
struct Side {
  int64_t cells;  // rows or columns of the packed grid
  int64_t pixels; // the size of the image such a grid stands for
};

// One side of `size` pixels at `factor`, s pixels per packed cell.
inline Side side_of(double size, double s, double factor) {
  int64_t t = to_int(size * factor, "The scaled size");
  double cells = floor_div(static_cast<double>(t), s);
  return Side{to_int(cells, "The latent grid"), to_int(s * cells, "The image size")};
}

inline Side side(py::handle self, const char* size_name, py::handle scale_factor) {
  double s = positive_factor(self, "spatial_scaling_factor");
  double factor = real_number(scale_factor, "scale_factor");
  double size = call_size(self, size_name);
  return side_of(size, s, factor);
}

// Refuses (ValueError) a stage whose latent grid has no cell on a side: the resampler would have to
// resize a latent to nothing there. Names the plan's `scale_factor` and the `height` x `width` px
// `what` (image, video, reference image) of the call it is too small for.
[[noreturn]] inline void refuse_empty_stage(py::handle scale_factor, py::handle height, py::handle width,
                                            int64_t rows, int64_t cols, const char* what) {
  throw py::value_error("The resampler's scale_factor " + py::cast<std::string>(py::repr(scale_factor)) +
                        " is too small for the " + py::cast<std::string>(py::str(height)) + " x " +
                        py::cast<std::string>(py::str(width)) + " px " + what + " of this call: its stage would "
                        "have a latent grid of " + std::to_string(rows) + " x " + std::to_string(cols) +
                        " cells, and a stage needs at least one cell per side. Choose a larger scale_factor or a "
                        "larger height and width.");
}

// The spatial sides (the last two entries: rows, columns) of a latent shape an adapter's
// _get_latent_shape returns.
// Any real number is taken (an adapter written in Python may count in floats), floored.
inline std::pair<int64_t, int64_t> spatial_cells(py::handle shape, const char* what) {
  size_t n = py::len(shape);
  if (n < 2) throw py::value_error(std::string(what) + " must hold at least rows and columns.");
  auto cells = [&](size_t i) {
    return to_int(std::floor(real_number(item_at(shape, static_cast<int64_t>(i)), what)), what);
  };
  return {cells(n - 2), cells(n - 1)};
}

// A two-element sequence (a shape) as two Python objects.
inline std::pair<py::object, py::object> pair_of(py::handle value, const char* what) {
  if (py::len(value) != 2) throw py::value_error(std::string(what) + " must hold two values.");
  return {item_at(value, 0), item_at(value, 1)};
}

// The (rows, columns) pair an adapter's shape method returns, as integers.
inline std::pair<int64_t, int64_t> cells_of(py::handle pair, const char* what) {
  auto [rows, cols] = pair_of(pair, what);
  return {exact_int(rows, what), exact_int(cols, what)};
}

// The three sizes of a (frames, height, width) shape an adapter's shape method returns, as integers.
struct Shape3 {
  int64_t frames, height, width;
};

inline Shape3 shape3_of(py::handle shape, const char* what) {
  if (py::len(shape) != 3) throw py::value_error(std::string(what) + " must hold three values.");
  return Shape3{exact_int(item_at(shape, 0), what), exact_int(item_at(shape, 1), what),
                exact_int(item_at(shape, 2), what)};
}

// The latent channel count: the transformer's input channels over the 2x2 packing.
inline int64_t latent_channels(py::handle pipe) {
  int64_t in_channels =
      exact_int(pipe.attr("transformer").attr("config").attr("in_channels"), "transformer.config.in_channels");
  return floor_div(in_channels, int64_t{4});
}

inline at::Device device_of(py::handle device) {
  if (py::isinstance(device, TorchDevice.get())) return py::cast<at::Device>(device);
  return py::cast<at::Device>(TorchDevice(device));
}

// F.interpolate(latent, size=size, mode=mode) on a 4-D latent: the modes the image family offers
// run as the very ATen operations interpolate dispatches to (size given, align_corners at its
// default); any other mode or rank goes through interpolate itself, which also names the error.
inline at::Tensor resample(const at::Tensor& latent, int64_t height, int64_t width, py::handle mode) {
  if (latent.dim() == 4 && py::isinstance<py::str>(mode)) {
    std::string name = py::cast<std::string>(mode);
    std::vector<int64_t> size{height, width};
    if (name == "bilinear") return at::upsample_bilinear2d(latent, size, false, std::nullopt, std::nullopt);
    if (name == "bicubic") return at::upsample_bicubic2d(latent, size, false, std::nullopt, std::nullopt);
    if (name == "nearest") return at::upsample_nearest2d(latent, size, std::nullopt, std::nullopt);
    if (name == "nearest-exact") return at::_upsample_nearest_exact2d(latent, size, std::nullopt, std::nullopt);
    if (name == "area") return at::adaptive_avg_pool2d(latent, size);
  }
  py::object out = interpolate(latent, py::arg("size") = py::make_tuple(height, width), py::arg("mode") = mode);
  return tensor_arg(out, "interpolate output");
}

// F.interpolate(latent, size=(frames, height, width), mode=mode[, align_corners=...]) on a 5-D
// latent (batch, channels, frames, height, width): the video modes run as the ATen operations
// interpolate dispatches to; any other mode or rank goes through interpolate itself, which also
// names the error (bilinear on 5-D input, align_corners with nearest, ...).
inline at::Tensor resample_video(const at::Tensor& latent, int64_t frames, int64_t height, int64_t width,
                                 py::handle mode, std::optional<bool> align_corners = std::nullopt) {
  std::vector<int64_t> size{frames, height, width};
  if (latent.dim() == 5 && py::isinstance<py::str>(mode)) {
    std::string name = py::cast<std::string>(mode);
    if (name == "trilinear")
      return at::upsample_trilinear3d(latent, size, align_corners.value_or(false), std::nullopt, std::nullopt,
                                      std::nullopt);
    if (!align_corners) {
      if (name == "nearest") return at::upsample_nearest3d(latent, size, std::nullopt, std::nullopt, std::nullopt);
      if (name == "area") return at::adaptive_avg_pool3d(latent, size);
    }
  }
  py::dict kwargs;
  kwargs["size"] = py::make_tuple(frames, height, width);
  kwargs["mode"] = mode;
  if (align_corners) kwargs["align_corners"] = py::bool_(*align_corners);
  return tensor_arg(interpolate(latent, **kwargs), "interpolate output");
}

// A 5-D `latent` moved to the adapter's _get_latent_shape of `scale_factor_next` with its
// `sampling_mode` (align_corners at its default); `scale_factor` must be a number and plays no part.
inline at::Tensor rescale_video(py::handle self, py::handle latent, py::handle scale_factor,
                                py::handle scale_factor_next) {
  real_number(scale_factor, "scale_factor");
  Shape3 next = shape3_of(self.attr("_get_latent_shape")(scale_factor_next), "_get_latent_shape()");
  return resample_video(tensor_arg(latent, "latent"), next.frames, next.height, next.width,
                        self.attr("sampling_mode"));
}

inline int64_t doubled(int64_t cells) {
  if (cells > INT64_MAX / 2 || cells < INT64_MIN / 2) throw py::value_error("The latent grid is out of range.");
  return cells * 2;
}


// A packed latent of the pipeline, standing for `height` x `width` pixels, moved to a packed grid
// of `rows` x `cols`: unpacked with the pipeline's own VAE factor, interpolated with the adapter's
// `sampling_mode` (align_corners at its default) and packed again with its batch and `channels`.
// With `frame_axis` the pipeline's unpacked latent carries a frame axis of one (Qwen image), which
// the 2-D interpolation leaves out.
inline py::object repack(py::handle self, py::handle pipe, py::handle packed, py::handle height, py::handle width,
                         int64_t rows, int64_t cols, int64_t channels, bool frame_axis = false) {
  int64_t next_h = doubled(rows), next_w = doubled(cols);
  at::Tensor latent = tensor_arg(packed, "latent");
  if (latent.dim() < 1) throw py::value_error("`latent` must have a batch dimension.");
  int64_t batch = latent.size(0);
  at::Tensor unpacked =
      tensor_arg(pipe.attr("_unpack_latents")(packed, height, width, pipe.attr("vae_scale_factor")), "unpacked latent");
  if (frame_axis) {
    if (unpacked.dim() != 5 || unpacked.size(2) != 1)
      throw py::value_error("The pipeline's `_unpack_latents` must give (batch, channels, 1, rows, columns).");
    unpacked = unpacked.squeeze(2);
  }
  at::Tensor resampled = resample(unpacked, next_h, next_w, self.attr("sampling_mode"));
  if (frame_axis) resampled = resampled.unsqueeze(2);
  return pipe.attr("_pack_latents")(resampled, batch, channels, next_h, next_w);
}

// The packed `latent` of the grid of `scale_factor` moved to the grid of `scale_factor_next` (see
// repack): unpacked at the adapter's _get_image_shape of the one, packed on its _get_latent_shape
// of the other.
inline py::object rescale_packed(py::handle self, py::handle pipe, py::handle latent, py::handle scale_factor,
                                 py::handle scale_factor_next, int64_t channels, bool frame_axis = false) {
  auto [height, width] = pair_of(self.attr("_get_image_shape")(scale_factor), "_get_image_shape()");
  auto [rows, cols] = cells_of(self.attr("_get_latent_shape")(scale_factor_next), "_get_latent_shape()");
  return repack(self, pipe, latent, height, width, rows, cols, channels, frame_axis);
}

// Refuses (ValueError naming `latents`) a call's own latents that do not sit on the adapter's
// full-size latent grid (_get_latent_shape(1.0), as the call's size gives it): a packed latent
// (batch, tokens, channels) holds rows x columns tokens, a plain one (batch, channels[, frames], rows,
// columns) has the grid as its trailing sizes. The first stage is made from them by resizing from
// that grid, and every later stage change assumes it.
inline void check_call_latents(py::handle self, const at::Tensor& latents) {
  py::object grid = self.attr("_get_latent_shape")(py::float_(1.0));
  size_t n = py::len(grid);
  std::vector<int64_t> sides;
  for (size_t i = 0; i < n; ++i) sides.push_back(exact_int(item_at(grid, static_cast<int64_t>(i)), "latent grid"));
  bool fits = false;
  if (n == 2 && latents.dim() == 3) {
    fits = sides[0] >= 0 && sides[1] >= 0 && (sides[1] == 0 || sides[0] <= INT64_MAX / sides[1]) &&
           latents.size(1) == sides[0] * sides[1];
  } else if (latents.dim() == static_cast<int64_t>(n) + 2) {
    fits = true;
    for (size_t i = 0; i < n; ++i) fits = fits && latents.size(static_cast<int64_t>(i) + 2) == sides[i];
  }
  if (fits) return;
  std::string shape = "(", wanted;
  for (int64_t i = 0; i < latents.dim(); ++i) shape += (i ? ", " : "") + std::to_string(latents.size(i));
  for (size_t i = 0; i < n; ++i) wanted += (i ? " x " : "") + std::to_string(sides[i]);
  throw py::value_error("`latents` of shape " + shape + (latents.dim() == 1 ? ",)" : ")") +
                        " are not on the call's full-size latent grid of " + wanted +
                        "; pass latents of the shape the pipeline draws for this call.");
}

// The first latent of a packed-latent pipeline at the resolution of `scale_factor`: its own
// prepare_latents for the image of _get_image_shape, with the batch of kwargs['hidden_states'] (so
// every image of a call gets its own noise), in the dtype of kwargs['encoder_hidden_states'], drawn
// from `generator`, or made from the call's own latents (scale_call_latents) when it gave any; what
// prepare_latents returns. A missing key raises KeyError and hidden states without a batch dimension
// ValueError, both before anything is drawn.
inline py::object prepare_packed_latents(py::handle self, py::handle scale_factor, py::handle generator,
                                         py::handle kwargs) {
  auto [height, width] = pair_of(self.attr("_get_image_shape")(scale_factor), "_get_image_shape()");
  py::object prompt_embeds = item(kwargs, PY_NAME("encoder_hidden_states"));
  at::Tensor hidden = tensor_arg(item(kwargs, PY_NAME("hidden_states")), "hidden_states");
  if (hidden.dim() < 1) throw py::value_error("`hidden_states` must have a batch dimension.");
  py::object pipe = self.attr("pipe");
  py::object given = self.attr("scale_call_latents")(scale_factor);
  return pipe.attr("prepare_latents")(hidden.size(0), latent_channels(pipe), height, width,
                                      prompt_embeds.attr("dtype"), pipe.attr("_execution_device"), generator, given);
}

// The timestep shift mu for a sequence of `seq_len` tokens: linear through (base_image_seq_len,
// base_shift) and (max_image_seq_len, max_shift) of the scheduler's config (defaults 256, 4096, 0.5,
// 1.15), read anew at every call, without clamping.
inline double calculate_shift(py::handle scheduler, py::handle seq_len) {
  py::object get = scheduler.attr("config").attr("get");
  double base_len = real_number(get("base_image_seq_len", 256), "base_image_seq_len");
  double max_len = real_number(get("max_image_seq_len", 4096), "max_image_seq_len");
  double base_shift = real_number(get("base_shift", 0.5), "base_shift");
  double max_shift = real_number(get("max_shift", 1.15), "max_shift");
  if (max_len == base_len)
    throw py::value_error("The scheduler's `max_image_seq_len` must differ from its `base_image_seq_len`.");
  double slope = (max_shift - base_shift) / (max_len - base_len);
  return base_shift + slope * (real_number(seq_len, "seq_len") - base_len);
}

// The adapter's `num_steps` as the step count of a timestep re-set: an int (TypeError) of at least 1
// (ValueError).
inline int64_t step_count(py::handle num_steps) {
  int64_t steps = exact_int(num_steps, "num_steps");
  if (steps < 1) throw py::value_error("`num_steps` must be at least 1, got " + std::to_string(steps) + ".");
  return steps;
}

// The call's own sigmas as reset() stored them (None when it gave none, and for an adapter built
// without them).
inline py::object call_sigmas(py::handle self) { return py::getattr(self, "sigmas", py::none()); }

// scheduler.set_timesteps(num_steps, device=<the pipeline's execution device>), with sigmas=<the
// call's own> when it gave any: a scheduler that shifts by a setting of its own (the video stages)
// shifts the user's schedule just as the plain call has it do.
inline void set_timesteps_on_device(py::handle self, py::handle scheduler, py::handle num_steps) {
  py::object device = self.attr("pipe").attr("_execution_device");
  py::object sigmas = call_sigmas(self);
  if (sigmas.is_none()) scheduler.attr("set_timesteps")(num_steps, py::arg("device") = device);
  else scheduler.attr("set_timesteps")(num_steps, py::arg("device") = device, py::arg("sigmas") = sigmas);
}

// Re-sets a flow-matching scheduler's timesteps for the adapter's `num_steps` steps, shifted by `mu`,
// on the pipeline's execution device: from the call's own sigmas when it gave any (the user's
// schedule, shifted for the stage's resolution), else sigmas evenly from 1.0 down to 1 / num_steps,
// the schedule the pipelines make themselves.
inline void set_flow_match_timesteps(py::handle self, py::handle scheduler, py::handle mu) {
  py::object num_steps = self.attr("num_steps");
  int64_t steps = step_count(num_steps);
  py::object sigmas = call_sigmas(self);
  if (sigmas.is_none()) sigmas = linspace(1.0, 1.0 / static_cast<double>(steps), num_steps);
  scheduler.attr("set_timesteps")(num_steps, py::arg("device") = self.attr("pipe").attr("_execution_device"),
                                  py::arg("sigmas") = sigmas, py::arg("mu") = mu);
}

// Position ids of a packed grid of `rows` x `cols`: (rows*cols, 3), row i*cols + j = (first, i, j),
// in `options` (dtype and device).
inline at::Tensor grid_ids(int64_t rows, int64_t cols, double first, at::TensorOptions options) {
  if (rows < 0 || cols < 0) throw py::value_error("A position-id grid cannot have a negative side.");
  std::vector<at::Tensor> grid = at::meshgrid({at::arange(rows, options), at::arange(cols, options)}, "ij");
  return at::stack({at::full_like(grid[0], first), grid[0], grid[1]}, -1).reshape({-1, 3});
}

// The scheduler's timestep at `step` of `timesteps` (a negative step counts from the end, as in
// Python), one per sample of a batch of `batch`, cast to `dtype`. ValueError unless `timesteps` is
// a tensor of at least one dimension, IndexError for a step outside it.
inline at::Tensor step_timestep(py::handle timesteps, int64_t step, int64_t batch, at::ScalarType dtype) {
  at::Tensor all = tensor_arg(timesteps, "timesteps");
  if (all.dim() < 1) throw py::value_error("The scheduler's `timesteps` must be a 1-D tensor.");
  int64_t count = all.size(0);
  if (step >= count || step < -count)
    throw py::index_error("Step " + std::to_string(step) + " is out of range for " + std::to_string(count) +
                          " scheduler timesteps.");
  return all.select(0, step).expand({batch}).to(dtype);
}

// The backbone's keyword dict of a packed-latent adapter (Flux, Qwen image) rewritten in place for
// `step` at the resolution of `scale_factor`, and returned: `latent` as 'hidden_states' at step 0,
// `positions_key` = positions(rows, columns, incoming hidden states) for the adapter's packed grid,
// and 'timestep' = the scheduler's timestep at `step` / 1000 for the incoming latent's batch, cast
// to its dtype before the division. Every value is made first: the dict changes all at once or not
// at all. KeyError without 'hidden_states'. Runs at every backbone call.
template <class Positions>
py::object overwrite_packed_kwargs(py::handle self, py::handle step, py::handle scale_factor, py::handle kwargs,
                                   py::handle positions_key, Positions&& positions) {
  at::Tensor hidden = tensor_arg(item(kwargs, PY_NAME("hidden_states")), "hidden_states");
  if (hidden.dim() < 1) throw py::value_error("`hidden_states` must have a batch dimension.");
  int64_t index = exact_int(step, "step");
  auto [rows, cols] = pair_of(vcall_method(self, PY_NAME("_get_latent_shape"), {scale_factor}), "_get_latent_shape()");
  py::object position_input = positions(rows, cols, hidden);
  at::Tensor timestep =
      step_timestep(getattr_fast(self, PY_NAME("timesteps")), index, hidden.size(0), hidden.scalar_type()).div(1000);
  if (index == 0) set_item(kwargs, PY_NAME("hidden_states"), getattr_fast(self, PY_NAME("latent")));
  set_item(kwargs, positions_key, position_input);
  set_item(kwargs, PY_NAME("timestep"), py::cast(timestep));
  return py::reinterpret_borrow<py::object>(kwargs);
}

// The shift of a video stage at `scale_factor`: the configured `shift` below full size, `shift` + 2
// at full size (1 or more, also NaN). Always counted from the configured value, so stages and calls
// never add up; a None shift raises TypeError at full size.
inline py::object stage_shift(py::handle shift, double scale_factor) {
  if (scale_factor < 1.0) return py::reinterpret_borrow<py::object>(shift);
  return shift + py::int_(2);
}

// Runs `reset` (a re-set of the scheduler's timesteps) under the scheduler's shift `shift` and puts
// the scheduler's own shift back afterwards, also when `reset` fails: the timesteps keep the stage's
// shift, while the scheduler, whose shift the pipeline's next call reads again, keeps its own. A
// scheduler without a `shift` of its own gets none put back.
template <class Reset>
void with_stage_shift(py::handle scheduler, py::handle shift, Reset&& reset) {
  std::optional<py::object> before;
  if (py::hasattr(scheduler, "shift")) before = scheduler.attr("shift");
  scheduler.attr("set_shift")(shift);
  try {
    reset();
  } catch (...) {
    if (before) scheduler.attr("set_shift")(*before);
    throw;
  }
  if (before) scheduler.attr("set_shift")(*before);
}

// Defines `use_scheduler(self, scheduler)` of an adapter that keeps its scheduler config's `shift`
// (the video stages add to it): the base's, then `shift` read from the new scheduler's config, once,
// as the constructor reads it from the first.
inline void def_use_scheduler_with_shift(ClassBuilder& cls) {
  cls.def("use_scheduler", "(self, scheduler)",
          "Serves `scheduler` from now on, and `shift` becomes its config's 'shift' (None without one).",
          [](Call& c) {
    py::object self = c.self(), scheduler = c["scheduler"];
    py::object shift = scheduler.attr("config").attr("get")("shift");
    c.super().attr("use_scheduler")(scheduler);
    self.attr("shift") = shift;
  });
}

// The class docstring of an adapter: `summary`, then the Parameters section of its constructor's
// three arguments, `pipe` typed `pipe_type`, each with its description.
inline std::string adapter_doc(const char* summary, const char* pipe_type, const char* pipe, const char* mode,
                               const char* modes) {
  return std::string(summary) + "\n\nParameters\n----------\npipe : " + pipe_type + "\n    " + pipe +
         "\nsampling_mode : str\n    " + mode + "\nvalid_sampling_modes : list[str]\n    " + modes;
}

// Defines the static method `name` of the adapter class `class_name` (`params` its parameter list,
// `doc` its docstring; `fn` takes Call& like a method's body).
template <class F>
void def_static(ClassBuilder& cls, py::module_& module, const std::string& class_name, const char* name,
                std::string_view params, const char* doc, F&& fn) {
  cls.attr(name, py::module_::import("builtins").attr("staticmethod")(plixa::bridge::detail::native_function(
                     name, class_name + "." + name, params, doc, plixa::bridge::detail::method(std::forward<F>(fn)),
                     module.attr("__name__"))));
}

// Defines the static `_make_image_ids(h, w, bs=1, device='cuda:0')` of an adapter class: bfloat16
// position ids of a packed grid whose first column holds `bs`.
inline void def_make_image_ids(ClassBuilder& cls, py::module_& module, const std::string& class_name) {
  def_static(cls, module, class_name, "_make_image_ids", "(h, w, bs=1, device='cuda:0')",
             "Position ids of a packed grid of `h` rows and `w` columns: a bfloat16 tensor (h*w, 3) on "
             "`device` whose row i*w + j is (bs, i, j).",
             [](Call& c) {
    at::TensorOptions options = at::TensorOptions().dtype(at::kBFloat16).device(device_of(c["device"]));
    return grid_ids(exact_int(c["h"], "h"), exact_int(c["w"], "w"), real_number(c["bs"], "bs"), options);
  });
}

// One side (h or w) of an adapter's grid at a scale factor: rows or columns, and pixels.
using SideOf = Side (*)(py::handle self, const char* size_name, py::handle scale_factor);

inline constexpr const char* kImageShapeDoc =
    "(height, width) in pixels of the image at `scale_factor`: the largest multiples of "
    "`spatial_scaling_factor` not above the call's size times `scale_factor`, truncated.";
inline constexpr const char* kLatentShapeDoc =
    "(rows, columns) of the packed latent grid at `scale_factor`: the call's size times "
    "`scale_factor`, truncated, floor-divided by `spatial_scaling_factor`.";

// Defines `_get_image_shape(self, scale_factor)`, (height, width) in pixels, and
// `_get_latent_shape(self, scale_factor)`, (rows, columns) of the latent grid, both from the sides
// `side_of` gives for `h` and `w` (the packed grid of `side` unless an adapter counts otherwise).
inline void def_grid_shapes(ClassBuilder& cls, const char* image_doc = kImageShapeDoc,
                            const char* latent_doc = kLatentShapeDoc, SideOf side_of = side) {
  cls.def("_get_image_shape", "(self, scale_factor)", image_doc, [side_of](Call& c) {
    py::object self = c.self();
    Side h = side_of(self, "h", c["scale_factor"]);
    Side w = side_of(self, "w", c["scale_factor"]);
    return py::make_tuple(h.pixels, w.pixels);
  });
  cls.def("_get_latent_shape", "(self, scale_factor)", latent_doc, [side_of](Call& c) {
    py::object self = c.self();
    Side h = side_of(self, "h", c["scale_factor"]);
    Side w = side_of(self, "w", c["scale_factor"]);
    return py::make_tuple(h.cells, w.cells);
  });
}

// Defines `change_scheduler_timesteps(self, scale_factor)` of a packed-latent adapter: a
// flow-matching scheduler's timesteps re-set (set_flow_match_timesteps) with the shift of the
// sequence length of the latent grid at `scale_factor`; any other scheduler keeps its timesteps.
inline void def_flow_match_timesteps(
    ClassBuilder& cls,
    const char* doc = "Re-sets the scheduler's timesteps for `num_steps` steps at the resolution of `scale_factor`: "
                      "the call's own sigmas, else sigmas evenly from 1.0 down to 1 / num_steps, shifted by the mu "
                      "of the packed sequence length. Does nothing unless the scheduler is a "
                      "FlowMatchEulerDiscreteScheduler.") {
  cls.def("change_scheduler_timesteps", "(self, scale_factor)", doc, [](Call& c) {
    py::object self = c.self();
    py::object scheduler = self.attr("scheduler");
    if (!py::isinstance(scheduler, FlowMatchEuler.get())) return;
    auto [rows, cols] = pair_of(self.attr("_get_latent_shape")(c["scale_factor"]), "_get_latent_shape()");
    set_flow_match_timesteps(self, scheduler, self.attr("_calculate_shift")(rows * cols));
  });
}

// Defines `_calculate_shift(self, seq_len)`: calculate_shift with the held scheduler's config.
inline void def_sequence_shift(ClassBuilder& cls) {
  cls.def("_calculate_shift", "(self, seq_len)",
          "The timestep shift mu for a packed sequence of `seq_len` tokens: linear through "
          "(base_image_seq_len, base_shift) and (max_image_seq_len, max_shift) of the scheduler's "
          "config (defaults 256, 4096, 0.5, 1.15), without clamping.",
          [](Call& c) { return calculate_shift(c.self().attr("scheduler"), c["seq_len"]); });
}

// The parameters of the pipeline call (inspect.Parameter objects, `self` left out) as the
// pipeline's class declares them: the first class of its MRO whose own `__call__` names any
// parameter. Wrapper layers installed on the pipeline present what they wrap (`__wrapped__`, which
// inspect.signature follows); a class the bridge gave the wrapped pipeline (same name, `__call__`
// a slot) or a subclass whose `__call__` takes only *args/**kwargs says nothing about the names,
// so the search goes on to the class that does. Empty when no class declares names.
inline std::vector<py::object> call_parameters(py::handle pipe) {
  py::object signature = Inspect.get().attr("signature");
  py::object Parameter = Inspect.get().attr("Parameter");
  py::object var_positional = Parameter.attr("VAR_POSITIONAL");
  py::object var_keyword = Parameter.attr("VAR_KEYWORD");
  py::object pipe_type = py::type::of(pipe);
  for (py::handle cls : py::tuple(pipe_type.attr("__mro__"))) {
    py::object own = cls.attr("__dict__").attr("get")("__call__");
    if (own.is_none()) continue;
    py::object params;
    try {
      // bound as a call of the pipeline would bind it: a function drops `self`
      py::object get = py::getattr(py::type::of(own), "__get__", py::none());
      py::object target = get.is_none() ? own : get(own, pipe, pipe_type);
      params = signature(target).attr("parameters").attr("values")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
      continue;
    }
    std::vector<py::object> out;
    bool declares_names = false;
    for (py::handle p : params) {
      py::object kind = p.attr("kind");
      if (!kind.equal(var_positional) && !kind.equal(var_keyword)) declares_names = true;
      out.push_back(py::reinterpret_borrow<py::object>(p));
    }
    if (declares_names) return out;
  }
  return {};
}

// The names of the call's parameters that take positional arguments, in order (call_parameters):
// those before any *args.
inline std::vector<std::string> positional_parameters(const std::vector<py::object>& params) {
  py::object Parameter = Inspect.get().attr("Parameter");
  py::object positional_only = Parameter.attr("POSITIONAL_ONLY");
  py::object positional_or_keyword = Parameter.attr("POSITIONAL_OR_KEYWORD");
  py::object var_positional = Parameter.attr("VAR_POSITIONAL");
  std::vector<std::string> names;
  for (const py::object& p : params) {
    py::object kind = p.attr("kind");
    if (kind.equal(var_positional)) break;
    if (kind.equal(positional_only) || kind.equal(positional_or_keyword))
      names.push_back(py::cast<std::string>(p.attr("name")));
  }
  return names;
}

// One call of the pipeline bound to its own call's parameters (call_parameters), as a dict of its
// arguments by name, which everything that serves the call reads instead of the raw *args and
// **kwargs: an argument counts the same by position as by keyword. With `defaults`, each named
// parameter the call leaves out holds its declared default (one without a default stays absent);
// every keyword follows as passed, and each positional argument under its parameter's name, taking
// the place of a keyword of that name (Python refuses a call that passes both; the pipeline's own
// call raises that error). Positionals beyond the named parameters are left out, for the same
// reason. Keywords alone without defaults are their own binding: the signature is not read then.
// `named`, when given, receives the count of positionals that went under a name.
inline py::dict bind_call(py::handle pipe, const py::tuple& args, const py::dict& kwargs, bool defaults,
                          size_t* named = nullptr) {
  py::dict bound;
  if (named) *named = 0;
  if (py::len(args) == 0 && !defaults) {
    for (auto item : kwargs) bound[item.first] = item.second;
    return bound;
  }
  std::vector<py::object> params = call_parameters(pipe);
  if (defaults) {
    py::object Parameter = Inspect.get().attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::object var_positional = Parameter.attr("VAR_POSITIONAL");
    py::object var_keyword = Parameter.attr("VAR_KEYWORD");
    for (const py::object& p : params) {
      py::object kind = p.attr("kind");
      if (kind.equal(var_positional) || kind.equal(var_keyword)) continue;
      py::object value = p.attr("default");
      if (!value.is(empty)) bound[p.attr("name")] = value;
    }
  }
  for (auto item : kwargs) bound[item.first] = item.second;
  std::vector<std::string> names = positional_parameters(params);
  size_t count = std::min(names.size(), py::len(args));
  for (size_t i = 0; i < count; ++i) bound[py::str(names[i])] = args[i];
  if (named) *named = count;
  return bound;
}

// A scheduler step's positional arguments as model output, timestep and sample, with the
// messages of Python's own unpacking.
inline std::array<py::object, 3> unpack_three(py::handle args) {
  py::list values = new_list(args);
  size_t n = py::len(values);
  if (n < 3) throw py::value_error("not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
  if (n > 3) throw py::value_error("too many values to unpack (expected 3)");
  return {values[0], values[1], values[2]};
}

// Whether the resamplers serve `scheduler`: a flow-matching Euler scheduler (or one of a subclass),
// the kind whose step agrees with the clean-latent prediction and re-noising at a stage change.
// `flow_match_euler` is that scheduler class. The resamplers' model check and every resampled call
// ask the same question.
inline bool serves_scheduler(py::handle scheduler, py::handle flow_match_euler) {
  return py::isinstance(scheduler, flow_match_euler);
}

// What a resampler called `title` (ProRes, Bottleneck Sampling) says of any other scheduler.
inline std::string other_scheduler_notice(const std::string& title) {
  return title + " is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as expected with other "
                 "schedulers.";
}

// ValueError "<pipeline class> cannot be resampled by <adapter>: <what>", for a pipeline the adapter
// cannot serve (check_pipeline, before anything is applied).
[[noreturn]] inline void refuse_pipeline(py::handle pipe, const char* adapter, const std::string& what) {
  throw py::value_error(py::cast<std::string>(py::type::of(pipe).attr("__name__")) + " cannot be resampled by " +
                        adapter + ": " + what);
}

}  // namespace plixa::resampling
