// PlixaAlgorithm: the base of every algorithm, the algorithm groups, and the registry that maps an
// algorithm group ("cacher", "quantizer", ...) and an algorithm name to the algorithm's class.
//
// Algorithms are known in two ways. A package declares each of its algorithms by group, name and
// module (declare_algorithm) without importing the module: declaring is cheap, and one broken or
// heavy library then costs only the configurations that choose its algorithm. The module is
// imported the first time the algorithm's class is asked for (get_algorithm), and its class then
// registers itself like any other. A subclass defined anywhere else registers without a
// declaration.
//
// A concrete algorithm is a subclass that sets `algorithm_name` in its own class body and inherits
// `algorithm_group` from its group's base (PlixaCacher, ...). Subclasses register themselves in
// __init_subclass__, which sees the whole class body (a class statement in Python, a finished
// ClassBuilder in C++); a subclass without an own `algorithm_name` (a group base, an abstract
// intermediate) is no algorithm. register_algorithm registers any other class explicitly.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The algorithm groups in the order whittle applies them, each with the module and class of its
// base where one exists (the framework's own, or that of the package that serves the group). Quality-costing steps come first and the recoverer right after
// them, so it trains on the pruned and quantized model before any hook wraps the backbone; the
// cacher comes before the resampler, the distributer and the enhancers, which build on its helper.
// A configuration always holds these group keys (None when nothing is chosen); registering an
// algorithm of another group appends that group.
struct Group {
  const char* name;
  const char* base_module;  // null: no base class yet
  const char* base_class;
};
const Group kGroups[] = {
    {"factorizer", nullptr, nullptr}, {"pruner", "plixa.algorithms.pruning", "PlixaPruner"},
    {"distiller", nullptr, nullptr},  {"quantizer", "plixa.algorithms.quantization", "PlixaQuantizer"},
    {"recoverer", "plixa_pro.algorithms.recovery", "PlixaRecoverer"},  {"cacher", "plixa.algorithms.caching", "PlixaCacher"},
    {"resampler", "plixa_pro.algorithms.resampling", "PlixaResampler"},  {"distributer", "plixa_pro.algorithms.distributing", "PlixaDistributer"},
    {"kernel", nullptr, nullptr},     {"enhancer", "plixa_pro.algorithms.enhancers", "PlixaEnhancer"},
    {"decoder", "plixa_pro.algorithms.decoding", "PlixaDecoder"},    {"compiler", nullptr, nullptr},
};

// Everything lives in Python containers: a class being imported runs arbitrary Python, during which
// another thread may change the registry, and a Python container stays valid under that where a
// C++ one being iterated would not.
struct Registry {
  // name -> entry {"group", "module", "class" (None until loaded), "failure" (None or the exception
  // that importing the module raised)}; names are unique across groups, since configuration keys
  // are "<name>_<hyperparameter>"
  py::dict entries;
  py::dict groups;         // group -> list of its names, in order of declaration or registration
  int64_t generation = 0;  // changes whenever the declared or loaded set changes
  py::object log;
};

// Set once at module init (Python objects may not be built in a static initializer); lives as long
// as the process, like the classes it holds.
Registry* state = nullptr;

Registry& registry() { return *state; }

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

void changed() { ++registry().generation; }

bool defines_name(py::handle cls) { return cls.attr("__dict__").contains("algorithm_name"); }

std::string class_path(py::handle cls) {
  return py::str(cls.attr("__module__")).cast<std::string>() + "." +
         py::str(cls.attr("__qualname__")).cast<std::string>();
}

std::string str_of(py::handle value) { return py::str(value).cast<std::string>(); }

py::list group_names(const std::string& group) {
  Registry& r = registry();
  if (!r.groups.contains(group)) r.groups[py::str(group)] = py::list();
  return r.groups[py::str(group)];
}

std::optional<py::dict> entry_of(const std::string& name) {
  Registry& r = registry();
  if (!r.entries.contains(name)) return std::nullopt;
  return py::dict(r.entries[py::str(name)]);
}

void add_entry(const std::string& group, const std::string& name, py::object module, py::object cls) {
  py::dict entry;
  entry["group"] = py::str(group);
  entry["module"] = module;
  entry["class"] = cls;
  entry["failure"] = py::none();
  registry().entries[py::str(name)] = entry;
  group_names(group).append(py::str(name));
  changed();
}

