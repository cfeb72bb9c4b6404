// WhittleConfig: the configuration of a whittle run. Item access by key: a group key ("cacher", ...)
// holds the name of the chosen algorithm of that group or None; "<algorithm_name>_<hyperparameter>"
// holds a hyperparameter of an algorithm, with the default that the algorithm declares. Every key
// and value is checked against one ConfigurationSpace of the algorithms.
//
// Algorithms load lazily (see plixa.algorithms.base): a group key is checked against the declared
// names and loads the algorithm it is set to; a hyperparameter key loads the algorithm it belongs
// to. The space holds the hyperparameters of the loaded algorithms, so only what needs every key
// (config_space, keys(), iteration) loads all of them.
//
// Beside the keys, the configuration holds the run's device, cache directory (a temporary one of its
// own unless set), batch size (with a lock that an algorithm sets when it fixes the batch size),
// tokenizer, processor and data module, whose loaders it serves with its batch size.
//
// WhittleConfigPrefixWrapper: the view an algorithm receives, keyed by its own hyperparameter names;
// the configuration's attributes and methods are read through it.
#include <cmath>

#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The space of the loaded algorithms: one categorical per group (None or a declared algorithm name)
// and each loaded algorithm's hyperparameters under "<name>_", active when the group names the
// algorithm.
struct Space {
  int64_t generation = -1;
  py::object space;
  py::dict hyperparameter_names;  // algorithm name -> list of its own hyperparameter names
  py::list groups;
};

// What the configuration uses of other modules. The registry is bound at module init; the
// hyperparameter library (ConfigSpace pulls in scipy.stats, most of a second) is imported the first
// time a space is built or a value checked, so that creating a configuration and choosing algorithms
// costs nothing beyond the chosen algorithms' own modules.
struct Shared {
  py::object base;  // plixa.algorithms.base
  plixa::bridge::LazyObject ConfigurationSpace{"ConfigSpace", "ConfigurationSpace"};
  plixa::bridge::LazyObject Categorical{"ConfigSpace", "CategoricalHyperparameter"};
  plixa::bridge::LazyObject hyperparameters{"ConfigSpace.hyperparameters"};  // the kinds
  py::object Path;      // pathlib.Path
  py::object PathLike;  // os.PathLike
  py::object mkdtemp;   // tempfile.mkdtemp
  py::object os;        // os
  py::object json;      // json
  py::object PlixaDataModule;
  Space space;
};

// Set once at module init (Python objects may not be built in a static initializer); kept for the
// process.
Shared* shared = nullptr;

// A copy: its references stay valid while another thread rebuilds the shared space.
Space current_space() {
  py::object base = shared->base;
  int64_t generation = base.attr("registry_generation")().cast<int64_t>();
  Space& s = shared->space;
  if (s.space && s.generation == generation) return s;

  py::dict declared = base.attr("declared_algorithms")();
  py::dict loaded = base.attr("loaded_algorithms")();
  py::list groups(base.attr("algorithm_groups")());

  py::object space = shared->ConfigurationSpace();
  py::dict names;
  for (py::handle group : groups) {
    py::dict members = declared.contains(group) ? py::dict(declared[group]) : py::dict();
    py::dict classes = loaded.contains(group) ? py::dict(loaded[group]) : py::dict();
    py::list choices;
    choices.append(py::none());
    for (auto member : members) choices.append(member.first);
    py::object group_hp =
        shared->Categorical(group, py::arg("choices") = choices, py::arg("default_value") = py::none());
    space.attr("add")(group_hp);
    for (auto member : classes) {
      py::list hyperparameters = member.second().attr("get_hyperparameters")();
      py::list own;
      for (py::handle hp : hyperparameters) own.append(hp.attr("name"));
      names[member.first] = own;
      if (py::len(hyperparameters) == 0) continue;
      py::object sub = shared->ConfigurationSpace();
      sub.attr("add")(hyperparameters);
      py::dict parent;
      parent["parent"] = group_hp;
      parent["value"] = member.first;
      space.attr("add_configuration_space")(py::arg("prefix") = member.first, py::arg("configuration_space") = sub,
                                            py::arg("delimiter") = "_", py::arg("parent_hyperparameter") = parent);
    }
  }
  s.space = space;
  s.hyperparameter_names = names;
  s.groups = groups;
  s.generation = generation;
  return s;
}

