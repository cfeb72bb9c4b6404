#include "plixa_bridge/wrapping.hpp"
#include "plixa_bridge/access.hpp"
#include "plixa_bridge/checks.hpp"
#include "plixa_bridge/fastcall.hpp"
#include "plixa_bridge/pyutil.hpp"

#include <structmember.h>

namespace plixa::bridge {

namespace {

// ---- the wrapper layer --------------------------------------------------------------------------

// A callable that forwards every call to `fn` while active, else to `wrapped`, through vectorcall,
// with an instance __dict__ for the functools.wraps-style attributes. Written against the C API: it
// sits on the hot path of every wrapped backbone call.
struct WrapperObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* fn;       // runs while the layer is on
  PyObject* wrapped;  // what the layer was installed over; runs once it is off
  PyObject* dict;
  PyObject* weakrefs;
  int active;
};

WrapperObject* as_layer(PyObject* obj) { return reinterpret_cast<WrapperObject*>(obj); }

// Runs `fn` where the C API calls in (a slot, a C method): what it throws becomes the Python error
// of the call, and the call returns `failed`.
template <class R, class F>
R at_c_boundary(R failed, F&& fn) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    e.restore();
    return failed;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return failed;
  }
}

// A bound method whose function is a C++ method of this bridge (a helper's `_wrapped_*_call`) is
// entered directly with its `self` in front of the arguments, as the bound method itself would,
// without the bound-method call protocol: this is the per-backbone-call path.
PyObject* call_bound_native(PyObject* method, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* func = PyMethod_GET_FUNCTION(method);
  PyObject* owner = PyMethod_GET_SELF(method);
  size_t nargs = PyVectorcall_NARGS(nargsf);
  size_t total = nargs + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
    // the caller lent us args[-1]: put self there for the call and put it back after
    PyObject** stack = const_cast<PyObject**>(args) - 1;
    PyObject* saved = stack[0];
    stack[0] = owner;
    PyObject* out = detail::call_native(func, stack, nargs + 1, kwnames);
    stack[0] = saved;
    return out;
  }
  PyObject* small[16];
  if (total + 1 > 16) return PyObject_Vectorcall(method, args, nargsf, kwnames);
  small[0] = owner;
  for (size_t i = 0; i < total; ++i) small[i + 1] = args[i];
  return detail::call_native(func, small, nargs + 1, kwnames);
}

PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  WrapperObject* w = as_layer(self);
  PyObject* target = w->active ? w->fn : w->wrapped;
  if (!target) {
    PyErr_SetString(PyExc_TypeError, "this wrapper has nothing to call");
    return nullptr;
  }
  Py_INCREF(target);  // the call may re-wire the layer
  PyObject* out = PyMethod_Check(target) && detail::is_native(PyMethod_GET_FUNCTION(target))
                      ? call_bound_native(target, args, nargsf, kwnames)
                      : PyObject_Vectorcall(target, args, nargsf, kwnames);
  Py_DECREF(target);
  return out;
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  WrapperObject* w = as_layer(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(w->fn);
  Py_VISIT(w->wrapped);
  Py_VISIT(w->dict);
  return 0;
}

int wrapper_clear(PyObject* self) {
  WrapperObject* w = as_layer(self);
  Py_CLEAR(w->fn);
  Py_CLEAR(w->wrapped);
  Py_CLEAR(w->dict);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_layer(self)->weakrefs) PyObject_ClearWeakRefs(self);
  wrapper_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* wrapper_self(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

// A deep copy calls and wraps deep copies (with the memo) of what the original calls and wraps: a
// layer whose function is a bound method of a helper gets the copy's helper, and the helper's own
// references to the object it wraps lead to the copy. The new layer enters the memo before its
// parts are copied, since those parts usually lead back to it.
PyObject* wrapper_deepcopy(PyObject* self, PyObject* memo) {
  return at_c_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    PyTypeObject* type = Py_TYPE(self);
    py::object copy = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!copy) throw py::error_already_set();
    WrapperObject* source = as_layer(self);
    WrapperObject* target = as_layer(copy.ptr());
    target->vectorcall = wrapper_vectorcall;
    target->active = source->active;
    if (memo && memo != Py_None) set_item(memo, py::int_(reinterpret_cast<uintptr_t>(self)), copy);
    py::object deepcopy = import("copy", "deepcopy");
    py::handle memo_handle(memo ? memo : Py_None);
    if (source->fn) target->fn = deepcopy(py::handle(source->fn), memo_handle).release().ptr();
    if (source->wrapped) target->wrapped = deepcopy(py::handle(source->wrapped), memo_handle).release().ptr();
    if (source->dict) target->dict = deepcopy(py::handle(source->dict), memo_handle).release().ptr();
    return copy.release().ptr();
  });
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

