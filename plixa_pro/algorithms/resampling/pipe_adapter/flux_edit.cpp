// FluxEditHelper: the pipeline adapter for diffusers' FluxKontextPipeline, the Flux pipeline that
// edits a reference image. Its transformer sees one token sequence: the packed latent being
// generated, then (when editing) the packed latent of the reference image, with one position-id row
// (kind, row, column) per token, kind 0 for a generated token and 1 for a reference token. At a
// reduced resolution both latents must sit on that stage's grid and the ids must describe both, so
// the adapter re-encodes the reference image at the first stage, keeps the pipeline's own
// full-resolution reference tokens, and moves the reference latent along with the generated one at
// every stage change. Without a reference image the pipeline is plain text to image and no
// reference tokens exist anywhere.
//
// Grid arithmetic, shift, timestep re-set and position ids are Flux's (adapter_tools.hpp); pixels
// per packed cell and the unpacking factor are the pipeline's own `vae_scale_factor` (times 2 and
// as it is), exactly what its prepare_latents and _unpack_latents use.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::resampling;

namespace {

// The reference-image state of a call, None until the call's reference image is encoded.
void clear_reference_state(py::handle self) {
  for (const char* name : {"image_latent", "scaled_image_latent", "latent_model_input", "image_h", "image_w",
                           "image_latent_h", "image_latent_w"})
    self.attr(name) = py::none();
}

double pixels_per_cell(py::handle self) {
  return real_number(getattr_fast(self, PY_NAME("spatial_scaling_factor")), "spatial_scaling_factor");
}

int64_t tokens_of(int64_t rows, int64_t cols) {
  if (rows < 0 || cols < 0 || (cols != 0 && rows > INT64_MAX / cols))
    throw py::value_error("The latent grid is out of range.");
  return rows * cols;
}

// The rows of a position-id table whose kind column holds `kind`, and their index.
struct KindRows {
  at::Tensor index;  // positions in the table (1-D, int64)
  at::Tensor rows;   // the selected rows
};

KindRows rows_of_kind(const at::Tensor& ids, double kind) {
  at::Tensor index = ids.select(1, 0).eq(kind).nonzero().squeeze(1);
  return KindRows{index, ids.index_select(0, index)};
}

// The pixel extent of a grid that id rows describe along `column` (1 rows, 2 columns): (the
// greatest index + 1) * s in the ids' own dtype, truncated.
int64_t extent(const at::Tensor& rows, int64_t column, double s, const char* what) {
  at::Tensor value = (rows.select(1, column).max() + 1) * s;
  return to_int(value.item<double>(), what);
}

// Whether the call's reference is already a latent (the pipeline takes a tensor with its VAE's
// latent channel count as the encoded image and skips the VAE).
bool is_latent_reference(py::handle pipe, py::handle image) {
  if (!is_tensor(image)) return false;
  at::Tensor tensor = tensor_arg(image, "image");
  py::object channels = py::getattr(pipe, "latent_channels", py::none());
  return tensor.dim() >= 2 && py::isinstance<py::int_>(channels) && tensor.size(1) == channels.cast<int64_t>();
}

[[noreturn]] void refuse(py::handle pipe, const std::string& what) { refuse_pipeline(pipe, "FluxEditHelper", what); }

// The (height, width) the pipeline generates for the call before its first transformer call tells
// it: the call's height and width moved to the area `max_area` at their aspect ratio, each side
// rounded as Python rounds and floored to whole packed cells, as the pipeline does before it makes
// its latent. The call's own size when it gives no usable `max_area` (the pipeline refuses such a
// call itself).
std::pair<double, double> generated_size(py::handle self) {
  double h = call_size(self, "h"), w = call_size(self, "w");
  py::object area = py::getattr(self, "max_area", py::none());
  if (area.is_none() || !(h > 0.0) || !(w > 0.0)) return {h, w};
  double a = real_number(area, "max_area");
  double aspect = w / h;
  if (!(a >= 0.0) || !std::isfinite(a) || !std::isfinite(aspect) || !(aspect > 0.0)) return {h, w};
  double cell = positive_factor(self, "spatial_scaling_factor");
  double gw = std::nearbyint(std::sqrt(a * aspect)), gh = std::nearbyint(std::sqrt(a / aspect));
  return {floor_div(gh, cell) * cell, floor_div(gw, cell) * cell};
}

// Refuses every stage of the call's plan (`stage_scale_factors`) whose grid of the generated image
// or, when editing, of the reference image has no cell on a side: both sizes are the pipeline's,
// known from its first transformer call on.
void check_stage_grids(py::handle self, bool reference) {
  for (py::handle factor : py::tuple(self.attr("stage_scale_factors"))) {
    auto [rows, cols] = cells_of(self.attr("_get_latent_shape")(factor), "_get_latent_shape()");
    if (rows < 1 || cols < 1) refuse_empty_stage(factor, self.attr("h"), self.attr("w"), rows, cols, "image");
    if (!reference) continue;
    auto [ref_rows, ref_cols] = cells_of(self.attr("_get_image_latent_shape")(factor), "_get_image_latent_shape()");
    if (ref_rows < 1 || ref_cols < 1)
      refuse_empty_stage(factor, self.attr("image_h"), self.attr("image_w"), ref_rows, ref_cols, "reference image");
  }
}

// What a Kontext pipeline must offer beyond what its own call needs: the adapter derives every
// grid from `vae_scale_factor` (pixels per packed cell = 2 * factor, unpacking factor = factor),
// packs `transformer.config.in_channels // 4` channels, and has the image processor re-encode the
// reference image at a size that is a multiple of the packed cell, which the processor must keep.
void check_pipeline(py::handle pipe) {
  py::object factor = py::getattr(pipe, "vae_scale_factor", py::none());
  if (!py::isinstance<py::int_>(factor) || py::isinstance<py::bool_>(factor) || factor.cast<int64_t>() < 1 ||
      factor.cast<int64_t>() > (int64_t{1} << 20))
    refuse(pipe, "its `vae_scale_factor` must be a positive int (pixels per latent cell), got " +
                     py::cast<std::string>(py::repr(factor)) + ".");
  int64_t cell = 2 * factor.cast<int64_t>();
  py::object transformer = py::getattr(pipe, "transformer", py::none());
  py::object config = transformer.is_none() ? py::none() : py::getattr(transformer, "config", py::none());
  py::object in_channels = config.is_none() ? py::none() : py::getattr(config, "in_channels", py::none());
  if (!py::isinstance<py::int_>(in_channels) || py::isinstance<py::bool_>(in_channels) ||
      in_channels.cast<int64_t>() < 4 || in_channels.cast<int64_t>() % 4 != 0)
    refuse(pipe, "its `transformer.config.in_channels` must be a positive multiple of 4 (2x2-packed latent "
                 "channels), got " + py::cast<std::string>(py::repr(in_channels)) + ".");
  py::object processor = py::getattr(pipe, "image_processor", py::none());
  if (processor.is_none()) return;
  py::object processor_config = py::getattr(processor, "config", py::none());
  py::object multiple = processor_config.is_none() ? py::none()
                                                   : py::getattr(processor_config, "vae_scale_factor", py::none());
  if (multiple.is_none()) return;
  if (!py::isinstance<py::int_>(multiple) || py::isinstance<py::bool_>(multiple) || multiple.cast<int64_t>() < 1 ||
      cell % multiple.cast<int64_t>() != 0)
    refuse(pipe, "its `image_processor` rounds images to multiples of " + py::cast<std::string>(py::repr(multiple)) +
                     " pixels, which does not divide the " + std::to_string(cell) +
                     " pixels of a packed latent cell (2 * vae_scale_factor), so a reference image "
                     "re-encoded for a lower resolution would not fill its grid.");
}

}  // namespace

