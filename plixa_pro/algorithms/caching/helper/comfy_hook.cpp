// ComfyHook: the cache helper for ComfyUI models. The model itself is the backbone; the step count
// comes from the sampling sigmas ComfyUI passes in `transformer_options`.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

py::object transformer_options(const Call& c) {
  if (!c.var_kwargs().contains("transformer_options")) return py::none();
  return c.var_kwargs()["transformer_options"];
}

// First element of a sigma (tensor, sequence or number) as a double.
double first_sigma(py::handle sigmas) {
  if (is_tensor(sigmas)) {
    at::Tensor t = tensor_arg(sigmas, "sigmas");
    return t.numel() == 0 ? std::nan("") : t.reshape({-1})[0].item<double>();
  }
  if (py::isinstance<py::float_>(sigmas) || py::isinstance<py::int_>(sigmas)) return real_number(sigmas, "sigmas");
  return real_number(sigmas[py::int_(0)], "sigmas");
}

// options[key] when `options` is a mapping that holds the key (any failure to look counts as not).
std::optional<py::object> option(py::handle options, const char* key) {
  if (options.is_none() || !py::hasattr(options, "keys")) return std::nullopt;
  try {
    return find_item(options, py::str(key));
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

}  // namespace

PLIXA_MODULE(comfy_hook, m) {
  m.doc() = "ComfyHook: the cache helper for ComfyUI models.";
  py::object CacheHelper = import("plixa_pro.algorithms.caching.helper.cache_helper", "CacheHelper");
  ClassBuilder hook(m, "ComfyHook", {CacheHelper}, py::object(),
                    "Cache helper for ComfyUI models: the step count comes from the sampling sigmas.");

  hook.def("__init__", "(self, schedule, cache, model)",
           "A hook on the forward of the ComfyUI `model`, which is its own backbone.", [CacheHelper](Call& c) {
    py::object self = c.self();
    CacheHelper.attr(PY_NAME("__init__"))(self, c["schedule"], c["cache"], c["model"], "forward");
    self.attr(PY_NAME("model")) = c["model"];
    self.attr(PY_NAME("_sample_sigmas")) = py::none();
    return py::none();
  });

  hook.def("_get_num_steps", "(self, *args, **kwargs)",
           "One less than the length of `transformer_options['sample_sigmas']`. Raises ValueError when the "
           "call has no `transformer_options` keyword.", [](Call& c) {
    py::object options = transformer_options(c);
    if (options.is_none()) throw py::value_error("Expected 'transformer_options' in kwargs");
    return py::object(py::int_(static_cast<int64_t>(py::len(options[py::str("sample_sigmas")])) - 1));
  });

  // A generation interrupted before its last step leaves the counter mid-run; the next generation
  // must not continue there with another image's cached outputs. A new generation is recognised
  // from its sigmas: ComfyUI hands every sampling run its own `sample_sigmas`, and each step's
  // current sigma; seeing the first sigma again after step 0 means sampling started over.
  hook.def("_wrapped_backbone_call", "(self, *args, **kwargs)",
           "The base's backbone call, after resetting when the sigmas show that a new sampling run began "
           "(new `sample_sigmas`, or its first sigma again after step 0).", [CacheHelper](Call& c) {
    py::object self = c.self();
    py::object options = transformer_options(c);
    if (std::optional<py::object> sigmas_of_run = option(options, "sample_sigmas")) {
      py::object sample_sigmas = *sigmas_of_run;
      py::object previous = self.attr(PY_NAME("_sample_sigmas"));
      bool restarted = !previous.is_none() && !previous.is(sample_sigmas);
      std::optional<py::object> step_sigmas = option(options, "sigmas");
      if (!restarted && exact_int(self.attr(PY_NAME("step")), "step") > 0 && step_sigmas) {
        double current = first_sigma(*step_sigmas);
        double start = first_sigma(sample_sigmas);
        restarted = std::abs(current - start) <= 1e-6 * std::max(1.0, std::abs(start));
      }
      self.attr(PY_NAME("_sample_sigmas")) = sample_sigmas;
      if (restarted) {
        int64_t num_steps = static_cast<int64_t>(py::len(sample_sigmas)) - 1;
        self.attr(PY_NAME("_reset"))(py::int_(num_steps));
      }
    }
    return call_passing(CacheHelper.attr(PY_NAME("_wrapped_backbone_call")), {self}, c);
  });

  hook.finish();
}
