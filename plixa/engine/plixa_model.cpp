// PlixaModel: what whittle returns. It wraps the optimized model, forwards calls and attribute reads
// and writes to it, and destroy() takes the helpers of the cachers off the model again.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Helpers that cachers attach to a model; destroy() disables and removes each one it finds.
const char* const kHelpers[] = {"flux_cache_helper", "cache_helper"};

// The wrapped model straight from the instance dict: __getattr__ must not recurse through itself,
// and an instance that is being copied or unpickled has no model yet.
py::object wrapped(py::handle self) {
  PyObject* own = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!own) throw py::error_already_set();
  py::dict dict = py::reinterpret_steal<py::dict>(own);
  return dict.contains("model") ? py::object(dict["model"]) : py::object(py::none());
}

void set_own(py::handle self, const char* name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object live_model(py::handle self) {
  py::object model = wrapped(self);
  if (model.is_none()) throw py::attribute_error("This PlixaModel was destroyed; it no longer holds a model.");
  return model;
}

}  // namespace

PLIXA_MODULE(plixa_model, m) {
  ClassBuilder model(m, "PlixaModel", {}, py::object(),
                     "The whittled model: calls and attribute access go to the wrapped model.");

  model.def("__init__", "(self, model)", [](Call& c) {
    set_own(c.self(), "model", c["model"]);
    return py::none();
  });

  model.def("__call__", "(self, *args, **kwargs)", [](Call& c) {
    py::object target = wrapped(c.self());
    if (target.is_none()) throw py::value_error("This PlixaModel was destroyed; it can no longer be called.");
    return call_passing(target, {}, c);
  });

  // Only reached for names the wrapper does not hold itself.
  model.def("__getattr__", "(self, name)", [](Call& c) {
    std::string name = exact_str(c["name"], "name");
    return py::getattr(live_model(c.self()), name.c_str());
  });

  model.def("__setattr__", "(self, name, value)", [](Call& c) {
    std::string name = exact_str(c["name"], "name");
    if (name == "model") {
      set_own(c.self(), "model", c["value"]);
    } else {
      py::setattr(live_model(c.self()), name.c_str(), c["value"]);
    }
    return py::none();
  });

  model.def("__delattr__", "(self, name)", [](Call& c) {
    std::string name = exact_str(c["name"], "name");
    if (PyObject_DelAttrString(live_model(c.self()).ptr(), name.c_str()) < 0) throw py::error_already_set();
    return py::none();
  });

  // Restores the model as it was before caching (each helper puts back what it wrapped), removes the
  // helpers from it and lets go of it. A second call does nothing.
  model.def("destroy", "(self)", [](Call& c) {
    py::object target = wrapped(c.self());
    if (target.is_none()) return py::none();
    for (const char* name : kHelpers) {
      py::object helper = py::getattr(target, name, py::none());
      if (helper.is_none()) continue;
      helper.attr("disable")();
      if (PyObject_DelAttrString(target.ptr(), name) < 0) throw py::error_already_set();
    }
    set_own(c.self(), "model", py::none());
    return py::none();
  });

  model.def("__repr__", "(self)", [](Call& c) {
    py::object target = wrapped(c.self());
    std::string inner = target.is_none() ? "destroyed" : type_name(target);
    return py::object(py::str("PlixaModel(" + inner + ")"));
  });

  model.finish();
}
