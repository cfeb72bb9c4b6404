// whittle(model, whittle_config): applies the algorithms that a WhittleConfig names and returns the
// result wrapped in a PlixaModel.
//
// Groups are applied in the framework's group order (ALGORITHM_GROUPS, which says why it is that
// order; WHITTLE_ORDER here), then any other group the configuration names. Only the chosen
// algorithms are loaded.
//
// Nothing is changed before the chosen algorithms are declared compatible with each other (the
// framework's check_algorithm_combination, the rule the tuning agent samples by) and every one of
// them has accepted the model and its configuration (model_check_fn, then _check_config); then
// every algorithm prepares (imports its packages, runs its pre-whittle hook on the untouched
// model), and only then are they applied one after another, each on the model the previous
// returned.
//
// A whittle is all or nothing: when a pre-whittle hook or an _apply raises (or the user interrupts
// it), the helpers attached so far come off again newest first, the attributes, classes, child
// modules and trainable flags of the model and its components are put back as they were, and the
// exception reaches the caller unchanged. Weights changed in place cannot be put back; the
// exception then carries a note naming them.
#include "plixa_bridge/bridge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

struct Chosen {
  std::string group;
  std::string name;
  py::object algorithm;
  py::object config;  // the algorithm's WhittleConfigPrefixWrapper
};

std::string describe(const Chosen& a) { return "the " + a.group + " '" + a.name + "'"; }

void check_requirements(const Chosen& a, py::handle config) {
  py::object runs_on = a.algorithm.attr("runs_on");
  py::object device = config.attr("device");
  std::string kind = py::str(device).cast<std::string>();
  kind = kind.substr(0, kind.find(':'));
  if (!runs_on.contains(py::str(kind)))
    throw py::value_error(describe(a) + " runs on " + py::str(py::list(runs_on)).cast<std::string>() +
                          ", not on the device " + py::repr(device).cast<std::string>() + ".");
  const std::pair<const char*, const char*> needs[] = {
      {"tokenizer_required", "tokenizer"}, {"processor_required", "processor"}, {"dataset_required", "data"}};
  for (const auto& [flag, attribute] : needs)
    if (py::bool_(a.algorithm.attr(flag)) && config.attr(attribute).is_none())
      throw py::value_error(describe(a) + " needs the configuration's `" + attribute + "` to be set.");
}

// ---- the journal of a whittle -------------------------------------------------------------------

// What the algorithms of one whittle may change on the model, recorded before the first of them
// runs, so that a failed whittle can put it back: the helper stack and which of its helpers were
// enabled; for the model, its components and every module below them, the class, the instance
// attributes and, for torch modules, the child modules, parameters and buffers; for every
// parameter, its tensor and whether it is trainable. Only references are kept: recording costs no
// copy of any weight. An algorithm that replaces a weight and keeps an exact copy of the original
// elsewhere (in CPU memory while the model is on an accelerator) hands that copy over (`adopt`), so
// that the replaced tensor is not held twice for the rest of the whittle.
class Journal;

// The journals of the whittles running now (an algorithm may whittle a model of its own), for the
// algorithms that hand over the originals of the weights they replace. A journal is on it while it lives.
std::vector<Journal*> running_journals;

