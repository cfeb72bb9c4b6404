// check_model_compatibility and check_algorithm_combination: whether the algorithms a configuration
// chooses can be applied to a model together, without applying anything. Tuners call them to skip
// candidates before they spend a whittle on them.
//
// An algorithm fits when it runs on the configuration's device, accepts the model, finds the inputs
// it needs (tokenizer, processor, data) in the configuration, and every other chosen algorithm and
// it are declared compatible by at least one of the two. Algorithms are written at different
// times: the newer one names the older ones it was built and tried with (an enhancer names the
// cachers whose helper it pauses, the padding pruner the cachers and resamplers), while the older
// one's list predates it. A pair that neither names has never been tried by either author.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// ConfigSpace (scipy.stats underneath) loads only when a combination is refused.
LazyObject forbidden_value_error("ConfigSpace.exceptions", "ForbiddenValueError");

struct Chosen {
  std::string group;
  std::string name;
  py::object algorithm;  // an instance
};

std::string describe(const Chosen& a) { return "the " + a.group + " '" + a.name + "'"; }

// The class of `name` of `group`: from `algorithms` (a package's table) when it holds it, else from
// the framework's registry.
py::object class_of(py::handle base, py::handle algorithms, const std::string& group, py::handle name) {
  py::str group_key(group);
  if (!algorithms.is_none() && py::bool_(algorithms.attr("__contains__")(group_key))) {
    py::object members = algorithms[group_key];
    if (py::bool_(members.attr("__contains__")(name))) return members[name];
  }
  return base.attr("get_algorithm")(group_key, name);
}

bool names(const Chosen& a, const Chosen& b) {
  py::object compatible = py::getattr(a.algorithm, "compatible_algorithms", py::none());
  if (compatible.is_none() || !py::bool_(compatible.attr("__contains__")(py::str(b.group)))) return false;
  return py::bool_(compatible[py::str(b.group)].attr("__contains__")(py::str(b.name)));
}

// The algorithms `whittle_config` chooses, in group order, as instances.
std::vector<Chosen> chosen_algorithms(py::handle base, py::handle config, py::handle algorithms) {
  std::vector<Chosen> chosen;
  for (py::handle group : base.attr("algorithm_groups")()) {
    py::object name = config[group];
    if (name.is_none()) continue;
    Chosen a{group.cast<std::string>(), py::str(name).cast<std::string>(), py::object()};
    py::object cls;
    try {
      cls = class_of(base, algorithms, a.group, name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ImportError)) throw;
      py::raise_from(e, PyExc_ValueError, (describe(a) + " is not available.").c_str());
      throw py::error_already_set();
    }
    a.algorithm = cls();
    chosen.push_back(a);
  }
  return chosen;
}

// The algorithms whose helpers are on `model` (attached by earlier whittles, which mark each helper
// with its algorithm), as instances, once each. A helper without a mark, or marked with an algorithm
// that is no longer available, says nothing about combinations and is passed over.
std::vector<Chosen> attached_algorithms(py::handle base, py::handle model, py::handle algorithms) {
  std::vector<Chosen> attached;
  if (model.is_none()) return attached;
  for (py::handle entry : installed_helpers(model)) {
    auto origin = helper_algorithm(py::tuple(py::reinterpret_borrow<py::object>(entry))[1]);
    if (!origin) continue;
    bool known = false;
    for (const Chosen& a : attached) known = known || a.name == origin->second;
    if (known) continue;
    Chosen a{origin->first, origin->second, py::object()};
    try {
      a.algorithm = class_of(base, algorithms, a.group, py::str(a.name))();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ImportError)) throw;
      continue;
    }
    attached.push_back(a);
  }
  return attached;
}

[[noreturn]] void refuse(const std::string& message) {
  py::object error = forbidden_value_error(message);
  py::set_error(py::type::of(error), error);
  throw py::error_already_set();
}

