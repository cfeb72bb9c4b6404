// HiDreamHelper: the pipeline adapter for diffusers' HiDreamImagePipeline. HiDream's scheduler sees
// a plain 4-D latent (batch, channels, rows, columns) that the transformer patchifies itself, 2x2
// cells to a token, and whose position ids it builds anew from the latent's shape at every call; so
// the adapter hands over only the latent and the timestep. Rows and columns are always even (two
// cells per patch), and the timestep shift counts patches, a quarter of the cells.
//
// The pipeline does not generate at the call's height and width: it rescales every request to a
// fixed pixel area, (default_sample_size * vae_scale_factor)^2, keeping the aspect ratio. The size
// the adapter works from is therefore computed at the call's start as the pipeline computes it (so
// a stage too small for it is refused before anything runs), and taken from the latent of the first
// transformer call, which the pipeline made at the size it generates.
//
// With classifier-free guidance the transformer runs once per step on a doubled batch (negative
// half first, then positive, both on the same latents), while the scheduler steps the single batch.
//
// A non-square latent the transformer pads to its whole position table (max_resolution cells) and
// masks, so for non-square images a low-resolution stage runs fewer real tokens but no fewer
// attention positions; square images gain the full saving.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;

namespace {

LazyObject UniPC("diffusers", "UniPCMultistepScheduler");

// One side of the grid at a scale factor, in bands of one patch (2 cells, 2P pixels): the latent
// side is twice the whole bands in the scaled size truncated to an integer, the image side the
// whole bands of the scaled size in pixels. Python's rounding throughout, so the sizes agree with
// the pipeline's own prepare_latents.
Side band_side(py::handle self, const char* size_name, py::handle scale_factor) {
  double band = 2.0 * positive_factor(self, "spatial_scaling_factor");
  double scaled = call_size(self, size_name) * real_number(scale_factor, "scale_factor");
  double latent_bands = floor_div(static_cast<double>(to_int(scaled, "The scaled size")), band);
  double image_bands = floor_div(scaled, band);
  return Side{to_int(2.0 * latent_bands, "The latent grid"), to_int(band * image_bands, "The image size")};
}

// The (height, width) the pipeline generates for a call of `height` x `width`: the request rescaled
// to the area of (default_sample_size * vae_scale_factor)^2, keeping its aspect ratio, each side
// floored to whole patches of 2 * vae_scale_factor pixels, with Python's rounding as the pipeline
// computes it. Nothing when the pipeline or the call does not give the numbers to compute it from
// (the first transformer call tells the size then).
std::optional<std::pair<int64_t, int64_t>> generated_size(py::handle pipe, py::handle height, py::handle width) {
  py::object sample = py::getattr(pipe, "default_sample_size", py::none());
  py::object factor = py::getattr(pipe, "vae_scale_factor", py::none());
  auto whole = [](py::handle v) { return py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v); };
  if (!whole(sample) || !whole(factor) || height.is_none() || width.is_none()) return std::nullopt;
  int64_t s = sample.cast<int64_t>(), f = factor.cast<int64_t>();
  if (s < 1 || f < 1 || s > (int64_t{1} << 20) || f > (int64_t{1} << 20)) return std::nullopt;
  double h = real_number(height, "height"), w = real_number(width, "width");
  if (!(h > 0.0) || !(w > 0.0) || !std::isfinite(h * w)) return std::nullopt;
  double side = static_cast<double>(s * f);
  double division = 2.0 * static_cast<double>(f);
  double scale = std::sqrt(side * side / (w * h));
  return std::make_pair(to_int(floor_div(h * scale, division) * division, "The generated height"),
                        to_int(floor_div(w * scale, division) * division, "The generated width"));
}

// A size in pixels as Python would hold it: an int when whole.
py::object pixels_of(int64_t cells, double cell) {
  double value = static_cast<double>(cells) * cell;
  if (value == std::floor(value)) return py::int_(to_int(value, "The generated size"));
  return py::float_(value);
}

}  // namespace