// A layer calls into a helper that belongs to one live model; pickled, it would come back without
// the helper's state or bound to nothing. Pickling refuses it and says how to get a plain model.
PyObject* wrapper_reduce(PyObject* self, PyObject*) {
  PyErr_Format(PyExc_TypeError,
               "cannot pickle %R: an algorithm installed it on the model. Call destroy() on the PlixaModel that "
               "whittle returned to take the algorithms' helpers off the model, then pickle the model.",
               self);
  return nullptr;
}

PyMethodDef wrapper_methods[] = {
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(wrapper_reduce), METH_O, nullptr},
    {"__reduce__", reinterpret_cast<PyCFunction>(wrapper_reduce), METH_NOARGS, nullptr},
    {"__copy__", reinterpret_cast<PyCFunction>(wrapper_self), METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(wrapper_deepcopy), METH_O, nullptr},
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

// ---- the `__call__` slot of an object's own class -------------------------------------------

// The data descriptor on `__call__` of the class given to one object: the instance's own `__call__`
// wins over the class's.
struct CallSlotObject {
  PyObject_HEAD
  PyObject* base_call;  // what someone put on this class's `__call__` in the slot's place, which then
                        // runs below the instance's own; null: the original class's `__call__`
  PyObject* base_cls;   // the object's class before it got this one
  PyObject* initial;    // the instance's own `__call__` when it got this class (null: none)
  PyObject* keys;       // the names in the new class's namespace right after it was made
};

CallSlotObject* as_slot(PyObject* obj) { return reinterpret_cast<CallSlotObject*>(obj); }