class Journal {
 public:
  explicit Journal(py::handle model) : model_(py::reinterpret_borrow<py::object>(model)) {
    Module_ = import("torch.nn", "Module");
    stack_ = installed_helpers(model);
    for (py::handle entry : stack_) {
      py::object helper = py::tuple(py::reinterpret_borrow<py::object>(entry))[1];
      enabled_.push_back(is_enabled(helper));
    }
    record(model_);
    py::object components = py::getattr(model_, "components", py::none());
    if (py::isinstance<py::dict>(components))
      for (auto item : py::dict(components)) record(item.second);
    running_journals.push_back(this);
  }
  ~Journal() { running_journals.erase(std::find(running_journals.begin(), running_journals.end(), this)); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // From now on `kept`, an exact copy of `replaced`, stands for the original of `parameter`, when
  // `replaced` is the tensor this journal holds for it and the parameter holds another one now; the
  // journal then lets go of `replaced`.
  bool adopt(py::handle parameter, py::handle replaced, py::handle kept) {
    auto found = parameter_index_.find(reinterpret_cast<uintptr_t>(parameter.ptr()));
    if (found == parameter_index_.end()) return false;
    Parameter& p = parameters_[found->second];
    if (p.adopted || !p.data_ptr.equal(replaced.attr("data_ptr")())) return false;
    if (p.data_ptr.equal(p.tensor.attr("data").attr("data_ptr")())) return false;  // not replaced
    p.data = py::reinterpret_borrow<py::object>(kept);
    p.adopted = true;
    return true;
  }

  // Puts back what was recorded; `applied` is the model the last algorithm returned (it carries the
  // helpers attached since). Returns the names of parameters whose weights changed in place.
  std::vector<std::string> roll_back(py::handle applied) {
    std::optional<py::error_already_set> first;
    auto guarded = [&](auto&& step) {
      try {
        step();
      } catch (py::error_already_set& e) {
        if (!first) first = std::move(e);
      }
    };
    // newer helpers first, through their own disable: they know what they wrapped
    guarded([&] { undo_new_helpers(model_); });
    if (!applied.is(model_)) guarded([&] { undo_helpers(applied); });
    for (const Entry& e : entries_) guarded([&] { restore(e); });
    std::vector<std::string> changed;
    for (const Parameter& p : parameters_) guarded([&] {
      // new storage means the weights were replaced, and the old tensor still holds them; the same
      // storage at a new version means they were written in place
      py::object now = p.tensor.attr("data");
      py::object now_ptr = now.attr("data_ptr")();
      if (p.adopted) {
        // the original was handed over as a copy: the weights were replaced, whatever storage holds them now
        if (!now_ptr.equal(p.data.attr("data_ptr")())) p.tensor.attr("data") = p.data.attr("to")(now.attr("device"));
      } else if (!now_ptr.equal(p.data_ptr)) {
        p.tensor.attr("data") = p.data;
      } else {
        py::object version = p.tensor.attr("_version");
        if (!version.equal(p.version)) changed.push_back(p.name);
      }
      py::object trainable = p.tensor.attr("requires_grad");
      if (!trainable.equal(p.requires_grad)) p.tensor.attr("requires_grad_")(p.requires_grad);
    });
    // a helper that an algorithm of this whittle replaced, and so disabled, goes back on
    for (size_t i = 0; i < py::len(stack_); ++i) {
      py::object helper = py::tuple(py::reinterpret_borrow<py::object>(stack_[i]))[1];
      if (enabled_[i] && !is_enabled(helper))
        guarded([&] { helper.attr("enable")(); });
    }
    if (first) throw std::move(*first);
    return changed;
  }

 private:
  struct Entry {
    py::object obj;
    py::object cls;
    py::object dict;                                   // a copy of the instance attributes, or None
    std::vector<std::pair<py::object, py::object>> containers;  // (container, a copy of it)
  };
  struct Parameter {
    std::string name;
    py::object tensor;
    py::object data;  // the parameter's tensor as it was (same storage)
    py::object data_ptr;
    py::object version;
    py::object requires_grad;
    bool adopted = false;  // `data` is a copy handed over by the algorithm that replaced the tensor
  };

  void record(py::handle obj) {
    if (obj.is_none() || !seen_.insert(reinterpret_cast<uintptr_t>(obj.ptr())).second) return;
    if (py::isinstance(obj, Module_)) {
      for (auto item : obj.attr("named_modules")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        py::object module = pair[1];
        if (module.ptr() != obj.ptr() && !seen_.insert(reinterpret_cast<uintptr_t>(module.ptr())).second) continue;
        entries_.push_back(entry_of(module));
      }
      for (auto item : obj.attr("named_parameters")(py::arg("remove_duplicate") = true)) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        py::object p = pair[1];
        if (!parameter_index_.emplace(reinterpret_cast<uintptr_t>(p.ptr()), parameters_.size()).second) continue;
        py::object data = p.attr("data");
        parameters_.push_back({py::str(pair[0]).cast<std::string>(), p, data, data.attr("data_ptr")(),
                               p.attr("_version"), p.attr("requires_grad")});
      }
      return;
    }
    entries_.push_back(entry_of(obj));
  }

