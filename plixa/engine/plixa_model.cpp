// PlixaModel: what whittle returns. It wraps the optimized model, forwards calls and attribute reads
// and writes to it, and destroy() takes the helpers that the algorithms installed off the model
// again, newest first (the model's helper stack, plixa_bridge/helper_stack.hpp).
//
// One model may be whittled more than once, each whittle returning its own PlixaModel. whittle
// records on its PlixaModel which helpers it attached (`_helpers`); destroy() then takes off those
// and whatever was attached after them on the same model (their wrappers wrap the older ones, so
// they cannot stay), warning about the latter. A helper that a later whittle replaced on the same
// attribute (a second cacher over the first) is recorded on the model, and the destroy() that takes
// the replacing helper off puts it back where it stood: destroying in the reverse order of
// whittling walks back one whittle at a time. A PlixaModel whose helpers are no longer on the
// model refuses to be called: it would silently run something other than what was whittled.
//
// The module also gives Python code the helper stack: an algorithm written in Python installs its
// helper with push_helper, as the algorithm frame does for the C++ ones.
#include "plixa_bridge/bridge.hpp"

#include <algorithm>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The instance's own attributes, read without __getattr__ (which would recurse through itself).
py::dict own_dict(py::handle self) { return self.attr("__dict__"); }

// The wrapped model; an instance that is being copied or unpickled has no model yet.
py::object wrapped(py::handle self) {
  py::dict own = own_dict(self);
  return own.contains("model") ? py::object(own["model"]) : py::object(py::none());
}

// Sets an attribute of the wrapper itself, past its forwarding __setattr__.
void set_own(py::handle self, const char* name, py::handle value) {
  py::module_::import("builtins").attr("object").attr("__setattr__")(self, name, value);
}

py::object live_model(py::handle self) {
  py::object model = wrapped(self);
  if (model.is_none()) throw py::attribute_error("This PlixaModel was destroyed; it no longer holds a model.");
  return model;
}

// The (attribute, helper) pairs that the whittle which made this wrapper attached; none when the
// wrapper was made some other way, in which case the whole helper stack counts as its own.
py::object owned_helpers(py::handle self) {
  py::dict own = own_dict(self);
  return own.contains("_helpers") ? py::object(own["_helpers"]) : py::object(py::none());
}

std::string attribute_list(const std::vector<std::string>& attributes) {
  std::string out;
  for (const std::string& a : attributes) out += (out.empty() ? "'" : ", '") + a + "'";
  return out;
}

// The attributes of the owned helpers that are no longer on the model's stack.
std::vector<std::string> missing_helpers(py::handle owned, const py::list& stack) {
  std::vector<std::string> missing;
  for (py::handle entry : owned) {
    py::tuple pair(py::reinterpret_borrow<py::object>(entry));
    if (!holds_helper(stack, pair[1])) missing.push_back(py::str(pair[0]).cast<std::string>());
  }
  return missing;
}

// The record of `records` in which `helper` replaced another, if any.
const Replaced* replacement_by(const std::vector<Replaced>& records, py::handle helper) {
  for (const Replaced& r : records)
    if (r.by.is(helper)) return &r;
  return nullptr;
}

// After destroy() took the helpers of the entries `gone` off: what this wrapper's own helpers (the
// entries `owned`) replaced goes back where it stood, unless it is itself leaving (one of `gone`, or
// of `released`, the entries of this wrapper's helpers that were no longer on the model), in which
// case what that one replaced goes back, and so on. What the later helpers among `gone` replaced was
// attached after this wrapper's whittle, or under later wrappers' helpers: it stays off, as those
// do. The records of `gone` and `released` are dropped.
void put_back_replaced(py::handle model, const std::vector<Replaced>& records, const py::list& gone,
                       py::handle released, py::handle owned) {
  auto leaving = [&](py::handle helper) { return holds_helper(gone, helper) || holds_helper(released, helper); };
  std::vector<const Replaced*> back;
  for (const Replaced& r : records) {
    if (!holds_helper(owned, r.by) || !holds_helper(gone, r.by)) continue;
    const Replaced* target = &r;
    for (size_t hops = 0; target && leaving(target->helper) && hops <= records.size(); ++hops)
      target = replacement_by(records, target->helper);
    if (target && !leaving(target->helper)) back.push_back(target);
  }
  std::vector<Replaced> kept;
  for (const Replaced& r : records)
    if (!leaving(r.by)) kept.push_back(r);
  set_replaced_helpers(model, kept);
  // in the order they stood on the stack, each where it stood, and switched on where it was
  std::sort(back.begin(), back.end(), [](const Replaced* a, const Replaced* b) { return a->index < b->index; });
  for (const Replaced* r : back) {
    if (!py::getattr(model, r->attribute.c_str(), py::none()).is_none()) continue;  // taken over since
    insert_helper(model, r->index, r->attribute.c_str(), r->helper);
    if (r->enabled && py::hasattr(r->helper, "enable")) r->helper.attr("enable")();
  }
}