int slot_traverse(PyObject* self, visitproc visit, void* arg) {
  CallSlotObject* s = as_slot(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(s->base_call);
  Py_VISIT(s->base_cls);
  Py_VISIT(s->initial);
  Py_VISIT(s->keys);
  return 0;
}

int slot_clear(PyObject* self) {
  CallSlotObject* s = as_slot(self);
  Py_CLEAR(s->base_call);
  Py_CLEAR(s->base_cls);
  Py_CLEAR(s->initial);
  Py_CLEAR(s->keys);
  return 0;
}

void slot_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  slot_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* slot_get(PyObject* self, PyObject* obj, PyObject* type);
int slot_set(PyObject* self, PyObject* obj, PyObject* value);

PyType_Slot slot_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(slot_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(slot_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(slot_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(slot_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(slot_set)},
    {0, nullptr},
};

PyType_Spec slot_spec = {
    "plixa_bridge.CallSlot", sizeof(CallSlotObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slot_slots,
};

// The two types are shared by every extension module of the package (through pybind11's shared
// data), so a layer made by one module is recognised by all: stacked helpers of different modules
// see each other's layers.
struct SharedTypes {
  PyTypeObject* wrapper = nullptr;
  PyTypeObject* slot = nullptr;
};
SharedTypes* types = nullptr;  // set at module init

constexpr const char* kSharedName = "plixa_bridge.wrapping.v1";
constexpr const char* kSlotMarker = "__plixa_call_slot__";

bool is_slot(PyObject* value) { return value && Py_TYPE(value) == types->slot; }
bool is_layer(PyObject* value) { return value && Py_TYPE(value) == types->wrapper; }

// ---- instance attributes ------------------------------------------------------------------------

py::object instance_dict(py::handle obj) {
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

// The instance's own value of `name`, or an empty handle (borrowed from the dict kept alive by
// `dict`).
py::handle own_value(const py::object& dict, const char* name) {
  PyObject* value = PyDict_GetItemString(dict.ptr(), name);
  return py::handle(value);
}

void drop_own(const py::object& dict, const char* name) {
  if (PyDict_GetItemString(dict.ptr(), name) && PyDict_DelItemString(dict.ptr(), name) < 0)
    throw py::error_already_set();
}

// True when `value` is `cls_attr` bound to `obj`.
bool is_own_bound_method(py::handle obj, py::handle value, py::handle cls_attr) {
  if (!PyMethod_Check(value.ptr())) return false;
  return PyMethod_GET_SELF(value.ptr()) == obj.ptr() && PyMethod_GET_FUNCTION(value.ptr()) == cls_attr.ptr();
}

// The callable a call through `value` really reaches: switched-off layers are skipped.
py::object collapse(py::handle value) {
  PyObject* current = value.ptr();
  for (int hops = 0; is_layer(current) && !as_layer(current)->active && as_layer(current)->wrapped && hops < 1000;
       ++hops)
    current = as_layer(current)->wrapped;
  return py::reinterpret_borrow<py::object>(current);
}

// `__call__` as the class `cls` defines it (its own or a base's), not bound; null when none.
PyObject* class_call(PyObject* cls) {
  return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), interned("__call__"));
}

// What runs below the instance's own `__call__`: a replacement put on the class in the slot's
// place, else the original class's `__call__` as it is now (a patch of the original class reaches
// the object as it would without the slot).
PyObject* below_call(CallSlotObject* slot) { return slot->base_call ? slot->base_call : class_call(slot->base_cls); }

// The class given to `cls`'s one instance by ensure_call_slot, recognised by the marker in its own
// namespace (not inherited), and its slot; null when `cls` is not such a class.
PyObject* own_slot(PyTypeObject* cls) {
  PyObject* marker = PyDict_GetItemString(cls->tp_dict, kSlotMarker);
  return is_slot(marker) ? marker : nullptr;
}

// Gives the object back its original class when its own `__call__` is what it was before it got
// the subclass, and the subclass is as it was made (a library that patched it keeps its patch).
void maybe_restore_class(py::handle obj) {
  PyTypeObject* cls = Py_TYPE(obj.ptr());
  PyObject* slot = own_slot(cls);
  if (!slot) return;
  CallSlotObject* s = as_slot(slot);
  py::object dict = instance_dict(obj);
  if (own_value(dict, "__call__").ptr() != s->initial) return;
  if (PyDict_GetItemString(cls->tp_dict, "__call__") != slot) return;
  if (s->base_call) return;
  py::object keys = py::reinterpret_steal<py::object>(PyDict_Keys(cls->tp_dict));
  if (!keys) throw py::error_already_set();
  py::set now(keys);
  if (PySet_Discard(now.ptr(), py::str("__slotnames__").ptr()) < 0)  // copyreg's cache, written by copy and pickle
    throw py::error_already_set();
  if (!now.equal(py::handle(s->keys))) return;
  // object.__setattr__: the object's class may customise __setattr__
  if (PyObject_GenericSetAttr(obj.ptr(), py::str("__class__").ptr(), s->base_cls) < 0) throw py::error_already_set();
}

// Stores `value` as the instance's own `__call__` below `slot`: switched-off layers are skipped, and
// the class's own method bound to the object means no instance value at all.
void set_own_call(py::handle obj, CallSlotObject* slot, py::handle value) {
  py::object dict = instance_dict(obj);
  py::object target = collapse(value);
  if (is_own_bound_method(obj, target, py::handle(below_call(slot)))) {
    drop_own(dict, "__call__");
  } else if (PyDict_SetItemString(dict.ptr(), "__call__", target.ptr()) < 0) {
    throw py::error_already_set();
  }
}

PyObject* slot_get(PyObject* self, PyObject* obj, PyObject* type) {
  CallSlotObject* s = as_slot(self);
  PyObject* below = below_call(s);
  if (!obj || obj == Py_None) {
    if (!below) {
      PyErr_SetString(PyExc_AttributeError, "__call__");
      return nullptr;
    }
    descrgetfunc get = Py_TYPE(below)->tp_descr_get;
    if (!get) {
      Py_INCREF(below);
      return below;
    }
    return get(below, nullptr, type);
  }
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) return nullptr;
  PyObject* own = PyDict_GetItemWithError(dict, interned("__call__"));
  Py_XINCREF(own);
  Py_DECREF(dict);
  if (own || PyErr_Occurred()) return own;
  if (!below) {
    PyErr_SetString(PyExc_AttributeError, "__call__");
    return nullptr;
  }
  descrgetfunc get = Py_TYPE(below)->tp_descr_get;
  if (!get) {
    Py_INCREF(below);
    return below;
  }
  return get(below, obj, type ? type : reinterpret_cast<PyObject*>(Py_TYPE(obj)));
}

int slot_set(PyObject* self, PyObject* obj, PyObject* value) {
  return at_c_boundary(-1, [&] {
    if (value) {
      set_own_call(obj, as_slot(self), value);
    } else {
      py::object dict = instance_dict(obj);
      if (!own_value(dict, "__call__")) throw py::attribute_error("__call__");
      drop_own(dict, "__call__");
    }
    maybe_restore_class(obj);
    return 0;
  });
}

py::object new_slot(py::handle base_cls, py::handle initial) {
  py::object slot = py::reinterpret_steal<py::object>(types->slot->tp_alloc(types->slot, 0));
  if (!slot) throw py::error_already_set();
  CallSlotObject* s = as_slot(slot.ptr());
  s->base_cls = py::object(py::reinterpret_borrow<py::object>(base_cls)).release().ptr();
  if (initial) s->initial = py::object(py::reinterpret_borrow<py::object>(initial)).release().ptr();
  return slot;
}

// ---- copying and pickling an object that has a class of its own ----------------------------------

// pickle stores a class by its importable name, and the object's own class has its original's name
// without being that class: pickling fails with a confusing "not the same object" error. Pickling
// is refused with a message that says what to do; copy and deepcopy (which keep the class by
// reference) go on working through the original class's own reduction.
PyObject* own_class_reduce(PyObject* self, PyObject*) {
  PyObject* slot = own_slot(Py_TYPE(self));
  PyObject* cls = slot ? as_slot(slot)->base_cls : reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyErr_Format(PyExc_TypeError,
               "cannot pickle this %s while algorithm helpers wrap its calls: call destroy() on the PlixaModel "
               "that whittle returned to take them off the model, then pickle the model.",
               reinterpret_cast<PyTypeObject*>(cls)->tp_name);
  return nullptr;
}

// What copy.copy / copy.deepcopy do with an object that defines neither: rebuild it from the
// reduction its original class gives (which names the object's own class, shared by the copy).
PyObject* own_class_copy(PyObject* self, PyObject* memo) {
  return at_c_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slot = own_slot(Py_TYPE(self));
    if (!slot) throw py::type_error("this object's class is not one given by the wrapping bridge");
    py::handle base(as_slot(slot)->base_cls);
    py::tuple reduced(base.attr("__reduce_ex__")(py::handle(self), 4));
    py::list args;
    args.append(py::handle(self));
    args.append(py::handle(memo ? memo : Py_None));
    for (py::handle item : reduced) args.append(item);
    return import("copy", "_reconstruct")(*py::tuple(args)).release().ptr();
  });
}

