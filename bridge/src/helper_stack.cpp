/*
 * Keeps each model's installed helpers as a Python list of (attribute, helper) tuples, stored on
 * the model itself, in stack order. insert_helper and push_helper set the model attribute and
 * update the list, and undo_helpers pops entries from the top down to a given count, disabling
 * each helper. The model also carries a list of 5-tuple records of replaced helpers, which is read
 * and written through Replaced values and pruned when the helper that replaced one is undone.
 * running_call walks the Python frame stack to tell whether a `__call__` of the owner, or of
 * another object holding a component, is in progress.
 */
#include "plixa_bridge/helper_stack.hpp"
#include "plixa_bridge/checks.hpp"

#include <limits>

namespace plixa::bridge {

namespace {

// The model's own stack list, or none.
py::object stack_of(py::handle model) {
  // A missing attribute and an explicit None both mean the model has no stack.
  py::object stack = py::getattr(model, kHelperStack, py::none());
  if (stack.is_none()) return stack;
  if (!py::isinstance<py::list>(stack))
    throw py::type_error(std::string("The model's `") + kHelperStack + "` is no list of installed helpers.");
  return stack;
}

// An entry as its (attribute, helper) pair.
std::pair<std::string, py::object> unpack(py::handle entry) {
  // py::tuple converts any iterable, so an entry that is a two-item list is accepted as well.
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
  // Compares identity, not equality, and a missing attribute reads as None.
  return py::getattr(model, attribute, py::none()).is(helper);
}

// Whether `obj` holds `component` as one of its instance attributes. An object without an instance
// dict, or whose dict cannot be read, holds nothing.
bool holds_component(py::handle obj, py::handle component) {
  // Only Python errors are swallowed, such as a `__dict__` property that raises.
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
  // PyFrame_GetCode returns a new reference, so it is stolen.
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
  // Any code object named `__call__` with at least one positional parameter qualifies, whatever
  // class it belongs to.
  if (co->co_argcount < 1 || PyUnicode_CompareWithASCIIString(co->co_name, "__call__") != 0) return std::nullopt;
  // The first name in co_varnames is the first parameter, which is read from the frame's locals
  // below.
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
  // The parameter may have been deleted inside the frame, which leaves no receiver.
  if (!locals.contains(name)) return std::nullopt;
  return py::object(locals[name]);
}

}  // namespace

// Frames are checked from the innermost outward, and the first `__call__` frame whose receiver is
// the owner, or holds the component, decides the answer.
RunningCall running_call(py::handle owner, py::handle component) {
  PyFrameObject* innermost = PyEval_GetFrame();  // borrowed
  // PyEval_GetFrame lends its frame; taking a reference lets the loop own every frame it holds,
  // including the ones from PyFrame_GetBack.
  Py_XINCREF(innermost);
  py::object frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(innermost));
  while (frame) {
    auto* current = reinterpret_cast<PyFrameObject*>(frame.ptr());
    if (std::optional<py::object> receiver = call_receiver(current)) {
      if (receiver->is(owner)) return RunningCall::kOwner;
      if (holds_component(*receiver, component)) return RunningCall::kOther;
    }
    // PyFrame_GetBack returns a new reference, or null past the outermost frame, and the null ends
    // the loop.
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

bool is_enabled(py::handle helper) {
  // A helper without an `enabled` attribute counts as disabled. Any other value is judged by
  // Python truthiness.
  return !helper.is_none() && py::bool_(py::getattr(helper, "enabled", py::bool_(false)));
}

py::object enabled_helper(py::handle model, const char* attribute) {
  py::object helper = py::getattr(model, attribute, py::none());
  return is_enabled(helper) ? helper : py::none();
}

void push_helper(py::handle model, const char* attribute, py::handle helper) {
  // An index of SIZE_MAX is clamped by insert_helper to the end of the list.
  insert_helper(model, std::numeric_limits<size_t>::max(), attribute, helper);
}

// Unlike unpack, this does not check the entry's shape.
py::object helper_of(py::handle entry) { return py::tuple(py::reinterpret_borrow<py::object>(entry))[1]; }

bool holds_helper(py::handle entries, py::handle helper) {
  for (py::handle entry : entries)
    if (helper_of(entry).is(helper)) return true;
  return false;
}

py::list installed_helpers(py::handle model) {
  py::object stack = stack_of(model);
  // A copy is returned, so changing it leaves the model's list untouched.
  return stack.is_none() ? py::list() : copy_of(stack);
}

// Runs through every entry above `keep` even when some fail. Only the first Python error is kept
// and rethrown after the stack and the records are rewritten.
void undo_helpers(py::handle model, size_t keep) {
  py::object stack = stack_of(model);
  if (stack.is_none()) return;
  py::list entries = copy_of(stack);  // a copy: a disable may install or remove helpers on the model
  size_t total = py::len(entries);
  // With 3 entries and keep 1, entries 2 then 1 are undone, and entry 0 stays.
  if (keep > total) keep = total;
  std::optional<py::error_already_set> first;
  for (size_t i = total; i-- > keep;) {
    try {
      auto [attribute, helper] = unpack(entries[i]);
      if (py::hasattr(helper, "disable")) helper.attr("disable")();
      // The attribute is deleted only while it still holds this helper, so a value set later by
      // someone else survives.
      if (holds(model, attribute.c_str(), helper)) py::delattr(model, attribute.c_str());
    } catch (py::error_already_set& e) {
      if (!first) first = std::move(e);
    }
  }
  // what the undone helpers replaced has no one left to put it back
  try {
    std::vector<Replaced> records;
    for (Replaced& r : replaced_helpers(model)) {
      bool undone = false;
      // A record is dropped when its `by` is one of the undone helpers; records replaced by kept
      // helpers stay.
      for (size_t i = keep; i < total && !undone; ++i) undone = unpack(entries[i]).second.is(r.by);
      if (!undone) records.push_back(std::move(r));
    }
    set_replaced_helpers(model, records);
  } catch (py::error_already_set& e) {
    if (!first) first = std::move(e);
  }
  // An empty stack removes the attribute instead of leaving an empty list.
  if (keep == 0) {
    if (py::hasattr(model, kHelperStack)) py::delattr(model, kHelperStack);
  } else {
    py::list kept;
    for (size_t i = 0; i < keep; ++i) kept.append(entries[i]);
    py::setattr(model, kHelperStack, kept);
  }
  if (first) throw std::move(*first);
}

namespace {
constexpr const char* kHelperAlgorithm = "_plixa_algorithm";
}  // namespace

void mark_helper_algorithm(py::handle helper, const std::string& group, const std::string& name) {
  if (PyObject_SetAttrString(helper.ptr(), kHelperAlgorithm, py::make_tuple(group, name).ptr()) < 0)
    PyErr_Clear();  // a helper without instance attributes stays unmarked
}

std::optional<std::pair<std::string, std::string>> helper_algorithm(py::handle helper) {
  py::object mark = py::getattr(helper, kHelperAlgorithm, py::none());
  if (!py::isinstance<py::tuple>(mark) || py::len(mark) != 2) return std::nullopt;
  py::tuple pair(mark);
  if (!py::isinstance<py::str>(pair[0]) || !py::isinstance<py::str>(pair[1])) return std::nullopt;
  return std::make_pair(pair[0].cast<std::string>(), pair[1].cast<std::string>());
}

// Removing any entry with the same attribute first keeps each attribute at most once in the list.
// The index counts positions after that removal and is clamped to the end. For [(a, h1), (b, h2)],
// inserting b at 0 gives [(b, helper), (a, h1)].
void insert_helper(py::handle model, size_t index, const char* attribute, py::handle helper) {
  py::object stack = stack_of(model);
  py::list kept;
  if (!stack.is_none()) {
    for (py::handle entry : stack)
      if (unpack(entry).first != attribute) kept.append(entry);
  }
  if (index > py::len(kept)) index = py::len(kept);
  kept.insert(static_cast<py::ssize_t>(index), py::make_tuple(py::str(attribute), helper));
  // The model attribute is set before the list, so a failing setattr leaves the list unchanged.
  py::setattr(model, attribute, helper);
  py::setattr(model, kHelperStack, kept);
}

// Record layout is (by, attribute, helper, index, enabled). A value that is not a list yields no
// records, and a list with a malformed entry raises.
std::vector<Replaced> replaced_helpers(py::handle model) {
  py::object records = py::getattr(model, kReplacedHelpers, py::none());
  std::vector<Replaced> out;
  if (!py::isinstance<py::list>(records)) return out;
  for (py::handle record : records) {
    py::tuple r(py::reinterpret_borrow<py::object>(record));
    if (py::len(r) != 5 || !py::isinstance<py::str>(r[1]))
      throw py::type_error(std::string("An entry of the model's `") + kReplacedHelpers + "` is no replaced helper.");
    out.push_back({r[0], r[1].cast<std::string>(), r[2], r[3].cast<size_t>(), r[4].cast<bool>()});
  }
  return out;
}

void set_replaced_helpers(py::handle model, const std::vector<Replaced>& records) {
  // No records means the attribute is removed rather than left as an empty list.
  if (records.empty()) {
    if (py::hasattr(model, kReplacedHelpers)) py::delattr(model, kReplacedHelpers);
    return;
  }
  py::list out;  // a new list: a whittle's journal keeps the old one to put back
  for (const Replaced& r : records)
    out.append(py::make_tuple(r.by, py::str(r.attribute), r.helper, py::int_(r.index), py::bool_(r.enabled)));
  py::setattr(model, kReplacedHelpers, out);
}

}  // namespace plixa::bridge
