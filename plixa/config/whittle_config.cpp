// WhittleConfig: the configuration of a whittle run. Item access by key: a group key ("cacher", ...)
// holds the name of the chosen algorithm of that group or None; "<algorithm_name>_<hyperparameter>"
// holds a hyperparameter of a registered algorithm, with the default that the algorithm declares.
// Every key and value is checked against one ConfigurationSpace of all registered algorithms.
//
// WhittleConfigPrefixWrapper: the view an algorithm receives, keyed by its own hyperparameter names.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The space of all registered algorithms: one categorical per group (None or an algorithm name) and
// each algorithm's hyperparameters under "<name>_", active when the group names the algorithm.
struct Space {
  int64_t generation = -1;
  py::object space;
  py::dict hyperparameter_names;  // algorithm name -> list of its own hyperparameter names
  py::list groups;
};

Space& cached() {
  static Space* s = new Space();
  return *s;
}

const Space& current_space() {
  py::object base = import("plixa.algorithms.base");
  int64_t generation = base.attr("registry_generation")().cast<int64_t>();
  Space& s = cached();
  if (s.space && s.generation == generation) return s;

  py::object ConfigurationSpace = import("ConfigSpace", "ConfigurationSpace");
  py::object Categorical = import("ConfigSpace", "CategoricalHyperparameter");
  py::dict registered = base.attr("registered_algorithms")();
  py::list groups;
  for (py::handle g : base.attr("ALGORITHM_GROUPS")) groups.append(g);
  for (auto item : registered)
    if (!groups.contains(item.first)) groups.append(item.first);

  py::object space = ConfigurationSpace();
  py::dict names;
  for (py::handle group : groups) {
    py::dict members = registered.contains(group) ? py::dict(registered[group]) : py::dict();
    py::list choices;
    choices.append(py::none());
    for (auto member : members) choices.append(member.first);
    py::object group_hp = Categorical(group, py::arg("choices") = choices, py::arg("default_value") = py::none());
    space.attr("add")(group_hp);
    for (auto member : members) {
      py::list hyperparameters = member.second().attr("get_hyperparameters")();
      py::list own;
      for (py::handle hp : hyperparameters) own.append(hp.attr("name"));
      names[member.first] = own;
      if (py::len(hyperparameters) == 0) continue;
      py::object sub = ConfigurationSpace();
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

std::string joined(py::handle items, bool quoted) {
  std::string out;
  for (py::handle item : items) {
    if (!out.empty()) out += ", ";
    out += quoted ? py::repr(item).cast<std::string>() : py::str(item).cast<std::string>();
  }
  return out;
}

[[noreturn]] void unknown_key(const Space& s, const std::string& key) {
  // the longest registered algorithm name that prefixes the key ("taylor_auto" before "taylor")
  std::string algorithm;
  for (auto item : s.hyperparameter_names) {
    std::string name = item.first.cast<std::string>();
    if (key.rfind(name + "_", 0) == 0 && name.size() > algorithm.size()) algorithm = name;
  }
  if (!algorithm.empty()) {
    py::object own = s.hyperparameter_names[algorithm.c_str()];
    std::string listed = py::len(own) ? joined(own, true) : "none";
    throw py::key_error("Unknown configuration key '" + key + "': the algorithm '" + algorithm +
                        "' has no hyperparameter '" + key.substr(algorithm.size() + 1) +
                        "'; its hyperparameters are " + listed + ".");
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

bool is_kind(py::handle hp, const char* kind) { return py::isinstance(hp, import("ConfigSpace.hyperparameters", kind)); }

// Python equality that never raises (an array compared with a choice is simply not that choice),
// with bool kept apart from the numbers: True is no value of an integer range, 1 no value of a
// Boolean.
bool same_value(py::handle value, py::handle choice) {
  if (choice.is_none() || value.is_none()) return value.is(choice);
  if (static_cast<bool>(PyBool_Check(value.ptr())) != static_cast<bool>(PyBool_Check(choice.ptr()))) return false;
  int equal = PyObject_RichCompareBool(value.ptr(), choice.ptr(), Py_EQ);
  if (equal < 0) {
    PyErr_Clear();
    return false;
  }
  return equal == 1;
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
    if (value.is_none() || PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || !PyNumber_Check(value.ptr()))
      return false;
    double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    double lower = hp.attr("lower").cast<double>(), upper = hp.attr("upper").cast<double>();
    if (!(x >= lower && x <= upper)) return false;  // NaN is outside
    if (is_kind(hp, "IntegerHyperparameter")) return x == static_cast<double>(static_cast<int64_t>(x));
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

}  // namespace

PLIXA_MODULE(whittle_config, m) {
  import("plixa.algorithms.base");
  import("ConfigSpace", "ConfigurationSpace");
  ClassBuilder config(m, "WhittleConfig", {}, py::object(),
                      "Configuration of a whittle run: the algorithm of each group, the algorithms' "
                      "hyperparameters under '<algorithm_name>_<hyperparameter>', and the run's device, "
                      "cache directory, batch size, tokenizer, processor and data.");

  config.def("__init__", "(self)", [](Call& c) {
    py::object self = c.self();
    self.attr("_values") = py::dict();
    self.attr("device") = py::str("cpu");
    self.attr("cache_dir") = py::none();
    self.attr("batch_size") = py::int_(1);
    self.attr("tokenizer") = py::none();
    self.attr("processor") = py::none();
    self.attr("data") = py::none();
    return py::none();
  });

  // The ConfigurationSpace of every registered algorithm (rebuilt when the registry changes).
  config.property("config_space", [](py::handle) { return current_space().space; });

  config.def("__getitem__", "(self, key)", [](Call& c) {
    const Space& s = current_space();
    py::object hp = hyperparameter(s, c["key"]);
    py::dict values = values_of(c.self());
    if (values.contains(c["key"])) return py::object(values[c["key"]]);
    return py::object(hp.attr("default_value"));
  });

  config.def("__setitem__", "(self, key, value)", [](Call& c) {
    const Space& s = current_space();
    py::object hp = hyperparameter(s, c["key"]);
    py::object value = c["value"];
    if (!admits(hp, value))
      throw py::value_error("Invalid value " + py::repr(value).cast<std::string>() + " for '" +
                            c["key"].cast<std::string>() + "'; allowed: " + allowed_values(hp) + ".");
    values_of(c.self())[c["key"]] = value;
    return py::none();
  });

  config.def("__contains__", "(self, key)", [](Call& c) {
    py::object key = c["key"];
    return py::object(py::bool_(PyUnicode_Check(key.ptr()) && current_space().space.contains(key)));
  });

  config.def("keys", "(self)", [](Call&) { return py::object(py::list(current_space().space.attr("keys")())); });

  config.def("__iter__", "(self)", [](Call&) {
    return py::object(py::iter(py::list(current_space().space.attr("keys")())));
  });

  // The values set explicitly; everything else has its declared default.
  config.def("__repr__", "(self)", [](Call& c) {
    return py::object(py::str("WhittleConfig(" + py::repr(values_of(c.self())).cast<std::string>() + ")"));
  });

  config.finish();

  ClassBuilder wrapper(m, "WhittleConfigPrefixWrapper", {}, py::object(),
                       "View of a WhittleConfig keyed by one algorithm's own hyperparameter names; other "
                       "attributes (device, cache_dir, ...) are read from the configuration.");

  wrapper.def("__init__", "(self, base_config, prefix)", [](Call& c) {
    py::object self = c.self();
    self.attr("_base_config") = c["base_config"];
    self.attr("_prefix") = py::str(exact_str(c["prefix"], "prefix"));
    return py::none();
  });

  auto full_key = [](const Call& c) {
    std::string key = exact_str(c["key"], "key");
    return py::str(c.self().attr("_prefix").cast<std::string>() + "_" + key);
  };

  wrapper.def("__getitem__", "(self, key)", [full_key](Call& c) {
    return py::object(c.self().attr("_base_config")[full_key(c)]);
  });

  wrapper.def("__setitem__", "(self, key, value)", [full_key](Call& c) {
    c.self().attr("_base_config")[full_key(c)] = c["value"];
    return py::none();
  });

  wrapper.def("__contains__", "(self, key)", [](Call& c) {
    py::object key = c["key"];
    if (!PyUnicode_Check(key.ptr())) return py::object(py::bool_(false));
    py::str full(c.self().attr("_prefix").cast<std::string>() + "_" + key.cast<std::string>());
    return py::object(c.self().attr("_base_config").attr("__contains__")(full));
  });

  // Only reached for names the wrapper does not hold itself.
  wrapper.def("__getattr__", "(self, name)", [](Call& c) {
    py::object self = c.self();
    std::string name = exact_str(c["name"], "name");
    PyObject* own = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!own) throw py::error_already_set();
    py::dict dict = py::reinterpret_steal<py::dict>(own);
    // while the instance is being set up (copy, unpickling) there is nothing to forward to yet
    if (name == "_base_config" || !dict.contains("_base_config")) throw py::attribute_error(name);
    return py::getattr(dict["_base_config"], name.c_str());
  });

  wrapper.def("__repr__", "(self)", [](Call& c) {
    return py::object(py::str("WhittleConfigPrefixWrapper(prefix=" +
                              py::repr(c.self().attr("_prefix")).cast<std::string>() + ")"));
  });

  wrapper.finish();
}