PyObject* own_class_shallow_copy(PyObject* self, PyObject*) { return own_class_copy(self, nullptr); }

PyMethodDef own_class_methods[] = {
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(own_class_reduce), METH_O, nullptr},
    {"__copy__", reinterpret_cast<PyCFunction>(own_class_shallow_copy), METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(own_class_copy), METH_O, nullptr},
};

// Puts the methods above on `sub`, the class of its own given to an instance of `base`; a copy
// method that `base` defines itself is left to it.
void add_own_class_methods(py::handle sub, py::handle base) {
  auto* type = reinterpret_cast<PyTypeObject*>(sub.ptr());
  for (PyMethodDef& def : own_class_methods) {
    if (std::string_view(def.ml_name) != "__reduce_ex__" &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), interned(def.ml_name)))
      continue;
    py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
    if (!descr) throw py::error_already_set();
    if (PyObject_SetAttrString(sub.ptr(), def.ml_name, descr.ptr()) < 0) throw py::error_already_set();
  }
}

// Makes `obj(...)` reach the instance's own `__call__`: the object gets a class of its own, or the
// class it already has from here gets its slot back if someone replaced it (what they put there
// runs below the instance's own `__call__`).
void ensure_call_slot(py::handle obj) {
  PyTypeObject* cls = Py_TYPE(obj.ptr());
  if (PyObject* slot = own_slot(cls)) {
    PyObject* current = PyDict_GetItemString(cls->tp_dict, "__call__");
    if (current == slot) return;
    CallSlotObject* s = as_slot(slot);
    // what was put there keeps running below the instance's own `__call__`; the original class's
    // own (put back by a library that read it through the slot) or nothing means the original again
    if (current == class_call(s->base_cls)) current = nullptr;
    Py_XINCREF(current);
    Py_XSETREF(s->base_call, current);
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(cls), "__call__", slot) < 0) throw py::error_already_set();
    return;
  }
  py::handle base(reinterpret_cast<PyObject*>(cls));
  py::object dict = instance_dict(obj);
  if (!class_call(base.ptr())) throw py::type_error("'" + type_name(obj) + "' object is not callable");
  py::object slot = new_slot(base, own_value(dict, "__call__"));
  py::dict ns;
  ns["__call__"] = slot;
  ns[kSlotMarker] = slot;
  ns["__module__"] = base.attr(PY_NAME("__module__"));
  ns["__qualname__"] = base.attr(PY_NAME("__qualname__"));
  ns["__doc__"] = py::getattr(base, "__doc__", py::none());
  py::object sub = py::type::of(base)(base.attr(PY_NAME("__name__")), py::make_tuple(base), ns);
  add_own_class_methods(sub, base);
  py::object keys = py::reinterpret_steal<py::object>(PyDict_Keys(reinterpret_cast<PyTypeObject*>(sub.ptr())->tp_dict));
  if (!keys) throw py::error_already_set();
  as_slot(slot.ptr())->keys = py::set(keys).release().ptr();
  // object.__setattr__: bypass custom __setattr__ hooks of the object's class. Instances of static
  // types cannot change class; they keep the plain instance attribute (reached by obj.__call__).
  if (PyObject_GenericSetAttr(obj.ptr(), py::str("__class__").ptr(), sub.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
  }
}

