#include "plixa_bridge/wrapping.hpp"
#include "plixa_bridge/fastcall.hpp"

namespace plixa::bridge {

namespace {

struct CallableWrapper {
  py::object fn;
};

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
  py::class_<CallableWrapper>(module, "_CallableWrapper", py::module_local(), py::dynamic_attr())
      .def("__call__", [](CallableWrapper& w, py::args args, py::kwargs kwargs) {
        PyObject* out = PyObject_Call(w.fn.ptr(), args.ptr(), kwargs.ptr());
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
      })
      .def("__copy__", [](py::object self) { return self; })
      .def("__deepcopy__", [](py::object self, py::handle) { return self; })
      .def("__repr__", [](py::object self) {
        py::object name = py::getattr(self, "__qualname__", py::str("callable"));
        return py::str("<wrapper of {}>").format(name);
      });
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
  py::object w = py::cast(CallableWrapper{std::move(fn)});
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
