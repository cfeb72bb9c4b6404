// PlixaAlgorithm: the base of every algorithm, and the registry that maps an algorithm group ("cacher",
// "quantizer", ...) and an algorithm name to the algorithm's class.
//
// A concrete algorithm is a subclass that sets `algorithm_name` in its own class body and inherits
// `algorithm_group` from its group's base (PlixaCacher, ...). Subclasses register themselves:
// __init_subclass__ registers a class whose body already holds `algorithm_name` (a class statement in
// Python), and remembers every other subclass as pending. A class built from C++ gets its attributes
// only after it has been created, so it is still pending when __init_subclass__ runs; pending
// classes are registered as soon as the registry is next read and they carry `algorithm_name`.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Group keys that the framework knows whether or not an algorithm of the group is registered, so a
// configuration can always name them (as None). Registering an algorithm of another group adds it.
const char* const kGroups[] = {"factorizer", "pruner",  "distiller", "quantizer", "recoverer", "cacher",
                               "resampler",  "distributer", "kernel", "enhancer", "decoder", "compiler"};

struct Registry {
  py::dict groups;    // group -> {name: class}, in registration order
  py::list pending;   // subclasses without an own algorithm_name (yet)
  int64_t generation = 0;  // changes whenever the registered set changes
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process, like the classes it holds
  return *r;
}

bool defines_name(py::handle cls) { return cls.attr("__dict__").contains("algorithm_name"); }

std::string class_path(py::handle cls) {
  return py::str(cls.attr("__module__")).cast<std::string>() + "." +
         py::str(cls.attr("__qualname__")).cast<std::string>();
}

// Adds `cls` under its group and name. The same class again is a no-op; a redefinition of a class
// (same module and qualified name, e.g. a reloaded module) replaces the old one; any other class
// holding the name, in this group or another (configuration keys are "<name>_<hyperparameter>",
// so names are unique across groups), is refused.
void add(py::handle cls) {
  Registry& r = registry();
  std::string name = exact_str(cls.attr("algorithm_name"), "algorithm_name");
  py::object group_obj = py::getattr(cls, "algorithm_group", py::none());
  if (group_obj.is_none())
    throw py::type_error(class_path(cls) + " sets algorithm_name but belongs to no algorithm group; derive it "
                         "from a group base such as PlixaCacher.");
  std::string group = exact_str(group_obj, "algorithm_group");
  if (name.empty()) throw py::value_error(class_path(cls) + " has an empty algorithm_name.");

  for (auto item : r.groups) {
    py::dict members = py::reinterpret_borrow<py::dict>(item.second);
    if (!members.contains(name.c_str())) continue;
    py::object holder = members[name.c_str()];
    if (holder.is(cls)) return;
    bool redefinition = item.first.cast<std::string>() == group && class_path(holder) == class_path(cls);
    if (!redefinition)
      throw py::value_error("The algorithm name '" + name + "' of " + class_path(cls) + " is already taken by " +
                            class_path(holder) + " (group '" + item.first.cast<std::string>() + "').");
  }
  if (!r.groups.contains(group.c_str())) r.groups[group.c_str()] = py::dict();
  py::dict members = r.groups[group.c_str()];
  members[name.c_str()] = cls;
  ++r.generation;
}

void drop_pending(py::handle cls) {
  Registry& r = registry();
  py::list kept;
  for (py::handle c : r.pending)
    if (!c.is(cls)) kept.append(c);
  r.pending = kept;
}

// Registers the pending classes that now carry their algorithm_name. A class that fails to register
// stays pending, so the error is raised again at every read rather than forgotten.
void settle() {
  Registry& r = registry();
  if (py::len(r.pending) == 0) return;
  py::list still;
  py::list ready;
  for (py::handle c : r.pending) (defines_name(c) ? ready : still).append(c);
  if (py::len(ready) == 0) return;
  r.pending = still;
  for (size_t i = 0; i < py::len(ready); ++i) {
    try {
      add(ready[i]);
    } catch (...) {
      for (size_t j = i; j < py::len(ready); ++j) r.pending.append(ready[j]);
      throw;
    }
  }
}