bool is_call(const char* name) { return std::string_view(name) == "__call__"; }

// Puts `value` (a callable captured from obj.<name>) back on obj.<name>, past switched-off layers.
// The class's own method bound to obj means removing the instance override.
void put_back(py::handle obj, const char* name, py::handle value) {
  py::object target = collapse(value);
  if (is_call(name) && own_slot(Py_TYPE(obj.ptr()))) {
    ensure_call_slot(obj);  // checks the slot; the slot's __set__ does the rest
    py::setattr(obj, name, target);
    return;
  }
  py::object cls_attr = py::getattr(py::type::of(obj), name, py::none());
  if (is_own_bound_method(obj, target, cls_attr)) {
    drop_own(instance_dict(obj), name);
    return;
  }
  py::setattr(obj, name, target);
}

}  // namespace

void register_wrapping(py::module_&) {
  if (types) return;
  if (void* shared = py::get_shared_data(kSharedName)) {
    types = static_cast<SharedTypes*>(shared);
    return;
  }
  auto* made = new SharedTypes();  // lives as long as the process, like the types themselves
  made->wrapper = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
  if (!made->wrapper) throw py::error_already_set();
  made->slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&slot_spec));
  if (!made->slot) throw py::error_already_set();
  py::set_shared_data(kSharedName, made);
  types = made;
}

