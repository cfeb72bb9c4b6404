// The switch of an enhancer helper that post-processes a pipeline's output by wrapping its call: the
// helper keeps the pipeline as `model`, captures its call as `original_pipe_call` and stands in for
// it with its own `_wrapped_pipe_call`. Through the bridge's wrapper layers, helpers stacked on one
// pipeline can be switched off and on in any order.
//
// Also what both enhancers share about the output they act on: images only (PIL images, NumPy arrays,
// image tensors). Any other output (latents above all) passes through unchanged, and the helper says
// so once, at INFO.
#pragma once

#include "plixa_bridge/bridge.hpp"

namespace plixa::enhancers {
namespace py = pybind11;

// Defines the helper's `enable` and `disable`, each doing nothing when the wrapper already is as asked.
inline void def_pipe_call_switch(plixa::bridge::ClassBuilder& helper) {
  using plixa::bridge::Call;
  helper.def("enable", "(self)", "Wraps the model's call; does nothing when the wrapper is already on.", [](Call& c) {
    py::object self = c.self();
    plixa::bridge::enable_wrapper(self, "_pipe_wrapper", "original_pipe_call", self.attr("model"), "__call__",
                                  self.attr("_wrapped_pipe_call"));
  });

  helper.def("disable", "(self)", "Takes the wrapper off the model's call; does nothing when it is not on.",
             [](Call& c) {
               py::object self = c.self();
               plixa::bridge::disable_wrapper(self, "_pipe_wrapper", self.attr("model"), "__call__");
             });
}

// The value of the wrapped call's parameter `name` in one call (by keyword or by position), else its
// default in the call's signature; None when it has neither.
inline py::object call_argument(py::handle helper, plixa::bridge::Call& c, const char* name) {
  const py::dict& kwargs = c.var_kwargs();
  if (kwargs.contains(name)) return kwargs[name];
  py::object signature = plixa::bridge::import("inspect", "signature")(helper.attr("original_pipe_call"));
  py::object parameters = signature.attr("parameters");
  if (!parameters.contains(name)) return py::none();
  py::object bound = signature.attr("bind_partial")(*c.var_args());
  py::object arguments = bound.attr("arguments");
  if (arguments.contains(name)) return arguments[py::str(name)];
  py::object fallback = parameters[py::str(name)].attr("default");
  return fallback.is(plixa::bridge::import("inspect", "Parameter").attr("empty")) ? py::none() : fallback;
}

// Whether `value` is one image in a form the enhancers take: a PIL image, a NumPy array (H, W) or
// (H, W, C), a floating-point tensor (C, H, W), with 1, 3 or 4 channels.
inline bool is_image(py::handle value) {
  auto channels = [](int64_t c) { return c == 1 || c == 3 || c == 4; };
  if (py::isinstance(value, plixa::bridge::import("PIL.Image", "Image"))) return true;
  if (py::isinstance(value, plixa::bridge::import("numpy", "ndarray"))) {
    py::tuple shape = value.attr("shape");
    return py::len(shape) == 2 || (py::len(shape) == 3 && channels(shape[2].cast<int64_t>()));
  }
  if (plixa::bridge::is_tensor(value)) {
    at::Tensor t = plixa::bridge::tensor_arg(value, "images");
    return t.is_floating_point() && t.dim() == 3 && channels(t.size(0));
  }
  return false;
}

// Whether `images` (a pipeline output's images) holds images the enhancers take: a non-empty list or
// tuple of images, or a batch (array or tensor) whose every entry along the first axis is one.
inline bool holds_images(py::handle images) {
  bool sequence = py::isinstance<py::list>(images) || py::isinstance<py::tuple>(images);
  bool batch = plixa::bridge::is_tensor(images) || py::isinstance(images, plixa::bridge::import("numpy", "ndarray"));
  if (!sequence && !batch) return false;
  if (py::len(images) == 0) return false;
  for (py::handle image : images)
    if (!is_image(image)) return false;
  return true;
}

// Why an output with `images` from a call `c` is not enhanced (empty: it is): a call that asked for
// latents, or images of a form the enhancers do not take.
inline std::string skip_reason(py::handle helper, plixa::bridge::Call& c, py::handle images) {
  py::object output_type = call_argument(helper, c, "output_type");
  if (py::isinstance<py::str>(output_type) && output_type.cast<std::string>() == "latent")
    return "the call asked for output_type='latent'";
  if (!holds_images(images))
    return "its output holds no images (PIL images, NumPy arrays or image tensors) but " +
           plixa::bridge::type_name(images);
  return "";
}

// Logs, at INFO and once per helper, that `algorithm` left a call's output as it was and why.
inline void note_skipped(py::handle helper, const char* algorithm, const std::string& reason) {
  if (py::bool_(py::getattr(helper, "_skip_noted", py::bool_(false)))) return;
  helper.attr("_skip_noted") = py::bool_(true);
  plixa::bridge::import("plixa.logging", "plixa_logger")
      .attr("info")(std::string(algorithm) + " returned a call's output unchanged: " + reason +
                    ", and it enhances images only. (Said once.)");
}

}  // namespace plixa::enhancers
