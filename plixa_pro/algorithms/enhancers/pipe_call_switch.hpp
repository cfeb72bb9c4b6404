// The switch of an enhancer helper that post-processes a pipeline's output by wrapping its call: the
// helper keeps the pipeline as `model`, captures its call as `original_pipe_call` and stands in for
// it with its own `_wrapped_pipe_call`. Through the bridge's wrapper layers, helpers stacked on one
// pipeline can be switched off and on in any order.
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

}  // namespace plixa::enhancers
