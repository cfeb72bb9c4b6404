// The torch modules of a pipeline, as the recovery utilities and the adapter utilities both walk
// them: a pipeline is anything with a `components` mapping (as diffusers pipelines have), and its
// modules are the components that are torch modules, in the mapping's order.
#pragma once

#include "plixa_bridge/bridge.hpp"

namespace plixa::recovery {
namespace py = pybind11;

// `module_class` is torch.nn.Module as the caller bound it at its own init.
inline py::list pipeline_modules(py::handle pipeline, py::handle module_class) {
  py::object components = py::getattr(pipeline, "components", py::none());
  if (components.is_none() || !plixa::bridge::is_mapping(components))
    throw py::type_error("Expected a torch module or a pipeline with a `components` mapping, got " +
                         plixa::bridge::type_name(pipeline) + ".");
  py::list modules;
  for (py::handle value : components.attr("values")())
    if (py::isinstance(value, module_class)) modules.append(value);
  return modules;
}

}  // namespace plixa::recovery
