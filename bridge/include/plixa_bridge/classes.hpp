// Real Python classes whose methods are C++: created with the metaclass of their bases (or
// abc.ABCMeta for an abstract root), so they are subclassable from Python, have a __dict__ per
// instance, honour abstract methods and keep attributes in declared order.
#pragma once

#include "plixa_bridge/args.hpp"

namespace plixa::bridge {
namespace py = pybind11;

using Method = std::function<py::object(Call&)>;
using Getter = std::function<py::object(py::handle self)>;

py::object abc_meta();

class ClassBuilder {
 public:
  // The class is created at once (methods need it as their scope) and bound on `module` under
  // `name` by finish(). An empty `metaclass` picks the metaclass of the first base (type if none).
  ClassBuilder(py::module_& module, const char* name, std::vector<py::object> bases = {},
               py::object metaclass = py::object(), const char* doc = nullptr);

  // A method; `spec` is its parameter list including self, e.g. "(self, noise_pred, **kwargs)".
  // "__init__" is supported.
  ClassBuilder& def(const char* name, std::string_view spec, Method fn);
  // A method that libraries can introspect: a thin Python function with the real signature and
  // a __wrapped__ pointing at the C++ implementation.
  ClassBuilder& def_introspectable(const char* name, std::string_view spec, Method fn);
  ClassBuilder& def_classmethod(const char* name, std::string_view spec, Method fn);
  // An abstract placeholder; a subclass that leaves it undefined cannot be instantiated.
  ClassBuilder& abstract(const char* name, std::string_view spec);
  ClassBuilder& property(const char* name, Getter getter);
  ClassBuilder& attr(const char* name, py::object value);

  py::object cls() const { return cls_; }
  // Recomputes the abstract methods and binds the class on the module. Returns the class.
  py::object finish();

 private:
  py::object make_function(const char* name, std::string_view spec, Method fn, bool method);
  py::module_ module_;
  py::object cls_;
  std::string name_;
};

// A method object not bound to any class yet, so that several classes can hold the very same
// implementation (and hot paths can recognise it). `display` names it in argument errors.
py::object make_method(const std::string& display, std::string_view spec, Method fn, py::handle module_name);

// A free function of a module with a Python-style signature.
void def_function(py::module_& module, const char* name, std::string_view spec, Method fn);

}  // namespace plixa::bridge