// The space of every algorithm, loading those not loaded yet.
Space full_space() {
  shared->base.attr("registered_algorithms")();
  return current_space();
}

bool is_group(py::handle key) {
  return py::isinstance<py::str>(key) && shared->base.attr("algorithm_groups")().contains(key);
}

// Loads the algorithm whose hyperparameter `key` is, if any; its failure to load is raised.
void load_owner(py::handle key) {
  py::object owner = shared->base.attr("algorithm_of_key")(key);
  if (!owner.is_none()) shared->base.attr("get_algorithm")(*owner);
}

std::string joined(py::handle items, bool quoted) {
  std::string out;
  for (py::handle item : items) {
    if (!out.empty()) out += ", ";
    out += quoted ? py::repr(item).cast<std::string>() : py::str(item).cast<std::string>();
  }
  return out;
}

[[noreturn]] void unknown_key(const Space& s, const std::string& key) {
  // the longest loaded algorithm name that prefixes the key ("taylor_auto" before "taylor")
  std::string algorithm;
  for (auto item : s.hyperparameter_names) {
    std::string name = item.first.cast<std::string>();
    if (key.rfind(name + "_", 0) == 0 && name.size() > algorithm.size()) algorithm = name;
  }
  if (!algorithm.empty()) {
    py::object own = s.hyperparameter_names[algorithm.c_str()];
    std::string listed = py::len(own) ? joined(own, true) : "none";
    throw py::key_error("Unknown configuration key '" + key + "': the algorithm '" + algorithm +
                        "' has no hyperparameter '" + key.substr(algorithm.size() + 1) + "'; its hyperparameters are " +
                        listed + ".");
  }
  throw py::key_error("Unknown configuration key '" + key + "'. The keys are the algorithm groups (" +
                      joined(s.groups, true) +
                      ") and '<algorithm_name>_<hyperparameter>' for the hyperparameters of a registered "
                      "algorithm.");
}

py::object hyperparameter(const Space& s, py::handle key_obj) {
  std::string key = exact_str(key_obj, "key");
  if (!s.space.contains(key_obj)) unknown_key(s, key);
  return s.space[key_obj];
}

bool is_kind(py::handle hp, const char* kind) { return py::isinstance(hp, shared->hyperparameters.get().attr(kind)); }

// Python equality that never raises (an array compared with a choice is simply not that choice),
// with bool kept apart from the numbers: True is no value of an integer range, 1 no value of a
// Boolean.
bool same_value(py::handle value, py::handle choice) {
  if (choice.is_none() || value.is_none()) return value.is(choice);
  if (py::isinstance<py::bool_>(value) != py::isinstance<py::bool_>(choice)) return false;
  try {
    return value.equal(choice);
  } catch (py::error_already_set&) {
    return false;
  }
}

py::object choices_of(py::handle hp) {
  if (is_kind(hp, "CategoricalHyperparameter")) return hp.attr("choices");
  if (is_kind(hp, "OrdinalHyperparameter")) return hp.attr("sequence");
  if (is_kind(hp, "Constant")) return py::make_tuple(hp.attr("value"));
  return py::object();
}