py::dict snapshot() {
  settle();
  py::dict out;
  for (auto item : registry().groups) out[item.first] = py::dict(py::reinterpret_borrow<py::dict>(item.second));
  return out;
}

std::string quoted_names(py::handle members) {
  std::string out;
  for (py::handle name : members) {
    if (!out.empty()) out += ", ";
    out += "'" + name.cast<std::string>() + "'";
  }
  return out.empty() ? "none" : out;
}

}  // namespace

PLIXA_MODULE(base, m) {
  py::tuple groups(std::size(kGroups));
  for (size_t i = 0; i < std::size(kGroups); ++i) groups[i] = py::str(kGroups[i]);
  m.attr("ALGORITHM_GROUPS") = groups;

  ClassBuilder algorithm(m, "PlixaAlgorithm", {}, abc_meta(),
                         "Base of every algorithm: class attributes describing it and the operations the "
                         "framework calls to check, prepare and apply it.");
  py::object mapping_proxy = import("types", "MappingProxyType");
  // Read-only defaults: a subclass sets its own values instead of changing the shared ones.
  algorithm.attr("algorithm_group", py::none())
      .attr("references", mapping_proxy(py::dict()))
      .attr("tokenizer_required", py::bool_(false))
      .attr("processor_required", py::bool_(false))
      .attr("runs_on", py::make_tuple("cpu"))
      .attr("dataset_required", py::bool_(false))
      .attr("compatible_algorithms", mapping_proxy(py::dict()))
      .attr("save_fn", py::none());

  algorithm.def_classmethod("__init_subclass__", "(cls, **kwargs)", [](Call& c) {
    py::object sub = c["cls"];
    c.super().attr("__init_subclass__")(**c.var_kwargs());
    if (defines_name(sub)) {
      add(sub);
    } else {
      registry().pending.append(sub);
    }
    return py::none();
  });

  algorithm.def("get_hyperparameters", "(self)", [](Call&) { return py::object(py::list()); });
  algorithm.abstract("model_check_fn", "(self, model)");
  algorithm.abstract("_apply", "(self, model, whittle_config)");
  algorithm.def("import_algorithm_packages", "(self)", [](Call&) { return py::object(py::dict()); });
  algorithm.finish();

  def_function(m, "register_algorithm", "(cls)", [](Call& c) {
    py::object target = c["cls"];
    settle();
    add(target);
    drop_pending(target);
    return py::none();
  });

  def_function(m, "unregister_algorithm", "(cls)", [](Call& c) {
    py::object target = c["cls"];
    Registry& r = registry();
    drop_pending(target);
    for (auto item : r.groups) {
      py::dict members = py::reinterpret_borrow<py::dict>(item.second);
      for (auto entry : members) {
        if (entry.second.is(target)) {
          members.attr("pop")(entry.first);
          ++r.generation;
          return py::none();
        }
      }
    }
    return py::none();
  });

  def_function(m, "registered_algorithms", "()", [](Call&) { return py::object(snapshot()); });

  def_function(m, "get_algorithm", "(group, name)", [](Call& c) {
    std::string group = exact_str(c["group"], "group");
    py::object name = c["name"];
    py::dict all = snapshot();
    py::dict members = all.contains(group.c_str()) ? py::dict(all[group.c_str()]) : py::dict();
    if (!PyUnicode_Check(name.ptr()) || !members.contains(name))
      throw py::key_error("No algorithm " + py::repr(name).cast<std::string>() + " in the group '" + group +
                          "'; registered: " + quoted_names(members) + ".");
    return py::object(members[name]);
  });

  // Changes whenever an algorithm is registered or removed; configurations rebuild their space on it.
  def_function(m, "registry_generation", "()", [](Call&) {
    settle();
    return py::object(py::int_(registry().generation));
  });
}