  static Entry entry_of(py::handle obj) {
    Entry e{py::reinterpret_borrow<py::object>(obj), py::type::of(obj), py::none(), {}};
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) {
      PyErr_Clear();  // an object without instance attributes keeps only its class
      return e;
    }
    py::object d = py::reinterpret_steal<py::object>(dict);
    e.dict = d.attr("copy")();
    for (const char* name : {"_modules", "_parameters", "_buffers"}) {
      if (!d.contains(name)) continue;
      py::object container = d[name];
      if (py::isinstance<py::dict>(container)) e.containers.emplace_back(container, container.attr("copy")());
    }
    return e;
  }

  static void restore(const Entry& e) {
    if (!py::type::of(e.obj).is(e.cls) &&
        PyObject_GenericSetAttr(e.obj.ptr(), py::str("__class__").ptr(), e.cls.ptr()) < 0)
      throw py::error_already_set();
    if (!e.dict.is_none()) {
      py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(e.obj.ptr(), nullptr));
      if (!dict) throw py::error_already_set();
      dict.attr("clear")();
      dict.attr("update")(e.dict);
    }
    for (const auto& [container, saved] : e.containers) {
      container.attr("clear")();
      container.attr("update")(saved);
    }
  }

  // The helpers on the model's stack that were not there before, newest first.
  void undo_new_helpers(py::handle model) {
    py::list now = installed_helpers(model);
    size_t kept = 0;
    auto helper_at = [](const py::list& stack, size_t i) -> py::object {
      return py::tuple(py::reinterpret_borrow<py::object>(stack[i]))[1];
    };
    while (kept < py::len(now) && kept < py::len(stack_) && helper_at(now, kept).is(helper_at(stack_, kept))) ++kept;
    undo_helpers(model, kept);
  }

  py::object model_;
  py::object Module_;
  py::list stack_;
  std::vector<bool> enabled_;
  std::vector<Entry> entries_;
  std::vector<Parameter> parameters_;
  std::set<uintptr_t> seen_;
  std::map<uintptr_t, size_t> parameter_index_;  // parameter object -> its place in parameters_
};

// The (attribute, helper) pairs on `model`'s stack that are not in `before`.
py::list attached_since(py::handle model, const py::list& before) {
  py::list out;
  for (py::handle entry : installed_helpers(model)) {
    py::object helper = py::tuple(py::reinterpret_borrow<py::object>(entry))[1];
    bool old = false;
    for (py::handle b : before) old = old || helper.is(py::tuple(py::reinterpret_borrow<py::object>(b))[1]);
    if (!old) out.append(entry);
  }
  return out;
}

// After `a` applied: every helper it attached (on `model`'s stack since `before_a`) is marked with
// it, so that later whittles know which algorithms are on the model.
void mark_helpers(const Chosen& a, py::handle model, const py::list& before_a) {
  for (py::handle entry : installed_helpers(model))
    if (!holds_helper(before_a, helper_of(entry))) mark_helper_algorithm(helper_of(entry), a.group, a.name);
}

// Groups whose algorithms build, when applied, on the helper of another group they find on the
// model: a resampler wraps the cache helper's schedule so that the step after each stage change is
// computed, and resets its caches at a resolution change. A cacher whittled after it would go
// unseen and reuse outputs of the other resolution; one whittle applies the cacher first.
constexpr std::pair<const char*, const char*> kBuildsOn[] = {{"resampler", "cacher"}};