bool admits(py::handle hp, py::handle value) {
  if (py::object choices = choices_of(hp)) {
    for (py::handle choice : choices)
      if (same_value(value, choice)) return true;
    return false;
  }
  if (is_kind(hp, "NumericalHyperparameter")) {
    // a real number: not None, bool or text (real_number refuses those and what has no float value)
    if (py::isinstance<py::bool_>(value)) return false;
    double x;
    try {
      x = real_number(value, "value");
    } catch (py::type_error&) {
      return false;
    }
    double lower = hp.attr("lower").cast<double>(), upper = hp.attr("upper").cast<double>();
    if (!(x >= lower && x <= upper)) return false;  // NaN is outside
    if (is_kind(hp, "IntegerHyperparameter")) return std::trunc(x) == x;
    return true;
  }
  // another kind: ConfigSpace's own test
  try {
    return py::bool_(hp.attr("legal_value")(value)).cast<bool>();
  } catch (py::error_already_set&) {
    return false;
  }
}

std::string allowed_values(py::handle hp) {
  if (py::object choices = choices_of(hp)) return joined(choices, true);
  if (is_kind(hp, "NumericalHyperparameter"))
    return std::string(is_kind(hp, "IntegerHyperparameter") ? "an integer" : "a number") + " from " +
           py::repr(hp.attr("lower")).cast<std::string>() + " to " + py::repr(hp.attr("upper")).cast<std::string>();
  return py::str(hp).cast<std::string>();
}

py::dict values_of(py::handle self) { return self.attr("_values"); }

// The item that names the configuration's cache directory rather than a hyperparameter; views pass
// it on unprefixed.
constexpr const char* kCacheDirKey = "cache_dir";

py::object required_data(py::handle self) {
  py::object data = self.attr("data");
  if (data.is_none())
    throw py::value_error("The configuration has no data: set `data` to a PlixaDataModule first.");
  return data;
}

// The names of a group's declared algorithms.
py::list group_members(py::handle group) {
  py::dict declared = shared->base.attr("declared_algorithms")();
  return declared.contains(group) ? py::list(declared[group]) : py::list();
}


// The keys of the algorithms a configuration chooses, in group order: each chosen group, then that
// algorithm's hyperparameters under their configuration keys. With `every_group`, the groups that
// choose nothing are listed too (the active keys of the configuration, as the space sees them). An
// algorithm that is no longer registered keeps only its group.
py::list active_keys(py::handle self, bool every_group) {
  Space s = current_space();
  py::dict values = values_of(self);
  py::list out;
  for (py::handle group : s.groups) {
    py::object chosen = values.contains(group) ? py::object(values[group]) : py::object(py::none());
    if (chosen.is_none()) {
      if (every_group) out.append(group);
      continue;
    }
    out.append(group);
    if (!s.hyperparameter_names.contains(chosen)) continue;
    std::string prefix = py::str(chosen).cast<std::string>() + "_";
    for (py::handle own : py::list(s.hyperparameter_names[chosen])) out.append(py::str(prefix + py::str(own).cast<std::string>()));
  }
  return out;
}

// The name of the file save_to_json writes into its folder.
constexpr const char* kJsonFile = "whittle_config.json";

// A str or path-like argument as the str path it names.
py::object path_arg(py::handle value, const char* name) {
  if (!py::isinstance<py::str>(value) && !py::isinstance(value, shared->PathLike))
    raise_type(name, "str or os.PathLike", value);
  return shared->os.attr("fspath")(value);
}

// Writes `text` to `target` through a temporary file in the same folder, so that a reader sees the
// old file or the new one, never a part.
void write_atomically(py::handle folder, py::handle target, const std::string& text) {
  py::tuple made = import("tempfile", "mkstemp")(py::arg("dir") = folder, py::arg("prefix") = ".whittle_config.",
                                                 py::arg("suffix") = ".tmp");
  py::object tmp = made[1];
  try {
    py::object file = shared->os.attr("fdopen")(made[0], "w", py::arg("encoding") = "utf-8");
    try {
      file.attr("write")(text);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    shared->os.attr("replace")(tmp, target);
  } catch (...) {
    py::object exists = shared->os.attr("path").attr("exists")(tmp);
    if (py::bool_(exists)) shared->os.attr("remove")(tmp);
    throw;
  }
}

}  // namespace

