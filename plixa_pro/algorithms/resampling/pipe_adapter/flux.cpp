// FluxHelper: the pipeline adapter for diffusers' FluxPipeline. Flux's transformer and scheduler see
// the packed latent, a token sequence of 2x2 latent patches; a grid of lh x lw tokens stands for an
// image of s*lh x s*lw pixels, s being the VAE factor times 2. The adapter derives that grid for a
// scale factor, draws the first latent on it, hands the transformer position ids and the timestep
// that fit it, moves a latent from one grid to the next, and re-sets the flow-matching timesteps
// with the shift that belongs to the new sequence length.
#include "plixa_bridge/bridge.hpp"

#include <cmath>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

LazyObject FlowMatchEuler("diffusers", "FlowMatchEulerDiscreteScheduler");
LazyObject linspace("numpy", "linspace");
LazyObject interpolate("torch.nn.functional", "interpolate");
LazyObject TorchDevice("torch", "device");

// int(value) of a float, refusing what no 64-bit integer holds (Python would build a big int).
int64_t to_int(double value, const char* what) {
  if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
    throw py::value_error(std::string(what) + " is out of range: " + std::to_string(value) + ".");
  return static_cast<int64_t>(value);
}

// a // b on floats, rounded exactly as Python rounds it (b > 0).
double floor_div(double a, double b) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div == 0.0) return std::copysign(0.0, a / b);
  double floored = std::floor(div);
  if (div - floored > 0.5) floored += 1.0;
  return floored;
}

// a // b on integers with Python's rounding toward minus infinity (b > 0).
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// The call's height or width as reset() stored it.
double call_size(py::handle self, const char* name) {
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

Side side(py::handle self, const char* size_name, py::handle scale_factor) {
  double s = real_number(self.attr("spatial_scaling_factor"), "spatial_scaling_factor");
  if (!std::isfinite(s) || s <= 0.0)
    throw py::value_error("`spatial_scaling_factor` must be a positive finite number, got " + std::to_string(s) + ".");
  double factor = real_number(scale_factor, "scale_factor");
  int64_t t = to_int(call_size(self, size_name) * factor, "The scaled size");
  double cells = floor_div(static_cast<double>(t), s);
  return Side{to_int(cells, "The latent grid"), to_int(s * cells, "The image size")};
}

// A two-element sequence (a shape) as two Python objects.
std::pair<py::object, py::object> pair_of(py::handle value, const char* what) {
  if (py::len(value) != 2) throw py::value_error(std::string(what) + " must hold two values.");
  return {item_at(value, 0), item_at(value, 1)};
}

// The latent channel count: the transformer's input channels over the 2x2 packing.
int64_t latent_channels(py::handle pipe) {
  int64_t in_channels =
      exact_int(pipe.attr("transformer").attr("config").attr("in_channels"), "transformer.config.in_channels");
  return floor_div(in_channels, int64_t{4});
}

at::Device device_of(py::handle device) {
  if (py::isinstance(device, TorchDevice.get())) return py::cast<at::Device>(device);
  return py::cast<at::Device>(TorchDevice(device));
}

// F.interpolate(latent, size=size, mode=mode) on a 4-D latent: the modes the image family offers
// run as the very ATen operations interpolate dispatches to (size given, align_corners at its
// default); any other mode or rank goes through interpolate itself, which also names the error.
at::Tensor resample(const at::Tensor& latent, int64_t height, int64_t width, py::handle mode) {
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

int64_t doubled(int64_t cells) {
  if (cells > INT64_MAX / 2 || cells < INT64_MIN / 2) throw py::value_error("The latent grid is out of range.");
  return cells * 2;
}

}  // namespace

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
    int64_t next_h = doubled(exact_int(rows, "rows")), next_w = doubled(exact_int(cols, "columns"));
    at::Tensor latent = tensor_arg(c["latent"], "latent");
    if (latent.dim() < 1) throw py::value_error("`latent` must have a batch dimension.");
    int64_t batch = latent.size(0);
    py::object unpacked = pipe.attr("_unpack_latents")(c["latent"], height, width, pipe.attr("vae_scale_factor"));
    at::Tensor resampled = resample(tensor_arg(unpacked, "unpacked latent"), next_h, next_w,
                                    self.attr("sampling_mode"));
    return pipe.attr("_pack_latents")(resampled, batch, latent_channels(pipe), next_h, next_w);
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
    py::object num_steps = self.attr("num_steps");
    int64_t steps = exact_int(num_steps, "num_steps");
    if (steps < 1) throw py::value_error("`num_steps` must be at least 1, got " + std::to_string(steps) + ".");
    py::object sigmas = linspace(1.0, 1.0 / static_cast<double>(steps), num_steps);
    py::object mu = self.attr("_calculate_shift")(rows * cols);
    scheduler.attr("set_timesteps")(num_steps, py::arg("device") = self.attr("pipe").attr("_execution_device"),
                                    py::arg("sigmas") = sigmas, py::arg("mu") = mu);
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
    py::object config = c.self().attr("scheduler").attr("config");
    py::object get = config.attr("get");
    double base_len = real_number(get("base_image_seq_len", 256), "base_image_seq_len");
    double max_len = real_number(get("max_image_seq_len", 4096), "max_image_seq_len");
    double base_shift = real_number(get("base_shift", 0.5), "base_shift");
    double max_shift = real_number(get("max_shift", 1.15), "max_shift");
    if (max_len == base_len)
      throw py::value_error("The scheduler's `max_image_seq_len` must differ from its `base_image_seq_len`.");
    double slope = (max_shift - base_shift) / (max_len - base_len);
    return base_shift + slope * (real_number(c["seq_len"], "seq_len") - base_len);
  });

  helper.attr("_make_image_ids",
              py::module_::import("builtins").attr("staticmethod")(plixa::bridge::detail::native_function(
                  "_make_image_ids", "FluxHelper._make_image_ids", "(h, w, bs=1, device='cuda:0')",
                  "Position ids of a packed grid of `h` rows and `w` columns: a bfloat16 tensor (h*w, 3) on "
                  "`device` whose row i*w + j is (bs, i, j).",
                  plixa::bridge::detail::method([](Call& c) {
                    int64_t rows = exact_int(c["h"], "h");
                    int64_t cols = exact_int(c["w"], "w");
                    double batch = real_number(c["bs"], "bs");
                    at::TensorOptions options = at::TensorOptions().dtype(at::kBFloat16).device(device_of(c["device"]));
                    std::vector<at::Tensor> grid =
                        at::meshgrid({at::arange(rows, options), at::arange(cols, options)}, "ij");
                    return at::stack({at::full_like(grid[0], batch), grid[0], grid[1]}, -1).reshape({-1, 3});
                  }),
                  m.attr("__name__"))));

  helper.finish();
}
