// One stack per model of the helpers that algorithms installed on it (a cache hook, a resampler,
// an enhancer, ...), so that they come off in the reverse order of installation: each helper wraps
// what the model held when it was enabled, which may be an older helper's wrapper, and only undoing
// the newest first puts every wrapped callable back where its owner expects it.
//
// The stack lives on the model itself, in the attribute kHelperStack, as a list of (attribute,
// helper) pairs, oldest first. Kept there it follows the model wherever the model goes: a deep copy
// or an unpickled copy carries a stack of its own copied helpers (the same objects as its copied
// attributes), and nothing outside the model keeps the model or its helpers alive.
#pragma once

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

// The model attribute that holds the stack.
inline constexpr const char* kHelperStack = "_plixa_helper_stack";

// Sets model.<attribute> = helper and puts (attribute, helper) on top of the model's stack. An
// entry of the same attribute (the helper being replaced) is taken off the stack first.
void push_helper(py::handle model, const char* attribute, py::handle helper);

// Whether `helper` is switched on: its `enabled`, read as a truth value; false without one.
bool is_enabled(py::handle helper);

// model.<attribute> when it holds a helper that is switched on, else None.
py::object enabled_helper(py::handle model, const char* attribute);

// The model's (attribute, helper) pairs, oldest first; empty when it has none.
py::list installed_helpers(py::handle model);

// The helper of an (attribute, helper) stack entry.
py::object helper_of(py::handle entry);
// Whether one of `entries` ((attribute, helper) pairs) holds `helper`.
bool holds_helper(py::handle entries, py::handle helper);

// Undoes the model's stack newest first, down to the `keep` oldest entries: each helper is disabled
// (when it has `disable`), and model.<attribute> is removed when it still holds that helper. The
// stack holds the kept entries afterwards (with none kept, it is gone). A helper whose disable
// raises does not stop the others; the first such error is raised at the end. Records of helpers
// that the undone ones replaced (kReplacedHelpers, below) are dropped: nothing puts those back.
void undo_helpers(py::handle model, size_t keep = 0);

// Pipelines share components (`Pipeline(**other.components)`, `from_pipe`), and a helper attached
// through one pipeline wraps a component that another one calls as well. Which pipeline a call of
// such a component serves is told by the running thread's innermost `__call__` whose object holds
// the component among its own attributes: `kOwner` when that object is `owner`, `kOther` when it is
// another, `kNone` when no such call runs (the component driven on its own).
enum class RunningCall { kNone, kOwner, kOther };
RunningCall running_call(py::handle owner, py::handle component);

// Refuses (ValueError naming owner.<attribute>) a call of `owner` after owner.<attribute> was
// replaced by something other than `expected`, the object `helper` wrapped: running on would use a
// component the helper never wrapped, and the wrapped one no longer gets its calls.
void refuse_replaced(py::handle owner, const char* attribute, py::handle expected, const char* helper);

// Which algorithm attached a helper: whittle marks every helper an algorithm attached with the
// algorithm's (group, name), kept on the helper itself so that it follows the helper into copies.
// A helper that takes no attributes stays unmarked; so does one pushed by other code.
void mark_helper_algorithm(py::handle helper, const std::string& group, const std::string& name);
// The (group, name) a helper was marked with, if any.
std::optional<std::pair<std::string, std::string>> helper_algorithm(py::handle helper);

// Puts `helper` back as model.<attribute> at position `index` of the stack (at its top when the
// stack is shorter); an entry of the same attribute comes off the stack first. The caller enables it.
void insert_helper(py::handle model, size_t index, const char* attribute, py::handle helper);

// A helper that a whittle's helper replaced on the same attribute: `by` replaced `helper`, which
// stood at `index` of the stack and was switched on or not (`enabled`). The destroy of the whittle
// that attached `by` puts `helper` back, so that destroying whittles in the reverse order walks
// back one whittle at a time. Kept on the model beside the stack (kReplacedHelpers), oldest first.
struct Replaced {
  py::object by;
  std::string attribute;
  py::object helper;
  size_t index;
  bool enabled;
};
inline constexpr const char* kReplacedHelpers = "_plixa_replaced_helpers";
std::vector<Replaced> replaced_helpers(py::handle model);
// Stores `records` (none: the attribute goes).
void set_replaced_helpers(py::handle model, const std::vector<Replaced>& records);

}  // namespace plixa::bridge