// ForbiddenValueError (a ValueError) for the first pair of chosen algorithms that neither declares
// compatible with the other; then for the first chosen algorithm and algorithm already on the model
// (`attached`) of another group that neither declares compatible with the other. Two whittles make
// the same combination as one whittle naming both: the later whittle's wrappers go over the earlier
// one's. One of the same group replaces the attached one's helper where it takes the same attribute
// (a block cacher keeps its own, and caches inside a step cacher's steps).
void check_combination(const std::vector<Chosen>& chosen, const std::vector<Chosen>& attached = {}) {
  for (size_t i = 0; i < chosen.size(); ++i)
    for (size_t j = i + 1; j < chosen.size(); ++j)
      if (!names(chosen[i], chosen[j]) && !names(chosen[j], chosen[i]))
        refuse(describe(chosen[i]) + " and " + describe(chosen[j]) + " cannot be combined.");
  for (const Chosen& a : chosen)
    for (const Chosen& b : attached)
      if (a.group != b.group && !names(a, b) && !names(b, a))
        refuse(describe(a) + " and " + describe(b) + ", which an earlier whittle applied to the model, cannot be combined.");
}

}  // namespace

PLIXA_MODULE(whittle, m) {
  m.doc() =
      "check_model_compatibility and check_algorithm_combination: whether a configuration's algorithms can be "
      "applied to a model together.";
  py::object base = import("plixa.algorithms.base");

  def_function(m, "check_algorithm_combination", "(whittle_config, algorithms=None, model=None)",
               "Raises ConfigSpace's ForbiddenValueError (a ValueError) when two algorithms that `whittle_config` "
               "chooses are declared compatible by neither of them, or, given `model`, when a chosen algorithm and "
               "one of another group that an earlier whittle applied to `model` are not; returns None otherwise. "
               "Classes come from `algorithms` (group -> name -> class) where it holds them, else from the registry.",
               [base](Call& c) {
                 check_combination(chosen_algorithms(base, c["whittle_config"], c["algorithms"]),
                                   attached_algorithms(base, c["model"], c["algorithms"]));
               });

  def_function(
      m, "check_model_compatibility", "(model, whittle_config, algorithms=None)",
      "Raises ValueError naming the algorithm and the reason when an algorithm that `whittle_config` chooses does "
      "not run on its device, misses a tokenizer, processor or data it needs, rejects `model`, or is not declared "
      "compatible by either of the two with another chosen algorithm or with one of another group that an earlier whittle "
      "applied to `model` (ForbiddenValueError); returns None otherwise. "
      "Classes are taken from `algorithms` (group -> name -> class) where it holds them, else from the "
      "framework's registry. Nothing is applied.",
      [base](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        std::string device = py::str(config.attr("device")).cast<std::string>();
        std::string kind = device.substr(0, device.find(':'));
        std::vector<Chosen> chosen = chosen_algorithms(base, config, c["algorithms"]);

        const std::pair<const char*, const char*> needs[] = {
            {"tokenizer_required", "tokenizer"}, {"processor_required", "processor"}, {"dataset_required", "data"}};
        for (const Chosen& a : chosen) {
          py::object runs_on = a.algorithm.attr("runs_on");
          if (!py::bool_(runs_on.attr("__contains__")(py::str(kind))))
            throw py::value_error(describe(a) + " does not run on the device '" + device + "' (it runs on " +
                                  py::str(py::list(runs_on)).cast<std::string>() + ").");
          for (const auto& [flag, attribute] : needs)
            if (py::bool_(a.algorithm.attr(flag)) && config.attr(attribute).is_none())
              throw py::value_error(describe(a) + " needs the configuration's `" + attribute + "`.");
          if (!py::bool_(a.algorithm.attr("model_check_fn")(model)))
            throw py::value_error(describe(a) + " cannot be applied to a model of class " + type_name(model) + ".");
        }
        check_combination(chosen, attached_algorithms(base, model, c["algorithms"]));
      });
}