// The wrapper's helpers that are gone let go of the model for good: a record in which one of them
// replaced another is folded into the record of whoever replaced it, so that destroying that one
// puts back the older helper instead.
void release(py::handle model, py::handle released) {
  std::vector<Replaced> records = replaced_helpers(model), kept;
  for (const Replaced& r : records) {
    if (holds_helper(released, r.by)) continue;
    Replaced out = r;
    for (size_t hops = 0; holds_helper(released, out.helper) && hops <= records.size(); ++hops) {
      const Replaced* older = replacement_by(records, out.helper);
      if (!older) break;
      out.helper = older->helper, out.index = older->index, out.enabled = older->enabled;
    }
    if (!holds_helper(released, out.helper)) kept.push_back(out);
  }
  set_replaced_helpers(model, kept);
}

[[noreturn]] void raise_gone(const std::vector<std::string>& missing) {
  throw py::value_error("The helpers this PlixaModel's whittle attached (" + attribute_list(missing) +
                        ") are no longer on the model: destroy() of another PlixaModel of the same model, or a "
                        "later whittle that replaced them, took them off. Whittle the model again.");
}

}  // namespace

PLIXA_MODULE(plixa_model, m) {
  m.doc() = "The whittled model wrapper and the stack of helpers that algorithms install on a model.";

  ClassBuilder model(m, "PlixaModel", {}, py::object(),
                     "The whittled model: calls and attribute access go to the wrapped model; destroy() "
                     "takes the algorithms' helpers off it again.");

  model.def("__init__", "(self, model, whittle_config=None)",
            "Wraps `model`; `whittle_config` is the configuration it was (or is to be taken as) whittled with, "
            "kept as the wrapper's `whittle_config`.",
            [](Call& c) {
              set_own(c.self(), "model", c["model"]);
              set_own(c.self(), "whittle_config", c["whittle_config"]);
            });

  model.def("__call__", "(self, *args, **kwargs)",
            "Calls the wrapped model. Raises ValueError when the wrapper was destroyed or when the helpers its "
            "whittle attached are no longer on the model.",
            [](Call& c) {
              py::object target = wrapped(c.self());
              if (target.is_none()) throw py::value_error("This PlixaModel was destroyed; it can no longer be called.");
              py::object owned = owned_helpers(c.self());
              if (!owned.is_none() && py::len(owned)) {
                std::vector<std::string> missing = missing_helpers(owned, installed_helpers(target));
                if (!missing.empty()) raise_gone(missing);
              }
              return call_passing(target, {}, c);
            });

  // Only reached for names the wrapper does not hold itself. Special names stay the wrapper's own:
  // copy and pickle look up __deepcopy__, __reduce_ex__ and the like on the instance, and the
  // model's would copy or pickle the model in the wrapper's place.
  model.def("__getattr__", "(self, name)",
            "Reads the attribute of the wrapped model (special \"__*__\" names excepted).", [](Call& c) {
              std::string name = exact_str(c["name"], "name");
              if (name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0)
                throw py::attribute_error("'PlixaModel' object has no attribute '" + name + "'");
              return py::getattr(live_model(c.self()), name.c_str());
            });

  model.def("__setattr__", "(self, name, value)", "Sets the attribute on the wrapped model (`model` on the wrapper).",
            [](Call& c) {
              std::string name = exact_str(c["name"], "name");
              if (name == "model" || name == "whittle_config") {
                set_own(c.self(), name.c_str(), c["value"]);
              } else {
                py::setattr(live_model(c.self()), name.c_str(), c["value"]);
              }
            });

  model.def("__delattr__", "(self, name)", "Deletes the attribute of the wrapped model.", [](Call& c) {
    std::string name = exact_str(c["name"], "name");
    py::delattr(live_model(c.self()), name.c_str());
  });

  model.def("destroy", "(self)",
            "Takes the helpers that this wrapper's whittle attached off the model, newest first, together with "
            "any helper attached after them on the same model (a UserWarning names those), and puts back the "
            "helpers they replaced, so that the model is as it was before that whittle; then lets go of the model. A wrapper not made by whittle takes "
            "the model's whole helper stack off. Raises ValueError, after letting go, when none of its helpers "
            "is on the model any more. A second call does nothing.",
            [](Call& c) {
              py::object self = c.self();
              py::object target = wrapped(self);
              if (target.is_none()) return;
              py::object owned = owned_helpers(self);
              if (owned.is_none()) {
                undo_helpers(target);  // (and the records of what they replaced)
                set_own(self, "model", py::none());
                return;
              }
              py::list stack = installed_helpers(target);
              std::vector<Replaced> records = replaced_helpers(target);
              std::optional<size_t> lowest;
              std::vector<std::string> later;
              for (size_t i = 0; i < py::len(stack); ++i) {
                py::tuple entry(py::reinterpret_borrow<py::object>(stack[i]));
                if (holds_helper(owned, entry[1])) {
                  if (!lowest) lowest = i;
                } else if (lowest) {
                  later.push_back(py::str(entry[0]).cast<std::string>());
                }
              }
              std::vector<std::string> missing = missing_helpers(owned, stack);
              set_own(self, "model", py::none());
              if (!lowest) {
                if (missing.empty()) return;  // its whittle attached no helper
                release(target, owned);
                raise_gone(missing);
              }
              if (!later.empty())
                warn(import("builtins", "UserWarning"),
                     "destroy() also takes off the helpers attached to the model after this PlixaModel's own (" +
                         attribute_list(later) +
                         "), since they wrap its own; a PlixaModel that attached them can no longer be called.",
                     1);
              py::list gone;
              for (size_t i = *lowest; i < py::len(stack); ++i) gone.append(stack[i]);
              undo_helpers(target, *lowest);
              py::list released;
              for (py::handle entry : owned)
                if (!holds_helper(gone, helper_of(entry))) released.append(entry);
              put_back_replaced(target, records, gone, released, owned);
            });

  model.def("__repr__", "(self)", [](Call& c) {
    py::object target = wrapped(c.self());
    std::string inner = target.is_none() ? "destroyed" : type_name(target);
    return "PlixaModel(" + inner + ")";
  });

  model.finish();

  def_function(m, "push_helper", "(model, attribute, helper)",
               "Installs `helper` as model.<attribute> and puts it on top of the model's helper stack; a helper "
               "it replaces on that attribute comes off the stack. The caller enables the helper.",
               [](Call& c) {
                 std::string attribute = exact_str(c["attribute"], "attribute");
                 push_helper(c["model"], attribute.c_str(), c["helper"]);
               });

  def_function(m, "installed_helpers", "(model)",
               "The (attribute, helper) pairs of the model's helper stack, oldest first.",
               [](Call& c) { return installed_helpers(c["model"]); });

  def_function(m, "undo_helpers", "(model, keep=0)",
               "Undoes the model's helper stack newest first, down to its `keep` oldest entries: disables each "
               "helper and removes it from the model where the attribute still holds it.",
               [](Call& c) {
                 int64_t keep = exact_int(c["keep"], "keep");
                 if (keep < 0) throw py::value_error("keep must be at least 0, got " + std::to_string(keep) + ".");
                 undo_helpers(c["model"], static_cast<size_t>(keep));
               });
}
