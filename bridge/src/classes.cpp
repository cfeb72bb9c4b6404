#include "plixa_bridge/classes.hpp"
#include "plixa_bridge/fastcall.hpp"

#include <structmember.h>

#include <stdexcept>

namespace plixa::bridge {

// ---- the native function type -------------------------------------------------------------------
// Written against the C API: every call of a C++ method, on the hot path of a hooked backbone too,
// enters here.

namespace {

struct NativeBody {
  Signature sig;
  Method fn;
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;       // this module's entry point (each module links its own bridge)
  NativeBody* body;
  void (*release)(NativeBody*);    // frees `body` with the code that allocated it
  PyObject* owner;                 // __class__ cell of the defining class, or null
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  PyObject* weakrefs;
};

// Set at module init (register_functions): the one type every module of the package shares, so
// that any module's hot path recognises any module's methods.
PyTypeObject* function_type = nullptr;

// Binds the arguments like Python would, runs the body and turns C++ exceptions into the Python
// exceptions they stand for (pybind11's translators: ValueError for std::invalid_argument, ...).
PyObject* native_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    Call call(f->body->sig, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, f->owner);
    py::object out = f->body->fn(call);
    if (!out) return py::none().release().ptr();
    return out.release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

void release_body(NativeBody* body) { delete body; }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->owner);
  Py_VISIT(f->dict);
  Py_VISIT(f->doc);
  Py_VISIT(f->module);
  return 0;
}

int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->module);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  if (f->body) f->release(f->body);
  type->tp_free(self);
  Py_DECREF(type);
}

// Binds like a Python function: through an instance a bound method, through the class itself.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<native function %U>", reinterpret_cast<FunctionObject*>(self)->qualname);
}

// Pickled and copied by reference, as functions are: found again as <module>.<qualname>.
PyObject* function_reduce(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_INCREF(f->qualname);
  return f->qualname;
}

PyObject* get_text_signature(PyObject* self, void*) {
  const std::string& text = reinterpret_cast<FunctionObject*>(self)->body->sig.text();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_str(PyObject* self, void* which) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* value = which ? f->qualname : f->name;
  Py_INCREF(value);
  return value;
}

int set_str(PyObject* self, PyObject* value, void* which) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", which ? "__qualname__" : "__name__");
    return -1;
  }
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_INCREF(value);
  Py_SETREF(which ? f->qualname : f->name, value);
  return 0;
}

PyMethodDef function_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(function_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_str, set_str, nullptr, nullptr},
    {"__qualname__", get_str, set_str, nullptr, reinterpret_cast<void*>(1)},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "plixa_bridge.native_function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// The key under which the first module leaves the type for the others; a change of the
// FunctionObject layout changes the key.
constexpr const char* kTypeKey = "plixa_bridge.native_function.v1";

// Runs a tiny generated Python source and returns the function it defines.
py::object define_stub(const std::string& source, const std::string& name, const std::string& filename,
                       py::dict globals) {
  py::module_ builtins = py::module_::import("builtins");
  globals["__builtins__"] = builtins;
  builtins.attr("exec")(builtins.attr("compile")(source, filename, "exec"), globals);
  return globals[name.c_str()];
}

// The call that hands every parameter of `sig` on unchanged.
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

std::string identifier(std::string text) {
  for (char& ch : text)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return text;
}

}  // namespace

namespace detail {

void register_functions() {
  if (function_type) return;
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!state) throw std::runtime_error("no interpreter state dictionary");
  PyObject* shared = PyDict_GetItemString(state, kTypeKey);
  if (shared) {
    Py_INCREF(shared);
    function_type = reinterpret_cast<PyTypeObject*>(shared);
    return;
  }
  PyObject* type = PyType_FromSpec(&function_spec);
  if (!type) throw py::error_already_set();
  if (PyDict_SetItemString(state, kTypeKey, type) < 0) {
    Py_DECREF(type);
    throw py::error_already_set();
  }
  function_type = reinterpret_cast<PyTypeObject*>(type);
}

py::object native_function(const char* name, const std::string& qualname, std::string_view spec, const char* doc,
                           Method fn, py::handle module_name, py::handle owner) {
  auto body = std::make_unique<NativeBody>(NativeBody{Signature(qualname, spec), std::move(fn)});
  py::str py_name(name), py_qualname(qualname);
  PyObject* raw = function_type->tp_alloc(function_type, 0);
  if (!raw) throw py::error_already_set();
  auto* f = reinterpret_cast<FunctionObject*>(raw);
  f->vectorcall = native_call;
  f->body = body.release();
  f->release = release_body;
  f->owner = owner.inc_ref().ptr();
  f->name = py_name.release().ptr();
  f->qualname = py_qualname.release().ptr();
  f->module = module_name.inc_ref().ptr();
  f->doc = doc ? py::str(doc).release().ptr() : py::none().release().ptr();
  return py::reinterpret_steal<py::object>(raw);
}

