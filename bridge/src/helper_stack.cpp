#include "plixa_bridge/helper_stack.hpp"
#include "plixa_bridge/checks.hpp"

namespace plixa::bridge {

namespace {

// The model's own stack list, or none.
py::object stack_of(py::handle model) {
  py::object stack = py::getattr(model, kHelperStack, py::none());
  if (stack.is_none()) return stack;
  if (!py::isinstance<py::list>(stack))
    throw py::type_error(std::string("The model's `") + kHelperStack + "` is no list of installed helpers.");
  return stack;
}

// An entry as its (attribute, helper) pair.
std::pair<std::string, py::object> unpack(py::handle entry) {
  py::tuple pair(py::reinterpret_borrow<py::object>(entry));
  if (py::len(pair) != 2 || !py::isinstance<py::str>(pair[0]))
    throw py::type_error(std::string("An entry of the model's `") + kHelperStack + "` is no (attribute, helper) pair.");
  return {pair[0].cast<std::string>(), pair[1]};
}

py::list copy_of(py::handle items) {
  py::list out;
  for (py::handle item : items) out.append(item);
  return out;
}

bool holds(py::handle model, const char* attribute, py::handle helper) {
  return py::getattr(model, attribute, py::none()).is(helper);
}

// Whether `obj` holds `component` as one of its instance attributes. An object without an instance
// dict, or whose dict cannot be read, holds nothing.
bool holds_component(py::handle obj, py::handle component) {
  try {
    py::object attributes = py::getattr(obj, "__dict__", py::none());
    if (!py::isinstance<py::dict>(attributes)) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(attributes))
      if (item.second.is(component)) return true;
  } catch (py::error_already_set&) {
  }
  return false;
}

// The first argument of a running `__call__` frame (its `self`), or nothing.
std::optional<py::object> call_receiver(PyFrameObject* frame) {
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
  if (co->co_argcount < 1 || PyUnicode_CompareWithASCIIString(co->co_name, "__call__") != 0) return std::nullopt;
  py::object names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(co));
  if (!names || !py::isinstance<py::tuple>(names) || py::len(names) < 1) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(frame));
  if (!locals) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object name = py::reinterpret_borrow<py::tuple>(names)[0];
  if (!locals.contains(name)) return std::nullopt;
  return py::object(locals[name]);
}

}  // namespace

RunningCall running_call(py::handle owner, py::handle component) {
  PyFrameObject* innermost = PyEval_GetFrame();  // borrowed
  Py_XINCREF(innermost);
  py::object frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(innermost));
  while (frame) {
    auto* current = reinterpret_cast<PyFrameObject*>(frame.ptr());
    if (std::optional<py::object> receiver = call_receiver(current)) {
      if (receiver->is(owner)) return RunningCall::kOwner;
      if (holds_component(*receiver, component)) return RunningCall::kOther;
    }
    frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(current)));
  }
  return RunningCall::kNone;
}

void refuse_replaced(py::handle owner, const char* attribute, py::handle expected, const char* helper) {
  py::object now = py::getattr(owner, attribute, py::none());
  if (now.is(expected)) return;
  std::string held = now.is_none() ? std::string("None") : "another " + type_name(now);
  throw py::value_error(std::string("The pipeline's `") + attribute + "` was replaced after the " + helper +
                        " was attached: it now holds " + held + " instead of the one the " + helper +
                        " wraps. Put the original `" +
                        attribute + "` back, or destroy the whittled pipeline and whittle it again.");
}

namespace {

}  // namespace

bool is_enabled(py::handle helper) {
  return !helper.is_none() && py::bool_(py::getattr(helper, "enabled", py::bool_(false)));
}

py::object enabled_helper(py::handle model, const char* attribute) {
  py::object helper = py::getattr(model, attribute, py::none());
  return is_enabled(helper) ? helper : py::none();
}

void push_helper(py::handle model, const char* attribute, py::handle helper) {
  py::object stack = stack_of(model);
  py::list kept;
  if (!stack.is_none()) {
    for (py::handle entry : stack)
      if (unpack(entry).first != attribute) kept.append(entry);
  }
  kept.append(py::make_tuple(py::str(attribute), helper));
  py::setattr(model, attribute, helper);
  py::setattr(model, kHelperStack, kept);
}

py::list installed_helpers(py::handle model) {
  py::object stack = stack_of(model);
  return stack.is_none() ? py::list() : copy_of(stack);
}

void undo_helpers(py::handle model, size_t keep) {
  py::object stack = stack_of(model);
  if (stack.is_none()) return;
  py::list entries = copy_of(stack);  // a copy: a disable may install or remove helpers on the model
  size_t total = py::len(entries);
  if (keep > total) keep = total;
  std::optional<py::error_already_set> first;
  for (size_t i = total; i-- > keep;) {
    try {
      auto [attribute, helper] = unpack(entries[i]);
      if (py::hasattr(helper, "disable")) helper.attr("disable")();
      if (holds(model, attribute.c_str(), helper)) py::delattr(model, attribute.c_str());
    } catch (py::error_already_set& e) {
      if (!first) first = std::move(e);
    }
  }
  if (keep == 0) {
    if (py::hasattr(model, kHelperStack)) py::delattr(model, kHelperStack);
  } else {
    py::list kept;
    for (size_t i = 0; i < keep; ++i) kept.append(entries[i]);
    py::setattr(model, kHelperStack, kept);
  }
  if (first) throw std::move(*first);
}

}  // namespace plixa::bridge