PLIXA_MODULE(hidream, m) {
  m.doc() = "HiDreamHelper, the pipeline adapter that lets the Resampler drive diffusers' HiDreamImagePipeline.";
  py::object PipeAdapter = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  // The module's own dependencies load with it, so a missing one fails here and not mid-generation.
  FlowMatchEuler.get();
  UniPC.get();
  linspace.get();
  interpolate.get();

  ClassBuilder helper(m, "HiDreamHelper", {PipeAdapter}, py::object(),
                      adapter_doc("Helper for HiDreamImagePipeline.", "HiDreamImagePipeline", "The pipeline.",
                                  "The interpolation mode.", "The valid sampling modes.").c_str());

  helper.def("__init__", "(self, pipe, sampling_mode, valid_sampling_modes)",
             "An adapter for the HiDreamImagePipeline `pipe`; pixels per latent cell are the pipeline's "
             "`vae_scale_factor` (8 for the released model). `latent_model_input` starts as None.",
             [](Call& c) {
    py::object self = c.self();
    py::object pipe = c["pipe"];
    c.super().attr("__init__")(pipe, c["sampling_mode"], c["valid_sampling_modes"],
                               py::arg("spatial_scaling_factor") = pipe.attr("vae_scale_factor"));
    self.attr("latent_model_input") = py::none();
  });

  helper.def("generate_first_latent", "(self, scale_factor, generator, kwargs)",
             "Draws the first latent at the resolution of `scale_factor` with the pipeline's prepare_latents and "
             "`generator` (or makes it from the call's own latents, scale_call_latents), in the dtype of "
             "kwargs['pooled_embeds'], and stores it in `latent`; `latent_model_input` becomes the transformer's "
             "input for step 0 (the latent twice along the batch under classifier-free guidance, else the latent "
             "itself). The generated size (`h`, `w`) is taken from kwargs['hidden_states'], which the pipeline "
             "made at the size it generates, and the batch is that of the call's images: the transformer's batch, "
             "halved under guidance (ValueError when it is odd). A missing key raises KeyError before anything "
             "changes.",
             [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    at::Tensor hidden = tensor_arg(item(kwargs, PY_NAME("hidden_states")), "hidden_states");
    py::object pooled = item(kwargs, PY_NAME("pooled_embeds"));
    if (hidden.dim() != 4)
      throw py::value_error("`hidden_states` must be a 4-D latent (batch, channels, height, width), got " +
                            std::to_string(hidden.dim()) + " dimensions.");
    py::object pipe = self.attr("pipe");
    bool guided = truth(pipe.attr("do_classifier_free_guidance"));
    int64_t batch = hidden.size(0);
    if (guided) {
      if (batch % 2 != 0)
        throw py::value_error("Under classifier-free guidance (`guidance_scale` > 1) the transformer's "
                              "`hidden_states` hold a negative and a positive half of the image batch; a batch of " +
                              std::to_string(batch) + " cannot be halved.");
      batch /= 2;
    }
    double cell = positive_factor(self, "spatial_scaling_factor");
    self.attr("h") = pixels_of(hidden.size(2), cell);
    self.attr("w") = pixels_of(hidden.size(3), cell);
    auto [height, width] = pair_of(self.attr("_get_image_shape")(c["scale_factor"]), "_get_image_shape()");
    py::object channels = pipe.attr("transformer").attr("config").attr("in_channels");
    py::object given = self.attr("scale_call_latents")(c["scale_factor"]);
    py::object latent = pipe.attr("prepare_latents")(batch, channels, height, width, pooled.attr("dtype"),
                                                     pipe.attr("_execution_device"), c["generator"], given);
    at::Tensor first = tensor_arg(latent, "prepare_latents output");
    self.attr("latent") = latent;
    self.attr("latent_model_input") = guided ? py::cast(at::cat({first, first})) : latent;
  });

  helper.def("overwrite_kwargs", "(self, step, scale_factor, kwargs)",
             "Rewrites the transformer's keyword dict in place for `step` and returns it: "
             "`latent_model_input` as 'hidden_states' at step 0, and 'timesteps' = the scheduler's timestep "
             "at `step` (not divided by 1000), expanded to the batch of the hidden states and cast to their "
             "dtype. The position ids the transformer builds itself from the latent's shape. KeyError "
             "without 'hidden_states'.",
             [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    py::object hidden = item(kwargs, PY_NAME("hidden_states"));
    int64_t step = exact_int(c["step"], "step");
    if (step == 0) hidden = getattr_fast(self, PY_NAME("latent_model_input"));
    at::Tensor input = tensor_arg(hidden, step == 0 ? "latent_model_input" : "hidden_states");
    if (input.dim() < 1) throw py::value_error("`hidden_states` must have a batch dimension.");
    at::Tensor timestep =
        step_timestep(getattr_fast(self, PY_NAME("timesteps")), step, input.size(0), input.scalar_type());
    // every value is ready: the dict changes all at once or not at all
    if (step == 0) set_item(kwargs, PY_NAME("hidden_states"), hidden);
    set_item(kwargs, PY_NAME("timesteps"), py::cast(timestep));
    return kwargs;
  });

  helper.def("scale", "(self, latent, scale_factor, scale_factor_next)",
             "The 4-D `latent` interpolated with `sampling_mode` to the latent shape of `scale_factor_next`; "
             "`scale_factor` plays no part and the batch is the one given.",
             [](Call& c) {
    py::object self = c.self();
    auto [rows, cols] = pair_of(self.attr("_get_latent_shape")(c["scale_factor_next"]), "_get_latent_shape()");
    return resample(tensor_arg(c["latent"], "latent"), exact_int(rows, "rows"), exact_int(cols, "columns"),
                    self.attr("sampling_mode"));
  });

  helper.def("change_scheduler_timesteps", "(self, scale_factor)",
             "Re-sets the scheduler's timesteps for `num_steps` steps at the resolution of `scale_factor`: "
             "a UniPCMultistepScheduler gets the step count alone; a FlowMatchEulerDiscreteScheduler the "
             "call's own sigmas, else sigmas evenly from 1.0 down to 1 / num_steps, shifted by the mu of the "
             "latent's cell count; any other scheduler keeps its timesteps.",
             [](Call& c) {
    py::object self = c.self();
    py::object scheduler = self.attr("scheduler");
    auto [rows, cols] = pair_of(self.attr("_get_latent_shape")(c["scale_factor"]), "_get_latent_shape()");
    py::object mu = self.attr("_calculate_shift")(rows * cols);
    if (py::isinstance(scheduler, UniPC.get())) {
      py::object num_steps = self.attr("num_steps");
      step_count(num_steps);
      set_timesteps_on_device(self, scheduler, num_steps);
    } else if (py::isinstance(scheduler, FlowMatchEuler.get())) {
      set_flow_match_timesteps(self, scheduler, mu);
    }
  });

  helper.def("reset", "(self, *args, **kwargs)",
             "Starts a pipeline call: the base reset (`h`, `w`, `f`, `num_steps`, `sigmas` from the call's "
             "bound arguments, `latent` None), and `latent_model_input` None. Under a "
             "UniPCMultistepScheduler the pipeline sets the step count alone and leaves a user's sigmas "
             "unused, and so does the adapter (`sigmas` None, `num_steps` the call's num_inference_steps). "
             "`h` and `w` become the size the pipeline generates (the call's rescaled to its fixed area) "
             "where the pipeline's `default_sample_size` and `vae_scale_factor` tell it, and are replaced "
             "by the generated size at the first transformer call.",
             [](Call& c) {
    py::object self = c.self();
    py::dict call = bind_call(self.attr("pipe"), c.var_args(), c.var_kwargs(), false);
    c.super().attr("reset")(**call);
    if (auto size = generated_size(self.attr("pipe"), self.attr("h"), self.attr("w"))) {
      self.attr("h") = py::int_(size->first);
      self.attr("w") = py::int_(size->second);
    }
    if (py::isinstance(self.attr("scheduler"), UniPC.get())) {
      self.attr("sigmas") = py::none();
      self.attr("num_steps") = call.contains("num_inference_steps") ? py::object(call["num_inference_steps"])
                                                                    : py::none();
    }
    self.attr("latent_model_input") = py::none();
  });

  def_grid_shapes(helper,
                  "(height, width) in pixels of the image at `scale_factor`: the generated size times "
                  "`scale_factor`, floored to a multiple of 2 * `spatial_scaling_factor`.",
                  "(rows, columns) of the latent at `scale_factor`: twice the whole bands of 2 * "
                  "`spatial_scaling_factor` pixels in the generated size times `scale_factor`, truncated; "
                  "always even.",
                  band_side);

  helper.def("_calculate_shift", "(self, seq_len)",
             "The timestep shift mu for a latent of `seq_len` cells (an int), counted as `seq_len` // 4 "
             "patches: linear through (base_image_seq_len, base_shift) and (max_image_seq_len, max_shift) of "
             "the scheduler's config (defaults 256, 4096, 0.5, 1.15), without clamping.",
             [](Call& c) {
    int64_t patches = floor_div(exact_int(c["seq_len"], "seq_len"), int64_t{4});
    return calculate_shift(c.self().attr("scheduler"), py::int_(patches));
  });

  helper.finish();
}
