#include "plixa_bridge/classes.hpp"
#include "plixa_bridge/fastcall.hpp"

#include <stdexcept>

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
  py::object owner;  // the __class__ cell of the defining class, or empty
};

// Vectorcall entry of every C++ method: binds the arguments like Python would, runs the method and
// turns C++ exceptions into the Python exceptions they stand for.
PyObject* native_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* f = static_cast<NativeFunction*>(PyCapsule_GetPointer(capsule, kCapsule));
  if (!f) return nullptr;
  try {
    Call call(f->sig, args, static_cast<size_t>(nargs), kwnames, f->owner.ptr());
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
                           Method fn, py::handle module_name, py::object owner = py::object()) {
  auto* holder = new NativeFunction{Signature(display, spec), std::move(fn), std::move(owner)};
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
  py::module_ types = py::module_::import("types");
  py::tuple given(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) given[i] = bases[i];
  bases_ = types.attr(PY_NAME("resolve_bases"))(given);
  if (!bases_.is(given)) orig_bases_ = given;
  py::dict keywords;
  if (metaclass) keywords["metaclass"] = metaclass;
  py::tuple prepared = types.attr(PY_NAME("prepare_class"))(name, bases_, keywords);
  metaclass_ = prepared[0];
  ns_ = prepared[1];
  kwds_ = prepared[2];
  set("__module__", module.attr(PY_NAME("__name__")));
  set("__qualname__", py::str(name));
  if (doc) set("__doc__", py::str(doc));
  PyObject* cell = PyCell_New(nullptr);
  if (!cell) throw py::error_already_set();
  owner_ = py::reinterpret_steal<py::object>(cell);
}

void ClassBuilder::set(const char* name, py::handle value) {
  if (cls_) throw std::logic_error("class " + name_ + " is already finished; it takes no more attributes");
  if (PyObject_SetItem(ns_.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object ClassBuilder::make_function(const char* name, std::string_view spec, Method fn, bool method) {
  py::object f = native_function(name, name_ + "." + name, spec, std::move(fn), module_.attr(PY_NAME("__name__")),
                                 owner_);
  return method ? as_method(f) : f;
}

ClassBuilder& ClassBuilder::def(const char* name, std::string_view spec, Method fn) {
  set(name, make_function(name, spec, std::move(fn), true));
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
  set(name, f);
  return *this;
}

ClassBuilder& ClassBuilder::def_classmethod(const char* name, std::string_view spec, Method fn) {
  py::object cm = py::module_::import("builtins").attr(PY_NAME("classmethod"));
  set(name, cm(make_function(name, spec, std::move(fn), false)));
  return *this;
}

ClassBuilder& ClassBuilder::abstract(const char* name, std::string_view spec) {
  Signature sig(name_ + "." + name, spec);
  std::string src = "def " + std::string(name) + sig.text() + ":\n    raise NotImplementedError\n";
  py::object f = define_stub(src, name, py::dict());
  f.attr(PY_NAME("__qualname__")) = name_ + "." + name;
  f.attr(PY_NAME("__module__")) = module_.attr(PY_NAME("__name__"));
  set(name, py::module_::import("abc").attr(PY_NAME("abstractmethod"))(f));
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Getter getter) {
  py::object prop = py::module_::import("builtins").attr(PY_NAME("property"));
  Method fget = [getter](Call& c) { return getter(c.self()); };
  set(name, prop(make_function(name, "(self)", std::move(fget), false)));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  set(name, value);
  return *this;
}

py::object ClassBuilder::cls() const {
  if (!cls_) throw std::logic_error("class " + name_ + " does not exist before ClassBuilder::finish()");
  return cls_;
}

py::object ClassBuilder::finish() {
  if (cls_) throw std::logic_error("class " + name_ + " is finished twice");
  if (orig_bases_) set("__orig_bases__", orig_bases_);
  // type.__new__ fills the cell with the new class (before __init_subclass__ runs) and removes it
  set("__classcell__", owner_);
  py::object cls = metaclass_(name_, bases_, ns_, **py::reinterpret_borrow<py::dict>(kwds_));
  // a metaclass that builds the class without handing the namespace on leaves the cell empty
  if (!PyCell_GET(owner_.ptr()) && PyCell_Set(owner_.ptr(), cls.ptr()) < 0) throw py::error_already_set();
  cls_ = cls;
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