// Refuses an algorithm of `chosen` whose group an algorithm already on the model builds on.
void check_order(const std::vector<Chosen>& chosen, py::handle model) {
  for (const Chosen& a : chosen)
    for (py::handle entry : installed_helpers(model)) {
      auto origin = helper_algorithm(helper_of(entry));
      if (!origin) continue;
      for (const auto& [builder, base] : kBuildsOn)
        if (origin->first == builder && a.group == base)
          throw py::value_error(describe(a) + " cannot be whittled onto a model that the " + origin->first + " '" +
                                origin->second + "' already works on: the " + origin->first +
                                " builds on the " + a.group + " it finds when it is applied. Whittle both in one "
                                "call, or destroy() the " + origin->first + "'s whittle first.");
    }
}

// The helpers of `before` (the stack before this whittle) that this whittle's helpers (`attached`)
// replaced on their attribute, with their place on the stack and whether they were switched on.
std::vector<Replaced> replaced_by(py::handle model, const py::list& before, const std::vector<bool>& enabled,
                                  const py::list& attached) {
  std::vector<Replaced> out;
  py::list now = installed_helpers(model);
  for (size_t i = 0; i < py::len(before); ++i) {
    py::tuple entry(py::reinterpret_borrow<py::object>(before[i]));
    if (holds_helper(now, entry[1])) continue;
    std::string attribute = py::str(entry[0]).cast<std::string>();
    py::object holder = py::getattr(model, attribute.c_str(), py::none());
    if (holds_helper(attached, holder)) out.push_back({holder, attribute, entry[1], i, enabled[i]});
  }
  return out;
}

// The folders that a whittle creates for its configuration's cache directory, so that a failed
// whittle takes them away again: the cache directory itself and the missing folders above it, made
// by an algorithm that writes there; the folders that appear inside a cache directory that existed
// before; and the private temporary folder the configuration makes on the first read of an unset
// cache directory. Nothing that existed before the whittle is touched: a folder that did not exist
// holds only what this whittle put there, and files that appear directly in an existing cache
// directory stay, since they may be the user's. Links are never followed or removed.
class CreatedFolders {
 public:
  explicit CreatedFolders(py::handle config) : config_(py::reinterpret_borrow<py::object>(config)) {
    os_ = import("os");
    try {
      record();
    } catch (py::error_already_set&) {
      // a cache directory that cannot be looked at: the whittle goes on, and nothing will be removed
      unset_ = false, top_ = py::none(), children_ = py::none();
    }
  }

  // Removes what the failed whittle created; the text of the first error, if one stopped it.
  std::optional<std::string> remove() {
    std::optional<std::string> error;
    auto guarded = [&](py::handle folder) {
      try {
        if (real_folder(folder)) import("shutil", "rmtree")(folder);
      } catch (py::error_already_set& e) {
        if (!error) error = py::str(e.value()).cast<std::string>();
      }
    };
    try {
      remove_created(guarded);
    } catch (py::error_already_set& e) {
      if (!error) error = py::str(e.value()).cast<std::string>();
    }
    return error;
  }

 private:
  void record() {
    py::object path = os_.attr("path");
    py::object set = py::getattr(config_, "_cache_dir", py::none());
    if (set.is_none()) {
      unset_ = true;
      return;
    }
    dir_ = path.attr("abspath")(os_.attr("fspath")(set));
    if (py::bool_(path.attr("lexists")(dir_))) {
      if (real_folder(dir_)) children_ = py::set(os_.attr("listdir")(dir_));
      return;
    }
    py::object top = dir_;
    for (;;) {
      py::object parent = path.attr("dirname")(top);
      if (parent.equal(top) || py::bool_(path.attr("lexists")(parent))) break;
      top = parent;
    }
    top_ = top;
  }

