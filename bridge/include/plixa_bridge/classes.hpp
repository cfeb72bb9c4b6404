// Real Python classes whose methods are C++. A ClassBuilder collects the class body (methods,
// attributes, annotations, docstring) in a namespace and creates the class at finish() exactly as
// a `class` statement does: metaclass(name, bases, namespace) with the metaclass of the bases (or
// abc.ABCMeta for an abstract root). So a base's __init_subclass__ and its metaclass see the whole
// body, the class is subclassable from Python, has a __dict__ per instance, honours abstract
// methods and keeps attributes in declared order.
#pragma once

#include "plixa_bridge/args.hpp"

namespace plixa::bridge {
namespace py = pybind11;

using Method = std::function<py::object(Call&)>;
using Getter = std::function<py::object(py::handle self)>;

py::object abc_meta();

class ClassBuilder {
 public:
  // The class is created and bound on `module` under `name` by finish(). An empty `metaclass`
  // picks the most derived metaclass of the bases (type if none), as a class statement does.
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
  // A class attribute (also "__annotations__", "__slots__", ...), as an assignment in the body.
  ClassBuilder& attr(const char* name, py::object value);

  // The class; valid after finish(). A method that needs its own class reads Call::owner().
  py::object cls() const;
  // Creates the class from the collected namespace and binds it on the module. Returns the class.
  py::object finish();

 private:
  py::object make_function(const char* name, std::string_view spec, Method fn, bool method);
  void set(const char* name, py::handle value);
  py::module_ module_;
  std::string name_;
  py::object bases_;       // after __mro_entries__
  py::object orig_bases_;  // as given, when __mro_entries__ replaced some
  py::object metaclass_;
  py::object kwds_;        // class keywords left for the metaclass
  py::object ns_;          // the class body, from metaclass.__prepare__
  py::object owner_;       // the __class__ cell: filled with the class when it is created
  py::object cls_;
};

// A method object not bound to any class yet, so that several classes can hold the very same
// implementation (and hot paths can recognise it). `display` names it in argument errors.
py::object make_method(const std::string& display, std::string_view spec, Method fn, py::handle module_name);

// A free function of a module with a Python-style signature.
void def_function(py::module_& module, const char* name, std::string_view spec, Method fn);

}  // namespace plixa::bridge
