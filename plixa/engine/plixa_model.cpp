// PlixaModel: what whittle returns. It wraps the optimized model, forwards calls and attribute reads
// and writes to it, and destroy() takes the helpers that the algorithms installed off the model
// again, newest first (the model's helper stack, plixa_bridge/helper_stack.hpp).
//
// The module also gives Python code the helper stack: an algorithm written in Python installs its
// helper with push_helper, as the algorithm frame does for the C++ ones.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The instance's own attributes, read without __getattr__ (which would recurse through itself).
py::dict own_dict(py::handle self) { return self.attr("__dict__"); }

// The wrapped model; an instance that is being copied or unpickled has no model yet.
py::object wrapped(py::handle self) {
  py::dict own = own_dict(self);
  return own.contains("model") ? py::object(own["model"]) : py::object(py::none());
}

// Sets an attribute of the wrapper itself, past its forwarding __setattr__.
void set_own(py::handle self, const char* name, py::handle value) {
  py::module_::import("builtins").attr("object").attr("__setattr__")(self, name, value);
}

py::object live_model(py::handle self) {
  py::object model = wrapped(self);
  if (model.is_none()) throw py::attribute_error("This PlixaModel was destroyed; it no longer holds a model.");
  return model;
}

}  // namespace

PLIXA_MODULE(plixa_model, m) {
  m.doc() = "The whittled model wrapper and the stack of helpers that algorithms install on a model.";

  ClassBuilder model(m, "PlixaModel", {}, py::object(),
                     "The whittled model: calls and attribute access go to the wrapped model; destroy() "
                     "takes the algorithms' helpers off it again.");

  model.def("__init__", "(self, model, whittle_config=None)",
            "Wraps `model`; `whittle_config` is the configuration it was (or is to be taken as) whittled with, "
            "kept as the wrapper's `whittle_config`.",
            [](Call& c) {
              set_own(c.self(), "model", c["model"]);
              set_own(c.self(), "whittle_config", c["whittle_config"]);
            });

  model.def("__call__", "(self, *args, **kwargs)", "Calls the wrapped model.", [](Call& c) {
    py::object target = wrapped(c.self());
    if (target.is_none()) throw py::value_error("This PlixaModel was destroyed; it can no longer be called.");
    return call_passing(target, {}, c);
  });

  // Only reached for names the wrapper does not hold itself.
  model.def("__getattr__", "(self, name)", "Reads the attribute of the wrapped model.", [](Call& c) {
    std::string name = exact_str(c["name"], "name");
    return py::getattr(live_model(c.self()), name.c_str());
  });

  model.def("__setattr__", "(self, name, value)", "Sets the attribute on the wrapped model (`model` on the wrapper).",
            [](Call& c) {
              std::string name = exact_str(c["name"], "name");
              if (name == "model" || name == "whittle_config") {
                set_own(c.self(), name.c_str(), c["value"]);
              } else {
                py::setattr(live_model(c.self()), name.c_str(), c["value"]);
              }
            });

  model.def("__delattr__", "(self, name)", "Deletes the attribute of the wrapped model.", [](Call& c) {
    std::string name = exact_str(c["name"], "name");
    py::delattr(live_model(c.self()), name.c_str());
  });

  model.def("destroy", "(self)",
            "Restores the model as it was before the algorithms' helpers were installed: undoes its helper "
            "stack newest first (each helper is disabled and removed from the model), then lets go of the "
            "model. A second call does nothing.",
            [](Call& c) {
              py::object target = wrapped(c.self());
              if (target.is_none()) return;
              undo_helpers(target);
              set_own(c.self(), "model", py::none());
            });

  model.def("__repr__", "(self)", [](Call& c) {
    py::object target = wrapped(c.self());
    std::string inner = target.is_none() ? "destroyed" : type_name(target);
    return "PlixaModel(" + inner + ")";
  });

  model.finish();

  def_function(m, "push_helper", "(model, attribute, helper)",
               "Installs `helper` as model.<attribute> and puts it on top of the model's helper stack; a helper "
               "it replaces on that attribute comes off the stack. The caller enables the helper.",
               [](Call& c) {
                 std::string attribute = exact_str(c["attribute"], "attribute");
                 push_helper(c["model"], attribute.c_str(), c["helper"]);
               });

  def_function(m, "installed_helpers", "(model)",
               "The (attribute, helper) pairs of the model's helper stack, oldest first.",
               [](Call& c) { return installed_helpers(c["model"]); });

  def_function(m, "undo_helpers", "(model)",
               "Undoes the model's helper stack newest first: disables each helper and removes it from the "
               "model where the attribute still holds it.",
               [](Call& c) { undo_helpers(c["model"]); });
}