PLIXA_MODULE(whittle_config, m) {
  m.doc() = "The configuration of a whittle run and the prefixed view an algorithm reads it through.";
  shared = new Shared();
  shared->base = import("plixa.algorithms.base");
  shared->Path = import("pathlib", "Path");
  shared->PathLike = import("os", "PathLike");
  shared->mkdtemp = import("tempfile", "mkdtemp");
  shared->os = import("os");
  shared->json = import("json");
  shared->PlixaDataModule = import("plixa.data.plixa_datamodule", "PlixaDataModule");

  ClassBuilder config(m, "WhittleConfig", {}, py::object(),
                      "Configuration of a whittle run: the algorithm of each group, the algorithms' "
                      "hyperparameters under '<algorithm_name>_<hyperparameter>', and the run's device, "
                      "cache directory, batch size, tokenizer, processor and data.");

  config.def("__init__", "(self)", "An empty configuration: nothing chosen, every hyperparameter at its default.",
             [](Call& c) {
               py::object self = c.self();
               self.attr("_values") = py::dict();
               self.attr("device") = py::str("cpu");
               self.attr("cache_dir") = py::none();
               self.attr("batch_size") = py::int_(1);
               self.attr("_batch_size_locked") = py::bool_(false);
               self.attr("tokenizer") = py::none();
               self.attr("processor") = py::none();
               self.attr("data") = py::none();
               self.attr("_cache_root") = py::none();
               self.attr("_prepare_saving") = py::bool_(false);
               return py::none();
             });

  // The cache directory: where algorithms keep what they write during a run (checkpoints, saved
  // adapters, ...). Set to a path (str or path-like) it is that path; unset (None), the first read
  // creates a private temporary directory for this configuration (mkdtemp: unique, owner-only) and
  // keeps answering it. The configuration never deletes it: its files may be what the user wants to
  // keep, and removing a cache between trials is the tuner's explicit act.
  py::object cache_dir_get = make_method(
      "WhittleConfig.cache_dir", "(self)",
      [](Call& c) -> py::object {
        py::object self = c.self();
        py::object current = self.attr("_cache_dir");
        if (!current.is_none()) return current;
        py::object path = shared->Path(shared->mkdtemp(py::arg("prefix") = "plixa_cache_"));
        self.attr("_cache_dir") = path;
        return path;
      },
      m.attr("__name__"));
  py::object cache_dir_set = make_method(
      "WhittleConfig.cache_dir", "(self, value)",
      [](Call& c) {
        py::object value = c["value"];
        if (!value.is_none() && !py::isinstance<py::str>(value) && !py::isinstance(value, shared->PathLike))
          raise_type("cache_dir", "str, os.PathLike or None", value);
        py::object path = value.is_none() ? value : shared->Path(value);
        c.self().attr("_cache_dir") = path;
        c.self().attr("_cache_root") = path;
      },
      m.attr("__name__"));
  config.attr("cache_dir",
              import("builtins", "property")(cache_dir_get, cache_dir_set, py::none(),
                                             "The run's cache directory as a pathlib.Path: the path set, or a "
                                             "temporary directory of this configuration, created on first read "
                                             "and never deleted by it."));

  config.def("is_batch_size_locked", "(self)",
             "Whether an algorithm applied earlier fixed the batch size (lock_batch_size), so that later ones must "
             "keep `batch_size`.",
             [](Call& c) { return py::bool_(c.self().attr("_batch_size_locked")).cast<bool>(); });

  config.def("lock_batch_size", "(self, batch_size=None)",
             "Fixes the batch size, to `batch_size` when given (a positive int), else to the current one; "
             "is_batch_size_locked() is true from here on.",
             [](Call& c) {
               py::object self = c.self();
               if (c.present("batch_size")) {
                 if (exact_int(c["batch_size"], "batch_size") <= 0)
                   throw py::value_error("batch_size must be positive.");
                 self.attr("batch_size") = c["batch_size"];
               }
               self.attr("_batch_size_locked") = py::bool_(true);
             });

  config.def("train_dataloader", "(self, generator=None)",
             "The training DataLoader of the configuration's data with the configuration's batch_size, shuffled "
             "from `generator` (a torch.Generator).",
             [](Call& c) {
               py::object self = c.self();
               return required_data(self).attr("train_dataloader")(py::arg("batch_size") = self.attr("batch_size"),
                                                                   py::arg("generator") = c["generator"]);
             });

  config.def("val_dataloader", "(self)",
             "The validation DataLoader of the configuration's data with the configuration's batch_size.",
             [](Call& c) {
               py::object self = c.self();
               return required_data(self).attr("val_dataloader")(py::arg("batch_size") = self.attr("batch_size"));
             });

  // The ConfigurationSpace of every algorithm (all are loaded for it; rebuilt when the registry
  // changes).
  config.property("config_space", "The ConfigurationSpace of every algorithm (loads them all).",
                  [](py::handle) { return full_space().space; });

  // A group key gives the chosen algorithm's name or None; a hyperparameter key loads its algorithm
  // and gives the value set or the declared default.
  config.def("__getitem__", "(self, key)",
             "The chosen algorithm of a group, or the value of a hyperparameter (set or default).", [](Call& c) {
               py::object key = c["key"];
               exact_str(key, "key");
               py::dict values = values_of(c.self());
               if (is_group(key)) return values.contains(key) ? py::object(values[key]) : py::object(py::none());
               if (key.cast<std::string>() == kCacheDirKey) return py::object(c.self().attr("cache_dir"));
               load_owner(key);
               py::object hp = hyperparameter(current_space(), key);
               if (values.contains(key)) return py::object(values[key]);
               return py::object(hp.attr("default_value"));
             });

  // A group key takes None or the name of an algorithm declared in the group, which is then loaded
  // (its failure to load is raised and nothing is stored); a hyperparameter key takes a value its
  // hyperparameter admits.
  config.def(
      "__setitem__", "(self, key, value)",
      "Chooses an algorithm for a group (None for none) or sets a hyperparameter; refused values raise ValueError.",
      [](Call& c) {
        py::object key = c["key"], value = c["value"];
        std::string name = exact_str(key, "key");
        if (is_group(key)) {
          py::list members = group_members(key);
          bool known = value.is_none();
          for (py::handle member : members)
            known = known || (py::isinstance<py::str>(value) && same_value(value, member));
          if (!known) {
            py::list allowed;
            allowed.append(py::none());
            for (py::handle member : members) allowed.append(member);
            throw py::value_error("Invalid value " + py::repr(value).cast<std::string>() + " for '" + name +
                                  "'; allowed: " + joined(allowed, true) + ".");
          }
          if (!value.is_none()) shared->base.attr("get_algorithm")(key, value);
        } else {
          load_owner(key);
          py::object hp = hyperparameter(current_space(), key);
          if (!admits(hp, value))
            throw py::value_error("Invalid value " + py::repr(value).cast<std::string>() + " for '" + name +
                                  "'; allowed: " + allowed_values(hp) + ".");
        }
        values_of(c.self())[key] = value;
        return py::none();
      });

  // Whether `key` is a key of the configuration; a hyperparameter key loads its algorithm (an
  // algorithm that cannot be loaded has no keys).
  config.def("__contains__", "(self, key)", "Whether `key` is a group key or a hyperparameter key of an algorithm.",
             [](Call& c) {
               py::object key = c["key"];
               if (!py::isinstance<py::str>(key)) return py::object(py::bool_(false));
               if (is_group(key)) return py::object(py::bool_(true));
               try {
                 load_owner(key);
               } catch (py::error_already_set& e) {
                 if (!e.matches(PyExc_ImportError)) throw;
                 return py::object(py::bool_(false));
               }
               return py::object(py::bool_(current_space().space.contains(key)));
             });

  config.def("keys", "(self)", "Every key: the groups and every algorithm's hyperparameters (loads every algorithm).",
             [](Call&) { return py::object(py::list(full_space().space.attr("keys")())); });

  config.def("__iter__", "(self)",
             [](Call&) { return py::object(py::iter(py::list(full_space().space.attr("keys")()))); });

  // The values set explicitly; everything else has its declared default.
  config.def("__repr__", "(self)", [](Call& c) {
    return py::object(py::str("WhittleConfig(" + py::repr(values_of(c.self())).cast<std::string>() + ")"));
  });


  // ---- whole-configuration operations: loading, clearing, saving ----------------------------------

  // Candidate configurations (a tuner's priority entries, a search trial's parameters) come as
  // dictionaries. Loading one is all or nothing: a key or value the configuration refuses leaves it
  // exactly as it was and raises ValueError, so a caller can try the next candidate.
  config.def(
      "load_dict", "(self, configuration_dict)",
      "Sets every entry of `configuration_dict` (group keys first, then hyperparameter keys). A hyperparameter "
      "must belong to the algorithm its group chooses. A refused entry (unknown key, value, an algorithm that "
      "cannot be loaded) raises ValueError and leaves the configuration unchanged.",
      [](Call& c) {
        py::object self = c.self();
        py::object given = c["configuration_dict"];
        if (!py::isinstance<py::dict>(given)) raise_type("configuration_dict", "dict", given);
        py::dict entries(given);
        py::dict values = values_of(self);
        py::dict snapshot(values.attr("copy")());
        auto restore = [&] {
          values.clear();
          values.attr("update")(snapshot);
        };
        std::string what = "The configuration cannot hold " + py::repr(entries).cast<std::string>();
        try {
          for (auto item : entries)
            if (is_group(item.first)) self[item.first] = item.second;
          for (auto item : entries)
            if (!is_group(item.first)) self[item.first] = item.second;
        } catch (py::error_already_set& e) {
          restore();
          if (e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) ||
              e.matches(PyExc_ImportError)) {
            py::raise_from(e, PyExc_ValueError, (what + ": " + py::str(e.value()).cast<std::string>()).c_str());
            throw py::error_already_set();
          }
          throw;
        }
        // an inactive hyperparameter (its algorithm not chosen) would be stored and never used
        for (auto item : entries) {
          if (is_group(item.first)) continue;
          py::object owner = shared->base.attr("algorithm_of_key")(item.first);
          if (owner.is_none()) continue;
          py::object group = owner[py::int_(0)], name = owner[py::int_(1)];
          py::object chosen = values.contains(group) ? py::object(values[group]) : py::object(py::none());
          if (chosen.is_none() || !same_value(chosen, name)) {
            restore();
            throw py::value_error(what + ": '" + py::str(item.first).cast<std::string>() + "' belongs to the " +
                                  py::str(group).cast<std::string>() + " '" + py::str(name).cast<std::string>() +
                                  "', which it does not choose.");
          }
        }
      });

  config.def("flush_configuration", "(self)",
             "Clears every algorithm choice and hyperparameter value; device, cache directory, batch size, "
             "tokenizer, processor and data stay.",
             [](Call& c) { values_of(c.self()).clear(); });

  config.property(
      "_configuration",
      "The active part of the configuration: iterating it gives every group key and the hyperparameter keys of "
      "the chosen algorithms, in group order; item access reads their values; `config_space` is the "
      "ConfigurationSpace of every algorithm.",
      [](py::handle self) { return py::module_::import("plixa.config.whittle_config").attr("ActiveConfiguration")(self); });

  config.def("reset_cache_dir", "(self)",
             "Points the cache directory at a new, empty private folder (a fresh one per call), created inside the "
             "cache directory the user set, or in the system's temporary folder when none was set. No folder is "
             "removed: the previous one stays as it is.",
             [](Call& c) {
               py::object self = c.self();
               py::object root = py::getattr(self, "_cache_root", py::none());
               if (!root.is_none()) shared->os.attr("makedirs")(root, py::arg("exist_ok") = true);
               self.attr("_cache_dir") =
                   shared->Path(shared->mkdtemp(py::arg("prefix") = "plixa_cache_", py::arg("dir") = root));
             });

  config.def("save_to_json", "(self, folder)",
             "Writes the chosen algorithms with all their hyperparameter values (set or default), the device and the "
             "batch size to `folder`/whittle_config.json (the folder is created when missing; the file is replaced "
             "as a whole). load_from_json reads it back.",
             [](Call& c) {
               py::object self = c.self();
               py::object folder = path_arg(c["folder"], "folder");
               shared->os.attr("makedirs")(folder, py::arg("exist_ok") = true);
               py::dict configuration;
               for (py::handle key : active_keys(self, false)) configuration[key] = self[key];
               py::dict data;
               data["configuration"] = configuration;
               data["device"] = py::str(self.attr("device"));
               data["batch_size"] = self.attr("batch_size");
               std::string text = shared->json.attr("dumps")(data, py::arg("indent") = 2).cast<std::string>();
               write_atomically(folder, shared->os.attr("path").attr("join")(folder, kJsonFile), text);
             });

  config.def_classmethod("load_from_json", "(cls, folder)",
                         "A configuration read from the whittle_config.json that save_to_json wrote into `folder`.",
                         [](Call& c) {
                           py::object folder = path_arg(c["folder"], "folder");
                           py::object text = shared->Path(shared->os.attr("path").attr("join")(folder, kJsonFile))
                                                 .attr("read_text")(py::arg("encoding") = "utf-8");
                           py::object data = shared->json.attr("loads")(text);
                           if (!py::isinstance<py::dict>(data) || !data.contains("configuration"))
                             throw py::value_error("The file in " + py::str(folder).cast<std::string>() +
                                                   " holds no saved configuration.");
                           py::object config = c.self()();
                           config.attr("load_dict")(data["configuration"]);
                           if (data.contains("device")) config.attr("device") = data["device"];
                           if (data.contains("batch_size")) config.attr("batch_size") = data["batch_size"];
                           return config;
                         });

  // ---- inputs the algorithms need ---------------------------------------------------------------

  config.def("add_tokenizer", "(self, tokenizer)", "Sets the tokenizer the algorithms use (stored as given).",
             [](Call& c) { c.self().attr("tokenizer") = c["tokenizer"]; });

  config.def("add_processor", "(self, processor)", "Sets the processor the algorithms use (stored as given).",
             [](Call& c) { c.self().attr("processor") = c["processor"]; });

  config.def("add_data", "(self, *args, **kwargs)",
             "Sets the data: a PlixaDataModule given alone is stored as it is; anything else builds a "
             "PlixaDataModule from the arguments (train_ds, val_ds, test_ds, collate_fn, dataloader_args).",
             [](Call& c) {
               const py::tuple& args = c.var_args();
               const py::dict& kwargs = c.var_kwargs();
               if (py::len(args) == 1 && py::len(kwargs) == 0 && py::isinstance(args[0], shared->PlixaDataModule)) {
                 c.self().attr("data") = args[0];
                 return;
               }
               c.self().attr("data") = call_with(shared->PlixaDataModule, args, kwargs);
             });

  // The chosen algorithms and their effective hyperparameter values, one per line.
  config.def("__str__", "(self)", [](Call& c) {
    py::object self = c.self();
    py::list keys = active_keys(self, false);
    if (py::len(keys) == 0) return std::string("WhittleConfig()");
    std::string out = "WhittleConfig(\n";
    for (py::handle key : keys)
      out += "    " + py::repr(key).cast<std::string>() + ": " + py::repr(self[key]).cast<std::string>() + ",\n";
    return out + ")";
  });

  config.finish();


  ClassBuilder active(m, "ActiveConfiguration", {}, py::object(),
                      "The active part of a WhittleConfig (its `_configuration`): every group key and the "
                      "hyperparameter keys of the chosen algorithms, with their values; `config_space` is the "
                      "ConfigurationSpace of every algorithm.");
  active.def("__init__", "(self, whittle_config)", "The active part of `whittle_config`, read live.",
             [](Call& c) { c.self().attr("whittle_config") = c["whittle_config"]; });
  active.property("config_space", "The ConfigurationSpace of every algorithm (loads them all).",
                  [](py::handle) { return full_space().space; });
  active.def("__iter__", "(self)", [](Call& c) {
    return py::object(py::iter(active_keys(c.self().attr("whittle_config"), true)));
  });
  active.def("__len__", "(self)",
             [](Call& c) { return py::object(py::int_(py::len(active_keys(c.self().attr("whittle_config"), true)))); });
  active.def("__contains__", "(self, key)", [](Call& c) {
    return py::object(py::bool_(active_keys(c.self().attr("whittle_config"), true).contains(c["key"])));
  });
  active.def("__getitem__", "(self, key)", "The value of an active key.", [](Call& c) {
    py::object config = c.self().attr("whittle_config"), key = c["key"];
    if (!active_keys(config, true).contains(key)) throw py::key_error(py::repr(key).cast<std::string>());
    return py::object(config[key]);
  });
  active.finish();

  ClassBuilder wrapper(m, "WhittleConfigPrefixWrapper", {}, py::object(),
                       "View of a WhittleConfig (or of another view) under a key prefix: view[key] is "
                       "base_config[prefix + key], joined exactly as given (whittle gives an algorithm "
                       "the prefix '<algorithm_name>_'). Other attributes (device, cache_dir, ...) are "
                       "read from the base.");

  wrapper.def("__init__", "(self, base_config, prefix)",
              "A view of `base_config` (a WhittleConfig or another view) under `prefix`.", [](Call& c) {
                py::object self = c.self();
                self.attr("_base_config") = c["base_config"];
                self.attr("_prefix") = py::str(exact_str(c["prefix"], "prefix"));
                return py::none();
              });

  auto full_key = [](const Call& c) {
    std::string key = exact_str(c["key"], "key");
    return py::str(c.self().attr("_prefix").cast<std::string>() + key);
  };

  wrapper.def("__getitem__", "(self, key)",
              "base_config[prefix + key]; 'cache_dir' is the configuration's cache directory, unprefixed.",
              [full_key](Call& c) {
                py::object base = c.self().attr("_base_config");
                if (exact_str(c["key"], "key") == kCacheDirKey) return py::object(base.attr("cache_dir"));
                return py::object(base[full_key(c)]);
              });

  wrapper.def("__setitem__", "(self, key, value)", "Sets base_config[prefix + key].", [full_key](Call& c) {
    c.self().attr("_base_config")[full_key(c)] = c["value"];
    return py::none();
  });

  wrapper.def("__contains__", "(self, key)", "Whether prefix + key is a key of the base.", [](Call& c) {
    py::object key = c["key"];
    if (!py::isinstance<py::str>(key)) return py::object(py::bool_(false));
    py::str full(c.self().attr("_prefix").cast<std::string>() + key.cast<std::string>());
    return py::object(c.self().attr("_base_config").attr("__contains__")(full));
  });

  // Only reached for names the wrapper does not hold itself.
  wrapper.def("__getattr__", "(self, name)", [](Call& c) {
    py::object self = c.self();
    std::string name = exact_str(c["name"], "name");
    // the instance's own attributes, read without coming back here
    py::dict own = self.attr("__dict__");
    // while the instance is being set up (copy, unpickling) there is nothing to forward to yet
    if (name == "_base_config" || !own.contains("_base_config")) throw py::attribute_error(name);
    return py::getattr(own["_base_config"], name.c_str());
  });

  wrapper.def("__repr__", "(self)", [](Call& c) {
    return py::object(
        py::str("WhittleConfigPrefixWrapper(prefix=" + py::repr(c.self().attr("_prefix")).cast<std::string>() + ")"));
  });

  wrapper.finish();
}
