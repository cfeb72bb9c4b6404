// PipeAdapter: what the Resampler needs to know about one family of diffusion pipelines. The
// Resampler only counts steps and stages; the adapter makes the first latent at a reduced
// resolution, rewrites the backbone's keyword arguments for the current resolution, moves a latent
// between resolutions, re-sets the scheduler's timesteps for a resolution and draws fresh noise.
// The base holds the state every family shares and the identity defaults of the optional hooks.
#include "plixa_pro/algorithms/resampling/pipe_adapter/adapter_tools.hpp"

#include <cmath>

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::resampling::bind_call;
using plixa::resampling::check_call_latents;
using plixa::resampling::refuse_empty_stage;
using plixa::resampling::spatial_cells;

namespace {

// A Python generator on an accelerator, built the way torch.Generator(device) builds it.
LazyObject TorchGenerator("torch", "Generator");

// A new generator on `device` seeded with 0: the very stream torch.Generator(device).manual_seed(0)
// yields, so the noise matches what a Python implementation would draw.
at::Generator seeded_generator(const at::Device& device) {
  // CPU generators are built natively with seed 0. Any other device goes through Python's
  // torch.Generator, so torch itself picks the device's generator class, and the result is cast
  // back after seeding.
  if (device.is_cpu()) return at::detail::createCPUGenerator(0);
  py::object gen = TorchGenerator(py::cast(device));
  gen.attr("manual_seed")(0);
  return py::cast<at::Generator>(gen);
}

// A scaling factor as the float the adapter keeps: a positive finite number.
double scaling_factor(py::handle value, const char* name) {
  // real_number turns the value into a double first. NaN, infinities, zero and negatives are then
  // refused with ValueError, so 8 becomes 8.0 while 0, -4 or inf raise.
  double out = real_number(value, name);
  if (!std::isfinite(out) || out <= 0.0)
    throw py::value_error("`" + std::string(name) + "` must be a positive finite number, got " +
                          py::cast<std::string>(py::repr(value)) + ".");
  return out;
}

// Declares `name` abstract: a subclass that does not define it cannot be instantiated, and the
// base body, reached only by an explicit call, raises a bare NotImplementedError.
void abstract_method(ClassBuilder& cls, py::module_& m, const char* name, std::string_view params, const char* doc) {
  py::object fn = plixa::bridge::detail::native_function(
      name, std::string("PipeAdapter.") + name, params, doc,
      [](Call&) -> py::object {
        // The base body raises by setting the Python error indicator to a fresh
        // NotImplementedError instance and throwing error_already_set. Python callers therefore
        // see that exception and not a C++ one.
        py::object error = py::module_::import("builtins").attr("NotImplementedError")();
        py::set_error(py::type::of(error), error);
        throw py::error_already_set();
      },
      m.attr("__name__"));
  // ABCMeta reads `__isabstractmethod__` when it builds a class. This mark only blocks
  // instantiation because the class below is created with abc_meta().
  fn.attr("__isabstractmethod__") = py::bool_(true);
  cls.attr(name, fn);
}

}  // namespace

