#include "plixa_bridge/classes.hpp"
#include "plixa_bridge/fastcall.hpp"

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

constexpr const char* kCapsule = "plixa_bridge.native_function";

struct NativeFunction {
  Signature sig;
  Method fn;
};

// Vectorcall entry of every C++ method: binds the arguments like Python would, runs the method and
// turns C++ exceptions into the Python exceptions they stand for.
PyObject* native_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* f = static_cast<NativeFunction*>(PyCapsule_GetPointer(capsule, kCapsule));
  if (!f) return nullptr;
  try {
    Call call(f->sig, args, static_cast<size_t>(nargs), kwnames);
    py::object out = f->fn(call);
    if (!out) return py::none().release().ptr();
    return out.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// A builtin function object calling `fn`; `display` names it in argument errors.
py::object native_function(const std::string& name, const std::string& display, std::string_view spec,
                           Method fn, py::handle module_name) {
  auto* holder = new NativeFunction{Signature(display, spec), std::move(fn)};
  py::capsule capsule(holder, kCapsule, [](PyObject* cap) {
    delete static_cast<NativeFunction*>(PyCapsule_GetPointer(cap, kCapsule));
  });
  // the method table entry must outlive the function object; functions live as long as their
  // classes and modules, so these few entries are kept for the process
  auto* def = new PyMethodDef{strdup(name.c_str()),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(native_call)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
  PyObject* f = PyCFunction_NewEx(def, capsule.ptr(), module_name.ptr());
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

py::object as_method(py::object function) {
  PyObject* m = PyInstanceMethod_New(function.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

}  // namespace

py::object abc_meta() { return py::module_::import("abc").attr(PY_NAME("ABCMeta")); }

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
  ns["__module__"] = module.attr(PY_NAME("__name__"));
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  cls_ = metaclass(name, base_tuple, ns);
}

py::object ClassBuilder::make_function(const char* name, std::string_view spec, Method fn, bool method) {
  py::object f = native_function(name, name_ + "." + name, spec, std::move(fn), module_.attr(PY_NAME("__name__")));
  return method ? as_method(f) : f;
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
  f.attr(PY_NAME("__qualname__")) = name_ + "." + name;
  f.attr(PY_NAME("__module__")) = module_.attr(PY_NAME("__name__"));
  py::setattr(cls_, name, f);
  return *this;
}

ClassBuilder& ClassBuilder::def_classmethod(const char* name, std::string_view spec, Method fn) {
  py::object cm = py::module_::import("builtins").attr(PY_NAME("classmethod"));
  py::setattr(cls_, name, cm(make_function(name, spec, std::move(fn), false)));
  return *this;
}

ClassBuilder& ClassBuilder::abstract(const char* name, std::string_view spec) {
  Signature sig(name_ + "." + name, spec);
  std::string src = "def " + std::string(name) + sig.text() + ":\n    raise NotImplementedError\n";
  py::object f = define_stub(src, name, py::dict());
  f.attr(PY_NAME("__qualname__")) = name_ + "." + name;
  f.attr(PY_NAME("__module__")) = module_.attr(PY_NAME("__name__"));
  py::setattr(cls_, name, py::module_::import("abc").attr(PY_NAME("abstractmethod"))(f));
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Getter getter) {
  py::object prop = py::module_::import("builtins").attr(PY_NAME("property"));
  Method fget = [getter](Call& c) { return getter(c.self()); };
  py::setattr(cls_, name, prop(make_function(name, "(self)", std::move(fget), false)));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  py::setattr(cls_, name, value);
  return *this;
}

py::object ClassBuilder::finish() {
  if (py::isinstance(cls_, abc_meta()))
    py::module_::import("abc").attr(PY_NAME("update_abstractmethods"))(cls_);
  module_.attr(name_.c_str()) = cls_;
  return cls_;
}

py::object make_method(const std::string& display, std::string_view spec, Method fn, py::handle module_name) {
  std::string name = display.substr(display.rfind('.') + 1);
  return as_method(native_function(name, display, spec, std::move(fn), module_name));
}

void def_function(py::module_& module, const char* name, std::string_view spec, Method fn) {
  module.attr(name) = native_function(name, name, spec, std::move(fn), module.attr(PY_NAME("__name__")));
}

}  // namespace plixa::bridge
