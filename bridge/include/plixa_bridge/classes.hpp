// Real Python classes and functions whose bodies are C++.
//
// A ClassBuilder collects the class body (methods, attributes, annotations, docstring) in a
// namespace and creates the class at finish() exactly as a `class` statement does:
// metaclass(name, bases, namespace) with the most derived metaclass of the bases (or the one given,
// e.g. abc_meta() for an abstract root). So a base's __init_subclass__ and its metaclass see the
// whole body, the class is subclassable from Python, has a __dict__ per instance, honours abstract
// methods and keeps attributes in declared order.
//
// Methods and free functions are native functions: one C type shared by every module of the
// package, entered through vectorcall, binding like Python functions (obj.method is a bound
// method), introspecting like them (inspect.signature from the declared parameter list, __doc__,
// __name__, __qualname__, __module__, help() shows "put(self, noise_pred, **kwargs)"), and
// pickled and copied by reference.
//
// A method that overrides a Python function of a base (a third-party class such as
// LightningModule, whose library compares `__code__`, reads the constructor's frame or inspects
// the source-level function) is itself a Python function: a two-line stub with the declared
// signature, its own `__code__` and a `__class__` cell holding the class, whose body hands every
// parameter to the C++ body. Declared parameters of such a method therefore always count as
// passed (Call::passed is true; their defaults are the stub's).
#pragma once

#include "plixa_bridge/args.hpp"

#include <type_traits>

namespace plixa::bridge {
namespace py = pybind11;

using Method = std::function<py::object(Call&)>;
using Getter = std::function<py::object(py::handle self)>;

py::object abc_meta();

namespace detail {

// A C++ result as the Python value a method returns: void is None, pybind11 objects pass through,
// anything else goes through pybind11's casters (bool, integers, double, std::string, at::Tensor,
// std::vector, std::optional, ...).
template <class F, class... Args>
py::object invoke_to_python(F& fn, Args&&... args) {
  using R = std::invoke_result_t<F&, Args...>;
  if constexpr (std::is_void_v<R>) {
    fn(std::forward<Args>(args)...);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
    if constexpr (std::is_base_of_v<py::object, std::decay_t<R>>) {
      return py::object(fn(std::forward<Args>(args)...));
    } else {
      return py::reinterpret_borrow<py::object>(fn(std::forward<Args>(args)...));  // a borrowed handle
    }
  } else {
    return py::cast(fn(std::forward<Args>(args)...));
  }
}

template <class F>
Method method(F&& fn) {
  if constexpr (std::is_same_v<std::decay_t<F>, Method>) return std::forward<F>(fn);
  else return [fn = std::forward<F>(fn)](Call& c) mutable -> py::object { return invoke_to_python(fn, c); };
}

template <class G>
Getter getter(G&& fn) {
  if constexpr (std::is_same_v<std::decay_t<G>, Getter>) return std::forward<G>(fn);
  else return [fn = std::forward<G>(fn)](py::handle self) mutable -> py::object { return invoke_to_python(fn, self); };
}

// The native function behind every method and free function. `display` names it in argument
// errors ("TaylorStore.put"); `owner` is the __class__ cell of the defining class, or empty.
py::object native_function(const char* name, const std::string& qualname, std::string_view spec, const char* doc,
                           Method fn, py::handle module_name, py::handle owner = py::handle());

// Makes the native function type of this module known (the first module creates it, the others
// share it); called by prepare_module.
void register_functions();

}  // namespace detail

class ClassBuilder {
 public:
  // The class is created and bound on `module` under `name` by finish(). An empty `metaclass`
  // picks the most derived metaclass of the bases (type if none), as a class statement does.
  ClassBuilder(py::module_& module, const char* name, std::vector<py::object> bases = {},
               py::object metaclass = py::object(), const char* doc = nullptr);

  // A method. `spec` is its parameter list as Python writes it, self included:
  //   "(self, noise_pred, *, step=None, **kwargs)"
  // `fn` takes Call& and returns void (None), a py::object or any pybind11-castable value. "__init__"
  // and the other special methods are methods like any other.
  template <class F>
  ClassBuilder& def(const char* name, std::string_view spec, const char* doc, F&& fn) {
    return add_method(name, spec, doc, detail::method(std::forward<F>(fn)), false);
  }
  template <class F>
  ClassBuilder& def(const char* name, std::string_view spec, F&& fn) {
    return add_method(name, spec, nullptr, detail::method(std::forward<F>(fn)), false);
  }
  // A classmethod; Call::self() is the class it is called on.
  template <class F>
  ClassBuilder& def_classmethod(const char* name, std::string_view spec, const char* doc, F&& fn) {
    return add_method(name, spec, doc, detail::method(std::forward<F>(fn)), true);
  }
  template <class F>
  ClassBuilder& def_classmethod(const char* name, std::string_view spec, F&& fn) {
    return add_method(name, spec, nullptr, detail::method(std::forward<F>(fn)), true);
  }
  // An abstract method; a subclass that leaves it undefined cannot be instantiated.
  ClassBuilder& abstract(const char* name, std::string_view spec, const char* doc = nullptr);
  // A read-only property; `getter` takes the instance (py::handle) and returns like a method.
  template <class G>
  ClassBuilder& property(const char* name, const char* doc, G&& getter) {
    return add_property(name, doc, detail::getter(std::forward<G>(getter)));
  }
  template <class G>
  ClassBuilder& property(const char* name, G&& getter) {
    return add_property(name, nullptr, detail::getter(std::forward<G>(getter)));
  }
  // A class attribute (also "__annotations__", "__slots__", ...), as an assignment in the body.
  ClassBuilder& attr(const char* name, py::object value);

  // The class; valid after finish(). A method that needs its own class reads Call::owner().
  py::object cls() const;
  // Creates the class from the collected namespace and binds it on the module. Returns the class.
  py::object finish();

 private:
  ClassBuilder& add_method(const char* name, std::string_view spec, const char* doc, Method fn, bool classmethod);
  ClassBuilder& add_property(const char* name, const char* doc, Getter getter);
  bool overrides_python_function(const char* name) const;
  py::object python_stub(const char* name, std::string_view spec, const char* doc, py::object impl) const;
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

// A method not tied to any class, so that several classes can hold the very same implementation
// (and hot paths can recognise it). `qualname` names it ("CacheHelper._pack_noise_pred").
template <class F>
py::object make_method(const std::string& qualname, std::string_view spec, F&& fn, py::handle module_name) {
  std::string name = qualname.substr(qualname.rfind('.') + 1);
  return detail::native_function(name.c_str(), qualname, spec, nullptr, detail::method(std::forward<F>(fn)),
                                 module_name);
}

// A free function of a module: module.<name>, with a Python-style signature (`spec`, e.g.
// "(model, *, device=None)") and a docstring; `fn` takes Call& and returns like a method.
template <class F>
void def_function(py::module_& module, const char* name, std::string_view spec, const char* doc, F&& fn) {
  module.attr(name) = detail::native_function(name, name, spec, doc, detail::method(std::forward<F>(fn)),
                                              module.attr("__name__"));
}
template <class F>
void def_function(py::module_& module, const char* name, std::string_view spec, F&& fn) {
  def_function(module, name, spec, nullptr, std::forward<F>(fn));
}

}  // namespace plixa::bridge