void remove_entry(const std::string& name) {
  Registry& r = registry();
  std::optional<py::dict> entry = entry_of(name);
  if (!entry) return;
  py::list names = group_names(str_of((*entry)["group"]));
  names.attr("remove")(py::str(name));
  r.entries.attr("pop")(py::str(name));
  changed();
}

std::string describe(const py::dict& entry, const std::string& name) {
  return "the " + str_of(entry["group"]) + " '" + name + "'";
}

// Adds `cls` under its group and name. The same class again is a no-op; a redefinition of a class
// (same module and qualified name, e.g. a reloaded module) replaces the old one; a class of the
// group and module that declared the name takes the declaration's place; any other holder of the
// name, declared or registered, in this group or another, is refused.
void add(py::handle cls) {
  std::string name = exact_str(cls.attr("algorithm_name"), "algorithm_name");
  py::object group_obj = py::getattr(cls, "algorithm_group", py::none());
  if (group_obj.is_none())
    throw py::type_error(class_path(cls) +
                         " sets algorithm_name but belongs to no algorithm group; derive it "
                         "from a group base such as PlixaCacher.");
  std::string group = exact_str(group_obj, "algorithm_group");
  if (name.empty()) throw py::value_error(class_path(cls) + " has an empty algorithm_name.");
  std::string module = str_of(cls.attr("__module__"));

  std::optional<py::dict> entry = entry_of(name);
  if (!entry) {
    add_entry(group, name, py::str(module), py::reinterpret_borrow<py::object>(cls));
    return;
  }
  py::object holder = (*entry)["class"];
  if (holder.is(cls)) return;
  bool same_group = str_of((*entry)["group"]) == group;
  bool takes_declaration = holder.is_none() && same_group && str_of((*entry)["module"]) == module;
  bool redefinition = !holder.is_none() && same_group && class_path(holder) == class_path(cls);
  if (!takes_declaration && !redefinition) {
    std::string taken = holder.is_none() ? "declared for the module '" + str_of((*entry)["module"]) + "'"
                                         : "already taken by " + class_path(holder);
    throw py::value_error("The algorithm name '" + name + "' of " + class_path(cls) + " is " + taken + " (group '" +
                          str_of((*entry)["group"]) + "').");
  }
  (*entry)["class"] = py::reinterpret_borrow<py::object>(cls);
  (*entry)["failure"] = py::none();
  changed();
}

void declare(const std::string& group, const std::string& name, const std::string& module) {
  if (group.empty() || name.empty() || module.empty())
    throw py::value_error("An algorithm is declared with a non-empty group, name and module.");
  std::optional<py::dict> entry = entry_of(name);
  if (!entry) {
    add_entry(group, name, py::str(module), py::none());
    return;
  }
  if (str_of((*entry)["group"]) == group && str_of((*entry)["module"]) == module) return;
  throw py::value_error("The algorithm name '" + name + "' cannot be declared for the " + group + " module '" + module +
                        "': it belongs to the " + str_of((*entry)["group"]) + " of the module '" +
                        str_of((*entry)["module"]) + "'.");
}

// ImportError(message) raised from `cause`.
[[noreturn]] void raise_import_error(const std::string& message, py::handle cause) {
  py::object error = py::module_::import("builtins").attr("ImportError")(message);
  if (cause) error.attr("__cause__") = cause;
  py::set_error(py::type::of(error), error);
  throw py::error_already_set();
}

std::string load_failure(const py::dict& entry, const std::string& name) {
  py::object failure = entry["failure"];
  return describe(entry, name) + " cannot be loaded: importing its module '" + str_of(entry["module"]) + "' failed (" +
         type_name(failure) + ": " + str_of(failure) + ").";
}