  template <class Guarded>
  void remove_created(Guarded& guarded) {
    if (unset_) {
      py::object made = py::getattr(config_, "_cache_dir", py::none());
      if (!made.is_none()) {
        guarded(made);
        config_.attr("_cache_dir") = py::none();  // the next read makes a new one, as before the whittle
      }
    } else if (!top_.is_none()) {
      guarded(top_);
    } else if (!children_.is_none() && real_folder(dir_)) {
      for (py::handle name : py::list(os_.attr("listdir")(dir_)))
        if (!children_.contains(name)) guarded(os_.attr("path").attr("join")(dir_, name));
    }
  }

  bool real_folder(py::handle p) const {
    py::object path = os_.attr("path");
    return py::bool_(path.attr("isdir")(p)) && !py::bool_(path.attr("islink")(p));
  }

  py::object config_, os_;
  bool unset_ = false;
  py::object dir_ = py::none();       // the cache directory, absolute
  py::object top_ = py::none();       // the topmost missing folder on the way to it
  py::object children_ = py::none();  // the names in the cache directory, when it existed
};

}  // namespace

PLIXA_MODULE(whittling, m) {
  m.doc() = "whittle: applies the algorithms a WhittleConfig chooses to a model.";
  py::object base = import("plixa.algorithms.base");
  m.attr("WHITTLE_ORDER") = base.attr("ALGORITHM_GROUPS");

  py::object WhittleConfig = import("plixa.config.whittle_config", "WhittleConfig");
  py::object PrefixWrapper = import("plixa.config.whittle_config", "WhittleConfigPrefixWrapper");
  py::object PlixaModel = import("plixa.engine.plixa_model", "PlixaModel");
  py::object check_combination = import("plixa.whittle", "check_algorithm_combination");
  py::object log = import("plixa.logging", "plixa_logger");

  def_function(
      m, "whittle", "(model, whittle_config)",
      "Applies the algorithms that `whittle_config` chooses to `model`, group by group in the framework's order, "
      "after the chosen algorithms were found compatible with each other (ValueError naming two that are "
      "not) and every one of them has accepted the model and been prepared; returns the result wrapped in a "
      "PlixaModel, whose destroy() takes this whittle's helpers off again. A PlixaModel given as `model` "
      "stands for the model it wraps. All or nothing: when an algorithm fails, what the algorithms of this "
      "call changed is put back before the exception reaches the caller.",
      [=](Call& c) {
        py::object model = c["model"];
        py::object config = c["whittle_config"];
        if (!py::isinstance(config, WhittleConfig)) raise_type("whittle_config", "WhittleConfig", config);
        auto run = [&]() -> py::object {
          if (py::isinstance(model, PlixaModel)) {
            // whittling a whittled model again adds to the same model; the new wrapper owns the new helpers
            py::dict own = model.attr("__dict__");
            model = own.contains("model") ? py::object(own["model"]) : py::object(py::none());
            if (model.is_none()) throw py::value_error("This PlixaModel was destroyed; it holds no model to whittle.");
          }

          // the known groups in order, then those of other algorithms
          py::list groups(base.attr("algorithm_groups")());

          std::vector<Chosen> chosen;
          for (py::handle group : groups) {
            if (!config.attr("__contains__")(group).cast<bool>()) continue;
            py::object name = config[group];
            if (name.is_none()) continue;
            py::object cls = base.attr("get_algorithm")(group, name);
            std::string algorithm = name.cast<std::string>();
            chosen.push_back(
                {group.cast<std::string>(), algorithm, cls(), PrefixWrapper(config, py::str(algorithm + "_"))});
          }

          check_combination(config, py::none(), model);
          check_order(chosen, model);
          for (const Chosen& a : chosen) {
            check_requirements(a, config);
            if (!py::bool_(a.algorithm.attr("model_check_fn")(model)))
              throw py::value_error(describe(a) + " cannot be applied to a model of class " + type_name(model) + ".");
            a.algorithm.attr("_check_config")(model, a.config);
          }

          Journal journal(model);
          py::list before = installed_helpers(model);
          std::vector<bool> enabled_before;
          for (py::handle entry : before) enabled_before.push_back(is_enabled(helper_of(entry)));
          py::object applied = model;
          try {
            for (const Chosen& a : chosen) {
              a.algorithm.attr("import_algorithm_packages")();
              if (py::hasattr(a.algorithm, "_pre_whittle_hook")) a.algorithm.attr("_pre_whittle_hook")(model, a.config);
            }
            for (const Chosen& a : chosen) {
              log.attr("info")("Applying " + describe(a) + ".");
              py::list before_a = installed_helpers(applied);
              applied = a.algorithm.attr("_apply")(applied, a.config);
              mark_helpers(a, applied, before_a);
            }
          } catch (py::error_already_set& e) {
            // the caller gets the algorithm's own exception; what rolling back found goes into its notes
            auto note = [&](const std::string& text) {
              if (py::hasattr(e.value(), "add_note")) e.value().attr("add_note")(text);
            };
            try {
              std::vector<std::string> changed = journal.roll_back(applied);
              if (!changed.empty()) {
                std::string names;
                for (size_t i = 0; i < changed.size() && i < 5; ++i) names += (i ? ", " : "") + changed[i];
                if (changed.size() > 5) names += ", ...";
                note("whittle put the model back as it was, except for the weights of " +
                     std::to_string(changed.size()) + " parameter(s) that were changed in place before the failure (" +
                     names + ").");
              }
            } catch (py::error_already_set& undo) {
              note("whittle could not put the model back completely: " + py::str(undo.value()).cast<std::string>());
            }
            throw;
          }
          py::object result = PlixaModel(applied);
          py::list attached = attached_since(applied, applied.is(model) ? before : py::list());
          import("builtins", "object").attr("__setattr__")(result, "_helpers", attached);
          if (applied.is(model)) {
            std::vector<Replaced> records = replaced_helpers(model);
            for (Replaced& r : replaced_by(model, before, enabled_before, attached)) records.push_back(std::move(r));
            set_replaced_helpers(model, records);
          }
          return result;
        };
        CreatedFolders folders(config);
        try {
          return run();
        } catch (py::error_already_set& e) {
          if (auto error = folders.remove())
            if (py::hasattr(e.value(), "add_note"))
              e.value().attr("add_note")("whittle could not remove the folders it created: " + *error);
          throw;
        } catch (...) {
          if (auto error = folders.remove())
            log.attr("warning")("whittle could not remove the folders it created: " + *error);
          throw;
        }
      });

  def_function(
      m, "_hand_over_original", "(parameter, replaced, kept)",
      "For an algorithm that replaced the tensor of `parameter` (a torch Parameter) during a whittle and keeps "
      "`kept`, an exact copy of the replaced tensor `replaced` (typically in CPU memory while the model is on an "
      "accelerator): every running whittle that holds `replaced` as the parameter's original, while the "
      "parameter holds another tensor, holds `kept` instead, lets go of `replaced`, and when it fails puts "
      "`kept` back on the parameter's device. Returns how many running whittles took the copy (0 outside a "
      "whittle).",
      [](Call& c) {
        py::object parameter = c["parameter"], replaced = c["replaced"], kept = c["kept"];
        py::object Tensor = import("torch", "Tensor");
        for (const char* argument : {"parameter", "replaced", "kept"})
          if (!py::isinstance(c[argument], Tensor)) raise_type(argument, "torch.Tensor", c[argument]);
        if (!replaced.attr("shape").equal(kept.attr("shape")) || !replaced.attr("dtype").equal(kept.attr("dtype")))
          throw py::value_error("`kept` must have the shape and dtype of `replaced`, got " +
                                py::repr(kept.attr("shape")).cast<std::string>() + " " +
                                py::str(kept.attr("dtype")).cast<std::string>() + " for " +
                                py::repr(replaced.attr("shape")).cast<std::string>() + " " +
                                py::str(replaced.attr("dtype")).cast<std::string>() + ".");
        int taken = 0;
        for (Journal* journal : running_journals) taken += journal->adopt(parameter, replaced, kept) ? 1 : 0;
        return taken;
      });
}
