#include "plixa_bridge/classes.hpp"

namespace plixa::bridge {

namespace {

// Runs a tiny generated Python stub (abstract placeholders and introspectable shims only) and
// returns the function it defines.
py::object define_stub(const std::string& source, const std::string& name, py::dict globals) {
  globals["__builtins__"] = py::module_::import("builtins");
  py::exec(source, globals);
  return globals[name.c_str()];
}

// The call that forwards every parameter of `sig` unchanged.
std::string forward_args(const Signature& sig) {
  std::string out;
  for (const Param& p : sig.params()) {
    if (!out.empty()) out += ", ";
    switch (p.kind) {
      case Param::POSITIONAL: out += p.name; break;
      case Param::KEYWORD_ONLY: out += p.name + "=" + p.name; break;
      case Param::VAR_POSITIONAL: out += "*" + p.name; break;
      case Param::VAR_KEYWORD: out += "**" + p.name; break;
    }
  }
  return out;
}

}  // namespace

py::object abc_meta() { return py::module_::import("abc").attr("ABCMeta"); }

ClassBuilder::ClassBuilder(py::module_& module, const char* name, std::vector<py::object> bases,
                           py::object metaclass, const char* doc)
    : module_(module), name_(name) {
  py::tuple base_tuple(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) base_tuple[i] = bases[i];
  if (!metaclass) {
    metaclass = bases.empty() ? py::object(py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type))
                              : py::object(py::type::of(bases[0]));
  }
  py::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  cls_ = metaclass(name, base_tuple, ns);
}

py::object ClassBuilder::make_function(const char* name, std::string_view spec, Method fn, bool method) {
  auto sig = std::make_shared<Signature>(name_ + "." + name, spec);
  // pybind11 treats a function named __init__ as the constructor of a pybind11 class
  std::string fname = std::string(name) == "__init__" ? "_init" : name;
  auto body = [sig, fn](py::args args, py::kwargs kwargs) -> py::object {
    Call call(*sig, args, kwargs);
    return fn(call);
  };
  if (method) return py::cpp_function(body, py::name(fname.c_str()), py::is_method(cls_));
  return py::cpp_function(body, py::name(fname.c_str()));
}

ClassBuilder& ClassBuilder::def(const char* name, std::string_view spec, Method fn) {
  py::setattr(cls_, name, make_function(name, spec, std::move(fn), true));
  return *this;
}

ClassBuilder& ClassBuilder::def_introspectable(const char* name, std::string_view spec, Method fn) {
  Signature sig(name_ + "." + name, spec);
  py::dict globals;
  globals["_impl"] = make_function(name, spec, std::move(fn), false);
  std::string src = "def " + std::string(name) + sig.text() + ":\n    return _impl(" + forward_args(sig) + ")\n";
  py::object f = define_stub(src, name, globals);
  f.attr("__qualname__") = name_ + "." + name;
  f.attr("__module__") = module_.attr("__name__");
  py::setattr(cls_, name, f);
  return *this;
}

ClassBuilder& ClassBuilder::def_static(const char* name, std::string_view spec, Method fn) {
  py::setattr(cls_, name, py::staticmethod(make_function(name, spec, std::move(fn), false)));
  return *this;
}

ClassBuilder& ClassBuilder::def_classmethod(const char* name, std::string_view spec, Method fn) {
  py::object cm = py::module_::import("builtins").attr("classmethod");
  py::setattr(cls_, name, cm(make_function(name, spec, std::move(fn), false)));
  return *this;
}

ClassBuilder& ClassBuilder::abstract(const char* name, std::string_view spec) {
  Signature sig(name_ + "." + name, spec);
  std::string src = "def " + std::string(name) + sig.text() + ":\n    raise NotImplementedError\n";
  py::object f = define_stub(src, name, py::dict());
  f.attr("__qualname__") = name_ + "." + name;
  f.attr("__module__") = module_.attr("__name__");
  py::setattr(cls_, name, py::module_::import("abc").attr("abstractmethod")(f));
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Getter getter) {
  py::object prop = py::module_::import("builtins").attr("property");
  py::cpp_function fget([getter](py::object self) { return getter(self); }, py::name(name));
  py::setattr(cls_, name, prop(fget));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  py::setattr(cls_, name, value);
  return *this;
}

py::object ClassBuilder::finish() {
  if (py::isinstance(cls_, abc_meta()))
    py::module_::import("abc").attr("update_abstractmethods")(cls_);
  module_.attr(name_.c_str()) = cls_;
  return cls_;
}

void def_function(py::module_& module, const char* name, std::string_view spec, Method fn) {
  auto sig = std::make_shared<Signature>(name, spec);
  module.attr(name) = py::cpp_function(
      [sig, fn](py::args args, py::kwargs kwargs) -> py::object {
        Call call(*sig, args, kwargs);
        return fn(call);
      },
      py::name(name), py::scope(module));
}

}  // namespace plixa::bridge