// The class of the algorithm `name`, importing its module when it was only declared. A module that
// fails to import, or imports without registering the algorithm, leaves the algorithm unusable
// (remembered: the module is not imported again) and raises ImportError naming both.
py::object load(const std::string& name) {
  std::optional<py::dict> entry = entry_of(name);
  if (!entry) throw py::key_error("No algorithm '" + name + "'.");
  py::object cls = (*entry)["class"];
  if (!cls.is_none()) return cls;
  if (!(*entry)["failure"].is_none()) raise_import_error(load_failure(*entry, name), (*entry)["failure"]);

  std::string module = str_of((*entry)["module"]);
  try {
    py::module_::import(module.c_str());
  } catch (py::error_already_set& e) {
    (*entry)["failure"] = e.value();
    changed();
    raise_import_error(load_failure(*entry, name), e.value());
  }
  entry = entry_of(name);  // the import may have replaced or removed it
  if (!entry) throw py::key_error("No algorithm '" + name + "'.");
  cls = (*entry)["class"];
  if (!cls.is_none()) return cls;
  (*entry)["failure"] =
      py::module_::import("builtins").attr("ImportError")("the module defines no algorithm named '" + name + "'");
  changed();
  raise_import_error(load_failure(*entry, name), (*entry)["failure"]);
}

// Loads every declared algorithm that can be loaded; one that cannot is logged once and left out.
void load_all() {
  py::list names(registry().entries.attr("keys")());
  for (py::handle name_obj : names) {
    std::string name = str_of(name_obj);
    std::optional<py::dict> entry = entry_of(name);
    if (!entry || !(*entry)["class"].is_none()) continue;
    bool failed_before = !(*entry)["failure"].is_none();
    try {
      load(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      if (!failed_before) registry().log.attr("warning")(str_of(e.value()));
    }
  }
}

// group -> {name: entry[field]} of the algorithms whose entry holds a value under `field` ("module":
// every declared one; "class": the loaded ones), groups in their order and without empty groups.
py::dict snapshot_of(const char* field) {
  Registry& r = registry();
  py::dict out;
  for (auto item : py::dict(r.groups)) {
    py::dict members;
    for (py::handle name : py::list(borrow(item.second))) {
      std::optional<py::dict> entry = entry_of(str_of(name));
      if (entry && !(*entry)[field].is_none()) members[name] = (*entry)[field];
    }
    if (py::len(members)) out[item.first] = members;
  }
  return out;
}

py::dict loaded_snapshot() { return snapshot_of("class"); }

std::string quoted_names(py::handle names) {
  std::string out;
  for (py::handle name : names) {
    if (!out.empty()) out += ", ";
    out += "'" + str_of(name) + "'";
  }
  return out.empty() ? "none" : out;
}

// The class of the algorithm `name` of `group`, imported on first use.
py::object get_algorithm(const std::string& group, py::handle name) {
  std::optional<py::dict> entry;
  if (py::isinstance<py::str>(name)) entry = entry_of(str_of(name));
  if (!entry || str_of((*entry)["group"]) != group) {
    py::list names = registry().groups.contains(group) ? py::list(registry().groups[py::str(group)]) : py::list();
    throw py::key_error("No algorithm " + py::repr(name).cast<std::string>() + " in the group '" + group +
                        "'; known: " + quoted_names(names) + ".");
  }
  return load(str_of(name));
}

// A Mapping over rows (group, name, module) known without import: group -> AlgorithmGroupTable, whose
// values are the classes, loaded on access.
void define_tables(py::module_& m) {
  py::object Mapping = import("collections.abc", "Mapping");

  ClassBuilder group_table(m, "AlgorithmGroupTable", {Mapping}, py::object(),
                           "The algorithms of one group by name; a class is imported when it is looked "
                           "up, the names and modules are known before.");
  group_table.def("__init__", "(self, group, rows)", "The algorithms of `group` among rows (group, name, module).",
                  [](Call& c) {
                    py::object self = c.self();
                    std::string group = exact_str(c["group"], "group");
                    py::dict modules;
                    for (py::handle row : c["rows"]) {
                      py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(row));
                      if (py::len(t) != 3) throw py::value_error("A row is (group, name, module).");
                      if (str_of(t[0]) == group) modules[t[1]] = t[2];
                    }
                    self.attr("group") = py::str(group);
                    self.attr("modules") = import("types", "MappingProxyType")(modules);
                    return py::none();
                  });
  group_table.def("__getitem__", "(self, name)", "The class of the algorithm `name`, imported on first use.",
                  [](Call& c) {
                    py::object self = c.self(), name = c["name"];
                    if (!self.attr("modules").contains(name)) throw py::key_error(py::repr(name).cast<std::string>());
                    return get_algorithm(str_of(self.attr("group")), name);
                  });
  group_table.def("__contains__", "(self, name)", "Whether the group has the algorithm `name` (imports nothing).",
                  [](Call& c) { return py::object(py::bool_(c.self().attr("modules").contains(c["name"]))); });
  group_table.def("__iter__", "(self)", [](Call& c) { return py::object(py::iter(c.self().attr("modules"))); });
  group_table.def("__len__", "(self)", [](Call& c) { return py::object(py::int_(py::len(c.self().attr("modules")))); });
  group_table.def("__repr__", "(self)", [](Call& c) {
    py::object self = c.self();
    return py::object(py::str("AlgorithmGroupTable(" + py::repr(self.attr("group")).cast<std::string>() + ", " +
                              py::repr(py::list(self.attr("modules"))).cast<std::string>() + ")"));
  });
  py::object GroupTable = group_table.finish();

  ClassBuilder table(m, "AlgorithmTable", {Mapping}, py::object(),
                     "Algorithms by group and name from rows (group, name, module): the rows are known "
                     "without importing anything, a class is imported when it is looked up.");
  table.def("__init__", "(self, rows)", "The table of rows (group, name, module).", [GroupTable](Call& c) {
    py::object self = c.self();
    py::list rows;
    py::dict groups;
    for (py::handle row : c["rows"]) {
      py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(row));
      if (py::len(t) != 3) throw py::value_error("A row is (group, name, module).");
      rows.append(py::make_tuple(py::str(exact_str(t[0], "group")), py::str(exact_str(t[1], "name")),
                                 py::str(exact_str(t[2], "module"))));
      groups[t[0]] = py::none();
    }
    py::tuple frozen(rows);
    for (auto item : groups) groups[item.first] = GroupTable(item.first, frozen);
    self.attr("rows") = frozen;
    self.attr("_groups") = groups;
    return py::none();
  });
  table.def("__getitem__", "(self, group)", "The AlgorithmGroupTable of `group`.",
            [](Call& c) { return py::object(c.self().attr("_groups")[c["group"]]); });
  table.def("__iter__", "(self)", [](Call& c) { return py::object(py::iter(c.self().attr("_groups"))); });
  table.def("__len__", "(self)", [](Call& c) { return py::object(py::int_(py::len(c.self().attr("_groups")))); });
  table.def("__repr__", "(self)", [](Call& c) {
    py::dict shown;
    for (auto item : py::dict(c.self().attr("_groups"))) shown[item.first] = py::list(borrow(item.second));
    return py::object(py::str("AlgorithmTable(" + py::repr(shown).cast<std::string>() + ")"));
  });
  table.finish();
}

}  // namespace