PLIXA_MODULE(flux_edit, m) {
  m.doc() = "FluxEditHelper, the pipeline adapter that lets the Resampler drive diffusers' FluxKontextPipeline.";
  py::object PipeAdapter = import("plixa_pro.algorithms.resampling.pipe_adapter.pipe_adapter", "PipeAdapter");
  // The module's own dependencies load with it, so a missing one fails here and not mid-generation.
  FlowMatchEuler.get();
  linspace.get();
  interpolate.get();
  Inspect.get();

  ClassBuilder helper(m, "FluxEditHelper", {PipeAdapter}, py::object(),
                      adapter_doc("Scaling helper for FluxKontextPipeline: editing a reference image, "
                                  "or text to image.",
                                  "FluxKontextPipeline", "The pipeline.", "The interpolation mode.",
                                  "The valid sampling modes.").c_str());

  helper.def("__init__", "(self, pipe, sampling_mode, valid_sampling_modes)",
             "An adapter for the FluxKontextPipeline `pipe`; pixels per packed latent cell are the pipeline's "
             "`vae_scale_factor` times 2. The reference-image state starts as None.",
             [](Call& c) {
    py::object self = c.self();
    py::object pipe = c["pipe"];
    py::object factor = py::object(pipe.attr("vae_scale_factor")) * py::int_(2);
    c.super().attr("__init__")(pipe, c["sampling_mode"], c["valid_sampling_modes"],
                               py::arg("spatial_scaling_factor") = factor);
    clear_reference_state(self);
  });

  helper.def(
      "generate_first_latent", "(self, scale_factor, generator, kwargs)",
      "Reads the output grid (and, when editing, the reference grid) from kwargs['img_ids'] (kind 0 and 1 rows) "
      "and sets `h` and `w` to the output's pixel size (then refuses, ValueError, a stage of `stage_scale_factors` "
      "whose generated or reference grid has no cell on a side); when editing, keeps the reference tokens of "
      "kwargs['hidden_states'] as `image_latent` and re-encodes the call's image at the resolution of "
      "`scale_factor`. Draws the first latent there with the pipeline's prepare_latents and `generator` (or makes "
      "it from the call's own latents, scale_call_latents), in the dtype of kwargs['encoder_hidden_states'] and "
      "with the batch of kwargs['hidden_states'] (the reference latent too), and stores `latent`, "
      "`scaled_image_latent` and `latent_model_input`. A missing key raises KeyError before anything changes.",
      [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    py::object scale_factor = c["scale_factor"];
    at::Tensor ids = tensor_arg(item(kwargs, PY_NAME("img_ids")), "img_ids");
    py::object hidden_obj = item(kwargs, PY_NAME("hidden_states"));
    py::object prompt_embeds = item(kwargs, PY_NAME("encoder_hidden_states"));
    at::Tensor hidden = tensor_arg(hidden_obj, "hidden_states");
    if (ids.dim() != 2 || ids.size(1) != 3)
      throw py::value_error("`img_ids` must be a (tokens, 3) table of position ids (kind, row, column).");
    if (hidden.dim() != 3)
      throw py::value_error("`hidden_states` must be packed latent tokens (batch, tokens, channels).");
    if (hidden.size(1) != ids.size(0))
      throw py::value_error("`hidden_states` holds " + std::to_string(hidden.size(1)) + " tokens but `img_ids` " +
                            std::to_string(ids.size(0)) + " rows.");
    bool text_to_image = truth(self.attr("text_to_image"));
    double s = pixels_per_cell(self);
    py::object pipe = self.attr("pipe");

    KindRows generated = rows_of_kind(ids, 0.0);
    if (generated.rows.size(0) == 0) throw py::value_error("`img_ids` has no rows of kind 0 (generated tokens).");
    KindRows reference;
    if (!text_to_image) {
      reference = rows_of_kind(ids, 1.0);
      if (reference.rows.size(0) == 0)
        throw py::value_error("`img_ids` has no rows of kind 1 (reference-image tokens) in an editing call.");
    }
    // the pipeline's own grid: it may differ from the call's height and width (max_area, rounding)
    self.attr("h") = py::int_(extent(generated.rows, 1, s, "The output height"));
    self.attr("w") = py::int_(extent(generated.rows, 2, s, "The output width"));

    if (text_to_image) check_stage_grids(self, false);
    py::object image_to_encode = py::none();
    std::optional<py::object> resampled_reference;
    int64_t reference_tokens = 0;
    if (!text_to_image) {
      py::object image_h = py::int_(extent(reference.rows, 1, s, "The reference height"));
      py::object image_w = py::int_(extent(reference.rows, 2, s, "The reference width"));
      self.attr("image_h") = image_h;
      self.attr("image_w") = image_w;
      check_stage_grids(self, true);
      py::object image_latent = py::cast(hidden.index_select(1, reference.index.to(hidden.device())));
      self.attr("image_latent") = image_latent;
      auto [rows, cols] = cells_of(self.attr("_get_image_latent_shape")(scale_factor), "_get_image_latent_shape()");
      self.attr("image_latent_h") = py::int_(rows);
      self.attr("image_latent_w") = py::int_(cols);
      reference_tokens = tokens_of(rows, cols);
      py::object image = self.attr("image");
      if (is_latent_reference(pipe, image)) {
        // no pixels to encode: the reference latent itself moves to the stage's grid
        resampled_reference =
            repack(self, pipe, image_latent, image_h, image_w, rows, cols, latent_channels(pipe));
      } else {
        int64_t ih = to_int(static_cast<double>(rows) * s, "The reference height");
        int64_t iw = to_int(static_cast<double>(cols) * s, "The reference width");
        py::object processor = pipe.attr("image_processor");
        py::object resized = processor.attr("resize")(image, ih, iw);
        image_to_encode = processor.attr("preprocess")(resized, ih, iw);
      }
    }

    auto [height, width] = pair_of(self.attr("_get_image_shape")(scale_factor), "_get_image_shape()");
    py::object given = self.attr("scale_call_latents")(scale_factor);
    py::object result = pipe.attr("prepare_latents")(image_to_encode, hidden.size(0), latent_channels(pipe), height,
                                                     width, prompt_embeds.attr("dtype"),
                                                     pipe.attr("_execution_device"), c["generator"], given);
    if (py::len(result) != 4)
      throw py::value_error("The pipeline's prepare_latents must return four values (latents, image latents, "
                            "latent ids, image ids).");
    py::object latent = item_at(result, 0);
    at::Tensor first = tensor_arg(latent, "latents");
    if (text_to_image) {
      self.attr("latent") = latent;
      self.attr("latent_model_input") = latent;
      return;
    }
    py::object scaled = resampled_reference ? *resampled_reference : item_at(result, 1);
    at::Tensor scaled_tensor = tensor_arg(scaled, "image latents");
    if (scaled_tensor.dim() != 3 || scaled_tensor.size(0) != first.size(0))
      throw py::value_error("The reference latent of `image` must have the call's batch of " +
                            std::to_string(first.size(0)) + " images, got shape " +
                            py::cast<std::string>(py::repr(py::tuple(py::cast(scaled_tensor.sizes().vec())))) + ".");
    if (scaled_tensor.size(1) != reference_tokens)
      throw py::value_error("The reference image encoded for this resolution gives " +
                            std::to_string(scaled_tensor.size(1)) + " tokens where its grid has " +
                            std::to_string(reference_tokens) + ".");
    self.attr("latent") = latent;
    self.attr("scaled_image_latent") = scaled;
    self.attr("latent_model_input") = py::cast(at::cat({first, scaled_tensor}, 1));
  });

  helper.def(
      "overwrite_kwargs", "(self, step, scale_factor, kwargs)",
      "Rewrites the transformer's keyword dict in place for `step` at the resolution of `scale_factor` and "
      "returns it: 'hidden_states' is `latent_model_input` at step 0, later the incoming generated tokens (kept "
      "as `latent`) followed, when editing, by `scaled_image_latent`; 'img_ids' holds kind-0 rows of the "
      "generated grid then kind-1 rows of the reference grid; 'timestep' = the scheduler's timestep at `step` / "
      "1000, expanded to the incoming batch and cast to its dtype. KeyError without 'hidden_states'.",
      [](Call& c) {
    py::object self = c.self();
    py::object kwargs = c["kwargs"];
    at::Tensor hidden = tensor_arg(item(kwargs, PY_NAME("hidden_states")), "hidden_states");
    if (hidden.dim() < 2) throw py::value_error("`hidden_states` must have batch and token dimensions.");
    int64_t step = exact_int(c["step"], "step");
    auto [rows, cols] =
        cells_of(vcall_method(self, PY_NAME("_get_latent_shape"), {c["scale_factor"]}), "_get_latent_shape()");
    int64_t tokens = tokens_of(rows, cols);
    bool text_to_image = truth(getattr_fast(self, PY_NAME("text_to_image")));
    py::object device = py::cast(hidden.device());

    std::optional<py::object> latent;
    py::object model_input;
    if (step == 0) {
      model_input = getattr_fast(self, PY_NAME("latent_model_input"));
    } else {
      // the pipeline puts the generated tokens first and appends its own full-resolution reference
      if (hidden.size(1) < tokens)
        throw py::value_error("`hidden_states` holds " + std::to_string(hidden.size(1)) + " tokens, fewer than the " +
                              std::to_string(tokens) + " of the latent grid at this step.");
      at::Tensor generated = hidden.narrow(1, 0, tokens);
      latent = py::cast(generated);
      model_input = text_to_image ? *latent
                                  : py::cast(at::cat({generated, tensor_arg(getattr_fast(self, PY_NAME("scaled_image_latent")),
                                                                            "scaled_image_latent")},
                                                     1));
    }
    at::Tensor ids = tensor_arg(vcall_method(self, PY_NAME("_make_image_ids"), {py::int_(rows), py::int_(cols)},
                                             {{PY_NAME("device"), device}}),
                                "_make_image_ids()");
    ids.select(1, 0).fill_(0);
    if (!text_to_image) {
      at::Tensor image_ids = tensor_arg(
          vcall_method(self, PY_NAME("_make_image_ids"),
                       {getattr_fast(self, PY_NAME("image_latent_h")), getattr_fast(self, PY_NAME("image_latent_w"))},
                       {{PY_NAME("device"), device}}),
          "_make_image_ids()");
      image_ids.select(1, 0).fill_(1);
      ids = at::cat({ids, image_ids}, 0);
    }
    at::Tensor timestep =
        step_timestep(getattr_fast(self, PY_NAME("timesteps")), step, hidden.size(0), hidden.scalar_type()).div(1000);
    // every value is ready: the dict and the adapter change all at once or not at all
    if (latent) setattr_fast(self, PY_NAME("latent"), *latent);
    set_item(kwargs, PY_NAME("hidden_states"), model_input);
    set_item(kwargs, PY_NAME("img_ids"), py::cast(ids));
    set_item(kwargs, PY_NAME("timestep"), py::cast(timestep));
    return kwargs;
  });

  helper.def(
      "scale", "(self, latent, scale_factor, scale_factor_next)",
      "The packed `latent` of the grid of `scale_factor` moved to the grid of `scale_factor_next` (unpacked with "
      "the pipeline's own `vae_scale_factor`, interpolated with `sampling_mode`, packed again). When editing, the "
      "reference latent moves first: from the full-resolution `image_latent` to the next grid (at 1.0 it is "
      "`image_latent` itself), updating `scaled_image_latent`, `image_latent_h` and `image_latent_w`.",
      [](Call& c) {
    py::object self = c.self();
    py::object pipe = self.attr("pipe");
    int64_t channels = latent_channels(pipe);
    py::object scale_factor_next = c["scale_factor_next"];
    if (!truth(self.attr("text_to_image"))) {
      py::object image_latent = self.attr("image_latent");
      py::object image_h = self.attr("image_h"), image_w = self.attr("image_w");
      if (real_number(scale_factor_next, "scale_factor_next") == 1.0) {
        double s = pixels_per_cell(self);
        int64_t rows = to_int(floor_div(real_number(image_h, "image_h"), s), "The reference grid");
        int64_t cols = to_int(floor_div(real_number(image_w, "image_w"), s), "The reference grid");
        self.attr("scaled_image_latent") = image_latent;
        self.attr("image_latent_h") = py::int_(rows);
        self.attr("image_latent_w") = py::int_(cols);
      } else {
        auto [rows, cols] =
            cells_of(self.attr("_get_image_latent_shape")(scale_factor_next), "_get_image_latent_shape()");
        self.attr("scaled_image_latent") = repack(self, pipe, image_latent, image_h, image_w, rows, cols, channels);
        self.attr("image_latent_h") = py::int_(rows);
        self.attr("image_latent_w") = py::int_(cols);
      }
    }
    return rescale_packed(self, pipe, c["latent"], c["scale_factor"], scale_factor_next, channels);
  });

  def_flow_match_timesteps(helper,
                           "Re-sets the scheduler's timesteps for `num_steps` steps at the resolution of "
                           "`scale_factor`: the call's own sigmas, else sigmas evenly from 1.0 down to 1 / "
                           "num_steps, shifted by the mu of the generated latent's token count (reference tokens "
                           "do not count). Does nothing unless the scheduler is a FlowMatchEulerDiscreteScheduler.");

  helper.def(
      "reset", "(self, *args, **kwargs)",
      "Starts a pipeline call. The call's arguments are bound to the pipeline's own `__call__` parameters, so "
      "a reference image passed by position (the pipeline's first parameter) counts as much as `image=`; "
      "`image` is that image (None without one) and `text_to_image` whether it is None; `max_area` the "
      "call's (None without one). `h`, `w`, `num_steps` as the base reads them from the bound arguments; "
      "`latent` and every reference-image attribute become None.",
      [](Call& c) {
    py::object self = c.self();
    py::dict call = bind_call(self.attr("pipe"), c.var_args(), c.var_kwargs(), false);
    py::object image = call.contains("image") ? py::object(call["image"]) : py::none();
    c.super().attr("reset")(**call);
    self.attr("max_area") = call.contains("max_area") ? py::object(call["max_area"]) : py::none();
    self.attr("image") = image;
    self.attr("text_to_image") = py::bool_(image.is_none());
    clear_reference_state(self);
  });

  helper.def("check_stages", "(self, scale_factors)",
             "Refuses (ValueError naming the scale factor and the size) a stage of `scale_factors` whose grid "
             "of the image the pipeline generates has no cell on a side, that size being the call's height "
             "and width moved to its `max_area` as the pipeline moves them; keeps the factors as "
             "`stage_scale_factors`, whose stages generate_first_latent checks again on the pipeline's own "
             "grids, the reference image's included.",
             [](Call& c) {
    py::object self = c.self();
    py::tuple factors = py::tuple(py::list(c["scale_factors"]));
    self.attr("stage_scale_factors") = factors;
    auto [height, width] = generated_size(self);
    double s = positive_factor(self, "spatial_scaling_factor");
    for (py::handle factor : factors) {
      double f = real_number(factor, "scale_factor");
      Side rows = side_of(height, s, f), cols = side_of(width, s, f);
      if (rows.cells < 1 || cols.cells < 1)
        refuse_empty_stage(factor, py::int_(to_int(height, "The generated height")),
                           py::int_(to_int(width, "The generated width")), rows.cells, cols.cells, "image");
    }
  });

  helper.def("scale_call_latents", "(self, scale_factor)",
             "The call's own `latents` (`call_latents`, the generated tokens only) on the grid of "
             "`scale_factor`: None when the call gave none, the latents themselves at 1.0, else unpacked on "
             "the full-size grid, interpolated with `sampling_mode` and packed on the stage's grid, as the "
             "generated latent moves at a stage change (the reference latent stays where it is). ValueError "
             "naming `latents` when they are not on the call's full-size grid.",
             [](Call& c) -> py::object {
    py::object self = c.self();
    py::object latents = self.attr("call_latents");
    if (latents.is_none()) return py::none();
    check_call_latents(self, tensor_arg(latents, "latents"));
    py::object scale_factor = c["scale_factor"];
    if (real_number(scale_factor, "scale_factor") == 1.0) return latents;
    py::object pipe = self.attr("pipe");
    return rescale_packed(self, pipe, latents, py::float_(1.0), scale_factor, latent_channels(pipe));
  });

  helper.def("extract_noise_pred", "(self, backbone_output, latent, scale_factor)",
             "The part of `backbone_output` that belongs to the tokens of `latent`: its first latent.size(1) "
             "tokens (the generated ones, which come first; the reference tokens that follow are dropped). "
             "`scale_factor` is not used.",
             [](Call& c) {
    at::Tensor output = tensor_arg(c["backbone_output"], "backbone_output");
    at::Tensor latent = tensor_arg(c["latent"], "latent");
    if (output.dim() < 2 || latent.dim() < 2)
      throw py::value_error("`backbone_output` and `latent` must have batch and token dimensions.");
    return output.narrow(1, 0, std::min(output.size(1), latent.size(1)));
  });

  def_grid_shapes(helper,
                  "(height, width) in pixels of the generated image at `scale_factor`: the largest multiples of "
                  "`spatial_scaling_factor` not above `h` and `w` times `scale_factor`, truncated.",
                  "(rows, columns) of the generated image's packed grid at `scale_factor`: `h` and `w` times "
                  "`scale_factor`, truncated, floor-divided by `spatial_scaling_factor`.");
  def_sequence_shift(helper);

  helper.def("_get_image_latent_shape", "(self, scale_factor)",
             "(rows, columns) of the reference image's packed grid at `scale_factor`, from `image_h` and "
             "`image_w` as _get_latent_shape computes from `h` and `w`. TypeError while they are unset "
             "(before the first transformer call, or in a text-to-image call).",
             [](Call& c) {
    py::object self = c.self();
    for (const char* name : {"image_h", "image_w"})
      if (self.attr(name).is_none())
        throw py::type_error(std::string("`") + name +
                             "` is None: the reference image's size is known only in an editing call, from its "
                             "first transformer call on.");
    Side h = side(self, "image_h", c["scale_factor"]);
    Side w = side(self, "image_w", c["scale_factor"]);
    return py::make_tuple(h.cells, w.cells);
  });

  def_make_image_ids(helper, m, "FluxEditHelper");

  def_static(helper, m, "FluxEditHelper", "check_pipeline", "(pipe)",
             "Raises ValueError, naming what does not fit, for a FluxKontextPipeline this adapter cannot "
             "serve: a `vae_scale_factor` that is not a positive int, `transformer.config.in_channels` "
             "not a positive multiple of 4, or an `image_processor` whose size multiple does not divide "
             "a packed latent cell (2 * vae_scale_factor pixels). Any other factor is taken from the "
             "pipeline itself.",
             [](Call& c) { check_pipeline(c["pipe"]); });

  helper.finish();
}
