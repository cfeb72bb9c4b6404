#include "plixa_bridge/wrapping.hpp"
#include "plixa_bridge/fastcall.hpp"

#include <structmember.h>

namespace plixa::bridge {

namespace {

// A callable that forwards every call to `fn` through vectorcall, with an instance __dict__ for
// the functools.wraps-style attributes. Written against the C API: it sits on the hot path of
// every wrapped backbone call.
struct WrapperObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* fn;
  PyObject* dict;
  PyObject* weakrefs;
};

PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<WrapperObject*>(self)->fn, args, nargsf, kwnames);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(w->fn);
  Py_VISIT(w->dict);
  return 0;
}

int wrapper_clear(PyObject* self) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  Py_CLEAR(w->fn);
  Py_CLEAR(w->dict);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* w = reinterpret_cast<WrapperObject*>(self);
  if (w->weakrefs) PyObject_ClearWeakRefs(self);
  wrapper_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* wrapper_self(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyObject* wrapper_repr(PyObject* self) {
  PyObject* name = PyObject_GetAttrString(self, "__qualname__");
  if (!name) {
    PyErr_Clear();
    return PyUnicode_FromString("<wrapper>");
  }
  PyObject* out = PyUnicode_FromFormat("<wrapper of %S>", name);
  Py_DECREF(name);
  return out;
}

PyMethodDef wrapper_methods[] = {
    {"__copy__", reinterpret_cast<PyCFunction>(wrapper_self), METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(wrapper_self), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef wrapper_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(WrapperObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(WrapperObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(WrapperObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(wrapper_repr)},
    {Py_tp_methods, wrapper_methods},
    {Py_tp_members, wrapper_members},
    {Py_tp_getset, wrapper_getset},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "plixa_bridge.CallableWrapper", sizeof(WrapperObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, wrapper_slots,
};

PyTypeObject* wrapper_type = nullptr;  // one per extension module, created at its init

// The `__call__` of a per-instance subclass: the instance's own `__call__` wins over the class's.
struct CallSlot {
  py::object base_call;  // what the original class resolves `__call__` to
};

constexpr const char* kSlotMarker = "_plixa_call_slot";

py::dict& slot_classes() {
  // subclass per original class; leaked on purpose (outlives interpreter shutdown order issues)
  static py::dict* classes = new py::dict();
  return *classes;
}

py::object instance_dict(py::handle obj) {
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

// True when `value` is `cls_attr` bound to `obj`.
bool is_own_bound_method(py::handle obj, py::handle value, py::handle cls_attr) {
  if (!PyMethod_Check(value.ptr())) return false;
  return PyMethod_GET_SELF(value.ptr()) == obj.ptr() && PyMethod_GET_FUNCTION(value.ptr()) == cls_attr.ptr();
}

void ensure_call_slot(py::handle obj) {
  py::object cls = py::type::of(obj);
  if (py::hasattr(cls, kSlotMarker)) return;
  py::dict& classes = slot_classes();
  py::object sub;
  if (classes.contains(cls)) {
    sub = classes[cls];
  } else {
    py::dict ns;
    ns["__call__"] = py::cast(CallSlot{py::getattr(cls, "__call__")});
    ns["__module__"] = cls.attr(PY_NAME("__module__"));
    ns["__qualname__"] = cls.attr(PY_NAME("__qualname__"));
    ns[kSlotMarker] = py::bool_(true);
    sub = py::type::of(cls)(cls.attr(PY_NAME("__name__")), py::make_tuple(cls), ns);
    classes[cls] = sub;
  }
  // object.__setattr__: bypass custom __setattr__ hooks of the object's class. Instances of static
  // types cannot change class; they keep the plain instance attribute (reached by obj.__call__).
  if (PyObject_GenericSetAttr(obj.ptr(), py::str("__class__").ptr(), sub.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
  }
}

}  // namespace

void register_wrapping(py::module_& module) {
  if (!wrapper_type) {
    wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
    if (!wrapper_type) throw py::error_already_set();
  }
  py::class_<CallSlot>(module, "_CallSlot", py::module_local())
      .def("__get__",
           [](CallSlot& slot, py::handle obj, py::handle objtype) -> py::object {
             if (obj.is_none()) return slot.base_call;
             py::object d = instance_dict(obj);
             PyObject* own = PyDict_GetItemString(d.ptr(), "__call__");
             if (own) return py::reinterpret_borrow<py::object>(own);
             return slot.base_call.attr(PY_NAME("__get__"))(obj, objtype);
           },
           py::arg("obj"), py::arg("objtype") = py::none())
      .def("__set__", [](CallSlot& slot, py::handle obj, py::object value) {
        py::object d = instance_dict(obj);
        if (is_own_bound_method(obj, value, slot.base_call)) {
          if (PyDict_GetItemString(d.ptr(), "__call__")) PyDict_DelItemString(d.ptr(), "__call__");
        } else {
          PyDict_SetItemString(d.ptr(), "__call__", value.ptr());
        }
      })
      .def("__delete__", [](CallSlot&, py::handle obj) {
        py::object d = instance_dict(obj);
        if (!PyDict_GetItemString(d.ptr(), "__call__")) throw py::attribute_error("__call__");
        PyDict_DelItemString(d.ptr(), "__call__");
      });
}

py::object wrap_callable(py::object fn, py::handle wrapped) {
  PyObject* raw = wrapper_type->tp_alloc(wrapper_type, 0);
  if (!raw) throw py::error_already_set();
  auto* obj = reinterpret_cast<WrapperObject*>(raw);
  obj->vectorcall = wrapper_vectorcall;
  obj->fn = fn.release().ptr();
  py::object w = py::reinterpret_steal<py::object>(raw);
  w.attr(PY_NAME("__wrapped__")) = wrapped;
  for (const char* name : {"__module__", "__name__", "__qualname__", "__doc__"}) {
    py::object value = py::getattr(wrapped, name, py::none());
    if (!value.is_none()) w.attr(name) = value;
  }
  return w;
}

void install(py::handle obj, const char* name, py::object value) {
  if (std::string_view(name) == "__call__") ensure_call_slot(obj);
  py::setattr(obj, name, value);
}

void restore(py::handle obj, const char* name, py::object value) {
  py::object cls_attr = py::getattr(py::type::of(obj), name, py::none());
  if (is_own_bound_method(obj, value, cls_attr)) {
    py::object d = instance_dict(obj);
    if (PyDict_GetItemString(d.ptr(), name)) PyDict_DelItemString(d.ptr(), name);
    return;
  }
  py::setattr(obj, name, value);
}

}  // namespace plixa::bridge