bool is_native(PyObject* callable) { return Py_TYPE(callable) == function_type; }

PyObject* call_native(PyObject* callable, PyObject* const* stack, size_t nargs, PyObject* kwnames) {
  return native_call(callable, stack, nargs, kwnames);
}

}  // namespace detail

// ---- classes ------------------------------------------------------------------------------------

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

// Whether a base defines `name` as a function written in Python (plain, classmethod or
// staticmethod): the attribute a class statement's method would override.
bool ClassBuilder::overrides_python_function(const char* name) const {
  py::str key(name);
  for (py::handle base : bases_) {
    if (!PyType_Check(base.ptr())) continue;
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), key.ptr());
    if (!found) continue;
    if (PyObject_TypeCheck(found, &PyClassMethod_Type) || PyObject_TypeCheck(found, &PyStaticMethod_Type)) {
      py::object inner = py::reinterpret_borrow<py::object>(found).attr(PY_NAME("__func__"));
      return PyFunction_Check(inner.ptr());
    }
    return PyFunction_Check(found);
  }
  return false;
}

// A Python function with the declared signature whose body calls `impl` with every parameter. Its
// __class__ cell is the class's (so super() and frame readers see the class), and its code is its
// own (the global name of `impl` differs per module, class and method).
py::object ClassBuilder::python_stub(const char* name, std::string_view spec, const char* doc, py::object impl) const {
  std::string module_name = py::cast<std::string>(module_.attr(PY_NAME("__name__")));
  std::string qualname = name_ + "." + name;
  Signature sig(qualname, spec);
  std::string impl_name = "__impl_" + identifier(module_name + "." + qualname);
  std::string src = "def __outer():\n"
                    "    __class__ = None\n"
                    "    def " + std::string(name) + sig.text() + ":\n"
                    "        __class__\n"
                    "        return " + impl_name + "(" + forward_args(sig) + ")\n"
                    "    return " + name + "\n";
  py::dict globals;
  globals[impl_name.c_str()] = impl;
  py::object made = define_stub(src, "__outer", "<" + module_name + ">", globals)();
  // the same code with the class's own cell
  PyObject* fn = PyFunction_New(made.attr(PY_NAME("__code__")).ptr(), globals.ptr());
  if (!fn) throw py::error_already_set();
  py::object stub = py::reinterpret_steal<py::object>(fn);
  if (PyFunction_SetClosure(fn, py::make_tuple(owner_).ptr()) < 0 ||
      PyFunction_SetDefaults(fn, made.attr(PY_NAME("__defaults__")).ptr()) < 0 ||
      PyFunction_SetKwDefaults(fn, made.attr(PY_NAME("__kwdefaults__")).ptr()) < 0)
    throw py::error_already_set();
  stub.attr(PY_NAME("__qualname__")) = qualname;
  stub.attr(PY_NAME("__module__")) = module_name;
  stub.attr(PY_NAME("__doc__")) = doc ? py::object(py::str(doc)) : py::none();
  return stub;
}

ClassBuilder& ClassBuilder::add_method(const char* name, std::string_view spec, const char* doc, Method fn,
                                       bool classmethod) {
  py::object f = detail::native_function(name, name_ + "." + name, spec, doc, std::move(fn),
                                         module_.attr(PY_NAME("__name__")), owner_);
  if (overrides_python_function(name)) f = python_stub(name, spec, doc, f);
  if (classmethod) f = py::module_::import("builtins").attr(PY_NAME("classmethod"))(f);
  set(name, f);
  return *this;
}

ClassBuilder& ClassBuilder::abstract(const char* name, std::string_view spec, const char* doc) {
  std::string qualname = name_ + "." + name;
  py::object f = detail::native_function(
      name, qualname, spec, doc,
      [qualname](Call&) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, (qualname + " is abstract").c_str());
        throw py::error_already_set();
      },
      module_.attr(PY_NAME("__name__")), owner_);
  f.attr(PY_NAME("__isabstractmethod__")) = py::bool_(true);
  set(name, f);
  return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, const char* doc, Getter getter) {
  Method fget = [getter = std::move(getter)](Call& c) { return getter(c.self()); };
  py::object f = detail::native_function(name, name_ + "." + name, "(self)", doc, std::move(fget),
                                         module_.attr(PY_NAME("__name__")), owner_);
  set(name, py::module_::import("builtins").attr(PY_NAME("property"))(f));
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

}  // namespace plixa::bridge
