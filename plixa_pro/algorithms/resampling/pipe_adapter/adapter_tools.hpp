// What the image pipeline adapters share: the grid arithmetic of a latent at a scale factor, the
// timestep shift of a flow-matching scheduler by sequence length and the re-set of its timesteps,
// position ids of a packed grid, and the interpolation of a 4-D latent. Python's own rounding is
// kept throughout (an adapter's sizes must agree with the ones the pipeline computes in Python), and
// every number that comes from Python is checked before it becomes an index or a size.
#pragma once

#include "plixa_bridge/bridge.hpp"

#include <cmath>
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

inline Side side(py::handle self, const char* size_name, py::handle scale_factor) {
  double s = real_number(self.attr("spatial_scaling_factor"), "spatial_scaling_factor");
  if (!std::isfinite(s) || s <= 0.0)
    throw py::value_error("`spatial_scaling_factor` must be a positive finite number, got " + std::to_string(s) + ".");
  double factor = real_number(scale_factor, "scale_factor");
  int64_t t = to_int(call_size(self, size_name) * factor, "The scaled size");
  double cells = floor_div(static_cast<double>(t), s);
  return Side{to_int(cells, "The latent grid"), to_int(s * cells, "The image size")};
}

// A two-element sequence (a shape) as two Python objects.
inline std::pair<py::object, py::object> pair_of(py::handle value, const char* what) {
  if (py::len(value) != 2) throw py::value_error(std::string(what) + " must hold two values.");
  return {item_at(value, 0), item_at(value, 1)};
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

// Re-sets a flow-matching scheduler's timesteps for the adapter's `num_steps` steps: sigmas evenly
// from 1.0 down to 1 / num_steps, shifted by `mu`, on the pipeline's execution device.
inline void set_flow_match_timesteps(py::handle self, py::handle scheduler, py::handle mu) {
  py::object num_steps = self.attr("num_steps");
  int64_t steps = exact_int(num_steps, "num_steps");
  if (steps < 1) throw py::value_error("`num_steps` must be at least 1, got " + std::to_string(steps) + ".");
  py::object sigmas = linspace(1.0, 1.0 / static_cast<double>(steps), num_steps);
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

// Defines the static `_make_image_ids(h, w, bs=1, device='cuda:0')` of an adapter class: bfloat16
// position ids of a packed grid whose first column holds `bs`.
inline void def_make_image_ids(ClassBuilder& cls, py::module_& module, const std::string& class_name) {
  cls.attr("_make_image_ids",
           py::module_::import("builtins").attr("staticmethod")(plixa::bridge::detail::native_function(
               "_make_image_ids", class_name + "._make_image_ids", "(h, w, bs=1, device='cuda:0')",
               "Position ids of a packed grid of `h` rows and `w` columns: a bfloat16 tensor (h*w, 3) on "
               "`device` whose row i*w + j is (bs, i, j).",
               plixa::bridge::detail::method([](Call& c) {
                 at::TensorOptions options = at::TensorOptions().dtype(at::kBFloat16).device(device_of(c["device"]));
                 return grid_ids(exact_int(c["h"], "h"), exact_int(c["w"], "w"), real_number(c["bs"], "bs"), options);
               }),
               module.attr("__name__"))));
}

}  // namespace plixa::resampling