PLIXA_MODULE(pipe_adapter, m) {
  m.doc() = "PipeAdapter, the interface between the Resampler and one family of diffusion pipelines.";

  // The class has no bases, and abc_meta() is its metaclass. Without that metaclass the abstract
  // marks set by abstract_method would be ignored and a bare PipeAdapter could be constructed.
  ClassBuilder adapter(
      m, "PipeAdapter", {}, abc_meta(),
      "Interface between the Resampler and one family of diffusion pipelines.\n\nHolds the pipeline, its scheduler "
      "(read at construction and again at the start of every call), the size and step count of the current call "
      "(`h`, `w`, `f`, `num_steps`, and the call's own `sigmas` and `call_latents`), the interpolation mode "
      "(`sampling_mode`, one of `valid_sampling_modes`), the pixels per latent cell (`spatial_scaling_factor`) and "
      "frames per latent frame (`temporal_scaling_factor`), both floats, and the first latent of the current call "
      "(`latent`). Subclasses implement generate_first_latent, overwrite_kwargs, scale and "
      "change_scheduler_timesteps.");

  adapter.def("__init__",
              "(self, pipe, sampling_mode, valid_sampling_modes, spatial_scaling_factor=8, temporal_scaling_factor=4)",
              "An adapter for `pipe` (its `scheduler` is read now; AttributeError without one). "
              "`sampling_mode` must be in `valid_sampling_modes` (the list is kept, not copied), else "
              "ValueError. The scaling factors, positive finite numbers, are kept as floats.",
              [](Call& c) {
    // Per-call state (h, w, f, num_steps, sigmas, call_latents, latent) starts as None and is
    // filled by reset(). The attributes set before a failing check stay on the half-built object.
    py::object self = c.self();
    py::object pipe = c["pipe"];
    self.attr("pipe") = pipe;
    self.attr("scheduler") = pipe.attr("scheduler");
    self.attr("h") = py::none();
    self.attr("w") = py::none();
    self.attr("f") = py::none();
    self.attr("num_steps") = py::none();
    self.attr("sigmas") = py::none();
    self.attr("call_latents") = py::none();
    // Stays an empty tuple until check_stages records the call's plan.
    self.attr("stage_scale_factors") = py::tuple();
    // Must be set before the validation call, which reads `valid_sampling_modes` from self.
    self.attr("valid_sampling_modes") = c["valid_sampling_modes"];
    // The mode and both scaling factors are checked before `sampling_mode` or either factor is
    // stored. A refused argument raises before any of them is set.
    self.attr("_validate_sampling_mode")(c["sampling_mode"]);
    double spatial = scaling_factor(c["spatial_scaling_factor"], "spatial_scaling_factor");
    double temporal = scaling_factor(c["temporal_scaling_factor"], "temporal_scaling_factor");
    self.attr("sampling_mode") = c["sampling_mode"];
    self.attr("spatial_scaling_factor") = py::float_(spatial);
    self.attr("temporal_scaling_factor") = py::float_(temporal);
    self.attr("latent") = py::none();
  });

  // The property goes through the held scheduler on every access, so after use_scheduler swaps
  // schedulers the new one's timesteps are returned.
  adapter.property("timesteps", "The held scheduler's current `timesteps`, read anew at every access.",
                   [](py::handle self) -> py::object { return self.attr("scheduler").attr("timesteps"); });

  // The four abstract hooks are the subclass's duty. Each base body only raises
  // NotImplementedError when called explicitly, for example through super().
  abstract_method(adapter, m, "generate_first_latent", "(self, scale_factor, generator, kwargs)",
                  "Makes the latent of the first denoising step at the resolution of `scale_factor`, drawn "
                  "from `generator` (a torch.Generator or None), or from the call's own latents "
                  "(scale_call_latents) when it gave any, and stores it in `latent`, in the layout the "
                  "scheduler receives; `kwargs` is the backbone call's keyword dict.");
  abstract_method(adapter, m, "overwrite_kwargs", "(self, step, scale_factor, kwargs)",
                  "The keyword arguments the backbone receives at `step` and the resolution of "
                  "`scale_factor` (latent input at step 0, position or shape inputs, timestep).");
  abstract_method(adapter, m, "scale", "(self, latent, scale_factor, scale_factor_next)",
                  "`latent`, held at the resolution of `scale_factor`, resampled with `sampling_mode` to "
                  "the resolution of `scale_factor_next`.");
  abstract_method(adapter, m, "change_scheduler_timesteps", "(self, scale_factor)",
                  "Recomputes the scheduler's timesteps (and any resolution-dependent shift) for "
                  "`num_steps` steps at the resolution of `scale_factor`, from the call's `sigmas` when it "
                  "gave any.");

  adapter.def("reset", "(self, *args, **kwargs)",
              "Starts a pipeline call on the pipeline's current scheduler (use_scheduler when it was replaced "
              "since). The call's arguments are bound to the pipeline's own `__call__` parameters (a value passed "
              "by position counts as its keyword): `h`, `w` and `f` from `height`, `width` and `num_frames`, "
              "`sigmas` from `sigmas` and `call_latents` from `latents` (None when absent). `num_steps` is the "
              "length of the call's sigmas when it gives any (the pipeline then loops over them alone), else its "
              "`num_inference_steps`; `latent` becomes None.",
              [](Call& c) {
    py::object self = c.self();
    // the pipeline's scheduler may have been replaced since the last call (a common diffusers idiom):
    // the call runs on the one it has now
    py::object scheduler = self.attr("pipe").attr("scheduler");
    // Compared by identity. The swap goes through the attribute so that a subclass's own
    // use_scheduler runs too, and it happens before the arguments are bound.
    if (!scheduler.is(self.attr("scheduler"))) self.attr("use_scheduler")(scheduler);
    // Arguments are bound to the pipeline's `__call__` parameters, so a value passed by position
    // is found under its keyword name.
    py::dict call = bind_call(self.attr("pipe"), c.var_args(), c.var_kwargs(), false);
    // A parameter the bound call does not contain reads as None.
    auto argument = [&](const char* name) -> py::object {
      return call.contains(name) ? py::object(call[name]) : py::none();
    };
    self.attr("h") = argument("height");
    self.attr("w") = argument("width");
    self.attr("f") = argument("num_frames");
    // the pipelines hand a user's sigmas to the scheduler in place of their own schedule, whatever
    // num_inference_steps says: their count is the step count
    py::object sigmas = argument("sigmas");
    // For example, sigmas of length 30 with num_inference_steps=50 give num_steps 30. Without
    // sigmas, num_inference_steps is used as given, possibly None.
    self.attr("num_steps") = sigmas.is_none() ? argument("num_inference_steps") : py::int_(py::len(sigmas));
    self.attr("sigmas") = sigmas;
    self.attr("call_latents") = argument("latents");
    self.attr("latent") = py::none();
  });

  adapter.def("scale_call_latents", "(self, scale_factor)",
              "The call's own `latents` (`call_latents`), the start of its generation, on the grid of "
              "`scale_factor`: None when the call gave none, the latents themselves at 1.0, else moved there "
              "from the full-size grid by `scale`, as a latent moves at a stage change. ValueError naming "
              "`latents` when they are not on the call's full-size grid (`_get_latent_shape(1.0)`).",
              [](Call& c) -> py::object {
    py::object self = c.self();
    // A missing attribute counts as no call latents, just like None.
    py::object latents = py::getattr(self, "call_latents", py::none());
    if (latents.is_none()) return py::none();
    // The shape is checked against the full-size grid before any scaling, so a wrong size is
    // reported as a `latents` error and not as an interpolation failure.
    check_call_latents(self, tensor_arg(latents, "latents"));
    py::object scale_factor = c["scale_factor"];
    // An exact 1.0 returns the very object the call gave. For 0.5 the latents go through scale()
    // from 1.0 to 0.5, the same path a latent takes at a stage change.
    if (real_number(scale_factor, "scale_factor") == 1.0) return latents;
    return self.attr("scale")(latents, py::float_(1.0), scale_factor);
  });

  adapter.def("check_stages", "(self, scale_factors)",
              "Refuses (ValueError naming the scale factor and the call's size) a stage of `scale_factors` "
              "(the distinct scale factors of the call's plan) whose latent grid (`_get_latent_shape`) has no "
              "cell on a side, before anything of the call runs; keeps them as `stage_scale_factors`. An "
              "adapter without `_get_latent_shape` has no grid to check.",
              [](Call& c) {
    py::object self = c.self();
    // Going through a list materializes any iterable once, a generator included. The resulting
    // tuple is both stored and walked.
    py::tuple factors = py::tuple(py::list(c["scale_factors"]));
    // Stored before the grid check, so an adapter without `_get_latent_shape` still records its
    // stages. When a stage is refused, the tuple stays stored anyway.
    self.attr("stage_scale_factors") = factors;
    if (!py::hasattr(self, "_get_latent_shape")) return;
    for (py::handle factor : factors) {
      py::object shape = self.attr("_get_latent_shape")(factor);
      // spatial_cells reads the last two sides of the shape. A shape such as (0, 5) gives rows 0
      // and is refused. A shape longer than two entries labels the message as video, otherwise as
      // image.
      auto [rows, cols] = spatial_cells(shape, "_get_latent_shape()");
      if (rows < 1 || cols < 1)
        refuse_empty_stage(factor, self.attr("h"), self.attr("w"), rows, cols, py::len(shape) > 2 ? "video" : "image");
    }
  });

  adapter.def("use_scheduler", "(self, scheduler)",
              "Serves `scheduler` from now on: the pipeline's scheduler, which reset() reads at the start of "
              "every call.",
              [](Call& c) { c.self().attr("scheduler") = c["scheduler"]; });

  adapter.def("_validate_sampling_mode", "(self, sampling_mode)",
              "Raises ValueError unless `sampling_mode` is in `valid_sampling_modes`.", [](Call& c) {
    py::object mode = c["sampling_mode"];
    py::object valid = c.self().attr("valid_sampling_modes");
    // Membership uses Python's `in` on whatever container was kept, so equality follows that
    // container's rules.
    if (!valid.contains(mode))
      throw py::value_error("Invalid sampling mode: " + py::cast<std::string>(py::str(mode)) +
                            ". Available modes: " + py::cast<std::string>(py::str(valid)));
  });

  adapter.def("set_params", "(self, **kwargs)",
              "Takes a new `sampling_mode` (validated first; the old one stays when it is refused). Other "
              "keywords are ignored.",
              [](Call& c) {
    py::object self = c.self();
    // Without a `sampling_mode` keyword the current mode is revalidated and kept, which raises
    // only if `valid_sampling_modes` was changed since.
    py::object mode = c.get("sampling_mode", self.attr("sampling_mode"));
    self.attr("_validate_sampling_mode")(mode);
    // Assigned only after validation passes, so a refused mode leaves the old one in place.
    self.attr("sampling_mode") = mode;
  });

  adapter.def("extract_noise_pred", "(self, backbone_output, latent, scale_factor)",
              "The model output the scheduler receives at step 0; the base returns `backbone_output` itself.",
              [](Call& c) { return c["backbone_output"]; });

  adapter.def("generate_noise", "(self, latent, scale_factor)",
              "Standard normal noise of `latent`'s shape, dtype and device, drawn from a new generator on "
              "that device seeded with 0, so equal shapes give equal noise; the pipeline's and the "
              "process's random state stay untouched. `scale_factor` is not used.",
              [](Call& c) {
    // The noise matches the latent's shape, dtype and device. Because every call builds a fresh
    // generator seeded with 0, two calls on (1, 16, 64, 64) latents on the same device return
    // identical tensors.
    at::Tensor latent = tensor_arg(c["latent"], "latent");
    at::Generator gen = seeded_generator(latent.device());
    // The generator is passed explicitly, so torch's global random state is neither read nor
    // advanced.
    return at::randn(latent.sizes(), gen, at::TensorOptions().dtype(latent.scalar_type()).device(latent.device()));
  });

  adapter.def("pad_scheduler_args", "(self, scale_factor, args)",
              "The positional arguments of the scheduler's own step; the base returns `args` itself.",
              [](Call& c) { return c["args"]; });
  adapter.def("unpad_scheduler_args", "(self, scale_factor, args)",
              "The scheduler step's positional arguments as (model output, timestep, sample) at the "
              "current resolution; the base returns `args` itself.",
              [](Call& c) { return c["args"]; });

  // Completes the class once every method and property has been registered.
  adapter.finish();
}