py::object wrap_callable(py::object fn, py::handle wrapped) {
  PyObject* raw = types->wrapper->tp_alloc(types->wrapper, 0);
  if (!raw) throw py::error_already_set();
  py::object w = py::reinterpret_steal<py::object>(raw);
  WrapperObject* layer = as_layer(raw);
  layer->vectorcall = wrapper_vectorcall;
  layer->fn = fn.release().ptr();
  layer->wrapped = py::reinterpret_borrow<py::object>(wrapped).release().ptr();
  layer->active = 1;
  w.attr(PY_NAME("__wrapped__")) = wrapped;
  for (const char* name : {"__module__", "__name__", "__qualname__", "__doc__"}) {
    py::object value = py::getattr(wrapped, name, py::none());
    if (!value.is_none()) w.attr(name) = value;
  }
  return w;
}

namespace {

// Whether `a` and `b` call the same thing: the same object, or the same function bound to the same
// object (each attribute read of a method makes a new bound method).
bool same_callable(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  return PyMethod_Check(a.ptr()) && PyMethod_Check(b.ptr()) && PyMethod_GET_SELF(a.ptr()) == PyMethod_GET_SELF(b.ptr()) &&
         PyMethod_GET_FUNCTION(a.ptr()) == PyMethod_GET_FUNCTION(b.ptr());
}

}  // namespace

void install(py::handle obj, const char* name, py::handle wrapper) {
  if (!is_layer(wrapper.ptr())) throw py::type_error("install() takes a wrapper made by wrap_callable()");
  as_layer(wrapper.ptr())->active = 1;
  if (is_call(name)) ensure_call_slot(obj);
  py::setattr(obj, name, wrapper);
}

void uninstall(py::handle obj, const char* name, py::handle wrapper) {
  if (!is_layer(wrapper.ptr())) throw py::type_error("uninstall() takes a wrapper made by wrap_callable()");
  WrapperObject* layer = as_layer(wrapper.ptr());
  layer->active = 0;
  py::object current = py::getattr(obj, name, py::none());
  if (current.is(wrapper)) {
    put_back(obj, name, py::handle(layer->wrapped ? layer->wrapped : Py_None));
  } else if (is_call(name) && own_slot(Py_TYPE(obj.ptr()))) {
    ensure_call_slot(obj);
    maybe_restore_class(obj);
  }
}

bool reinstate(py::handle obj, const char* name, py::handle wrapper) {
  if (!is_layer(wrapper.ptr())) return false;
  py::object current = py::getattr(obj, name, py::none());
  for (int hops = 0; hops < 1000 && !current.is_none(); ++hops) {
    if (current.is(wrapper)) {
      if (is_call(name)) ensure_call_slot(obj);
      as_layer(wrapper.ptr())->active = 1;
      return true;
    }
    if (is_layer(current.ptr())) {
      PyObject* below = as_layer(current.ptr())->wrapped;
      current = py::reinterpret_borrow<py::object>(below ? below : Py_None);
      continue;
    }
    std::optional<py::object> below;
    try {
      below = find_attr(current, PY_NAME("__wrapped__"));
    } catch (py::error_already_set&) {
      break;  // a chain we cannot follow does not reach the layer
    }
    if (!below) break;
    current = *below;
  }
  return false;
}

void enable_wrapper(py::handle owner, const char* keep_as, const char* captured_as, py::handle obj, const char* name,
                    py::handle fn) {
  std::optional<py::object> kept = find_attr(owner, py::handle(interned(keep_as)));
  if (kept && reinstate(obj, name, *kept)) return;
  // The owner calls what it captured; a wrapper installed on the attribute since then (which the
  // owner's old layer, if any, can no longer be found under) is what it calls from now on, so the
  // new layer goes on top of everything that stands there and nothing is skipped.
  py::object captured = getattr_fast(owner, captured_as);
  py::object current = py::getattr(obj, name, py::none());
  if (!current.is_none() && !same_callable(current, captured)) {
    captured = collapse(current);
    setattr_fast(owner, captured_as, captured);
  }
  py::object layer = wrap_callable(py::reinterpret_borrow<py::object>(fn), captured);
  install(obj, name, layer);
  setattr_fast(owner, keep_as, layer);
}

void disable_wrapper(py::handle owner, const char* keep_as, py::handle obj, const char* name) {
  std::optional<py::object> kept = find_attr(owner, py::handle(interned(keep_as)));
  if (kept && is_layer(kept->ptr())) uninstall(obj, name, *kept);
}

}  // namespace plixa::bridge