PLIXA_MODULE(base, m) {
  m.doc() = "Algorithm bases, the algorithm groups, and the registry of algorithms by group and name.";
  state = new Registry();
  state->log = import("plixa.logging", "plixa_logger");

  py::tuple groups(std::size(kGroups));
  for (size_t i = 0; i < std::size(kGroups); ++i) {
    groups[i] = py::str(kGroups[i].name);
    group_names(kGroups[i].name);
  }
  // The groups in the order whittle applies them.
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

  algorithm.def_classmethod("__init_subclass__", "(cls, **kwargs)",
                            "Registers a subclass that sets its own algorithm_name.", [](Call& c) {
                              py::object sub = c["cls"];
                              c.super().attr("__init_subclass__")(**c.var_kwargs());
                              if (defines_name(sub)) add(sub);
                              return py::none();
                            });

  algorithm.def("get_hyperparameters", "(self)", "The algorithm's hyperparameters (none here).",
                [](Call&) { return py::list(); });
  algorithm.abstract("model_check_fn", "(self, model)", "Whether the algorithm can be applied to `model`.");
  algorithm.abstract("_apply", "(self, model, whittle_config)",
                     "Applies the algorithm to `model` with its view of the configuration; returns the model.");
  algorithm.def("import_algorithm_packages", "(self)", "The packages the algorithm needs, by name (none here).",
                [](Call&) { return py::dict(); });
  algorithm.def("_check_config", "(self, model, whittle_config)",
                "Refuses, by raising, a configuration that the algorithm cannot use on `model`; whittle calls it "
                "for every chosen algorithm before anything is applied. Accepts everything here.",
                [](Call&) {});
  algorithm.finish();

  def_function(m, "declare_algorithm", "(group, name, module)",
               "Makes the algorithm known without importing its module, "
               "which is imported when the algorithm is first looked up. Declaring the same row again does "
               "nothing; a name that another group or module holds is refused.",
               [](Call& c) {
                 declare(exact_str(c["group"], "group"), exact_str(c["name"], "name"),
                         exact_str(c["module"], "module"));
                 return py::none();
               });

  def_function(m, "register_algorithm", "(cls)",
               "Registers the algorithm class `cls` under its algorithm_group and algorithm_name (subclasses "
               "that set algorithm_name in their body register themselves).",
               [](Call& c) {
                 add(c["cls"]);
                 return py::none();
               });

  def_function(m, "unregister_algorithm", "(cls)", "Removes a registered class, and with it its declaration.",
               [](Call& c) {
                 py::object target = c["cls"];
                 for (auto item : py::dict(registry().entries)) {
                   if (py::object(py::dict(borrow(item.second))["class"]).is(target)) {
                     remove_entry(str_of(item.first));
                     break;
                   }
                 }
                 return py::none();
               });

  def_function(m, "undeclare_algorithm", "(group, name)",
               "Forgets the algorithm `name` of `group`, declared or registered (its module stays imported).",
               [](Call& c) {
                 std::string group = exact_str(c["group"], "group"), name = exact_str(c["name"], "name");
                 std::optional<py::dict> entry = entry_of(name);
                 if (entry && str_of((*entry)["group"]) == group) remove_entry(name);
                 return py::none();
               });

  def_function(m, "registered_algorithms", "()",
               "group -> {name: class} of every algorithm, importing the declared ones not loaded yet (one that "
               "fails to import is logged and left out).",
               [](Call&) {
                 load_all();
                 return py::object(loaded_snapshot());
               });

  def_function(m, "loaded_algorithms", "()",
               "group -> {name: class} of the algorithms whose module is loaded, importing nothing.",
               [](Call&) { return py::object(loaded_snapshot()); });

  def_function(m, "declared_algorithms", "()",
               "group -> {name: module} of every known algorithm, without importing anything.",
               [](Call&) { return snapshot_of("module"); });

  def_function(m, "algorithm_groups", "()",
               "Every group key: the known groups in whittle order, then the groups of other algorithms.",
               [](Call&) { return py::object(py::tuple(py::list(registry().groups.attr("keys")()))); });

  def_function(m, "algorithm_of_key", "(key)",
               "The (group, name) of the algorithm whose hyperparameter a configuration key is: the longest "
               "known name that prefixes the key followed by \"_\" (\"taylor_auto_max_order\" is taylor_auto's, not "
               "taylor's). None when no name does.",
               [](Call& c) {
                 std::string key = exact_str(c["key"], "key");
                 std::string best;
                 py::object group = py::none();
                 for (auto item : py::dict(registry().entries)) {
                   std::string name = str_of(item.first);
                   if (name.size() > best.size() && key.size() > name.size() &&
                       key.compare(0, name.size(), name) == 0 && key[name.size()] == '_') {
                     best = name;
                     group = py::dict(borrow(item.second))["group"];
                   }
                 }
                 if (best.empty()) return py::object(py::none());
                 return py::object(py::make_tuple(group, py::str(best)));
               });

  def_function(m, "get_algorithm", "(group, name)",
               "The class of an algorithm, importing its module on first use; ImportError names the algorithm "
               "and module when that fails.",
               [](Call& c) { return get_algorithm(exact_str(c["group"], "group"), c["name"]); });

  def_function(m, "group_base", "(group)", "The base class of a group's algorithms (PlixaCacher for \"cacher\").",
               [](Call& c) {
                 std::string group = exact_str(c["group"], "group");
                 for (const Group& g : kGroups)
                   if (group == g.name && g.base_module) return import(g.base_module, g.base_class);
                 throw py::key_error("The framework has no base class for the group '" + group + "'.");
               });

  def_function(m, "registry_generation", "()",
               "Changes whenever an algorithm is declared, loaded, registered or removed; configurations "
               "rebuild their space on it.",
               [](Call&) { return py::object(py::int_(registry().generation)); });

  define_tables(m);
}
