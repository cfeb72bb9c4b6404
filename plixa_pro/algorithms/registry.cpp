// The package's algorithms by group and name, PLIXA_PRO_ALGORITHMS, collected from the framework
// registry after importing the algorithm modules listed here. A listed module that does not exist
// is reported (logged as a warning and kept in UNAVAILABLE_MODULES); any other error of a listed
// module fails the import of this registry.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The cachers of the package, one class each.
const char* const kCacherModules[] = {
    "plixa_pro.algorithms.caching.interval_cacher",      // "periodic"
    "plixa_pro.algorithms.caching.drift_cacher",         // "adaptive"
    "plixa_pro.algorithms.caching.target_speed_cacher",  // "auto"
    "plixa_pro.algorithms.caching.taylor_step_cacher",   // "taylor"
    "plixa_pro.algorithms.caching.taylor_target_cacher", // "taylor_auto"
    "plixa_pro.algorithms.caching.flux_block_cache",     // "flux_block_cache"
};

bool module_missing(py::error_already_set& e, const char* module) {
  if (!e.matches(PyExc_ModuleNotFoundError)) return false;
  py::object name = py::getattr(e.value(), "name", py::none());
  return !name.is_none() && name.cast<std::string>() == module;
}

}  // namespace

PLIXA_MODULE(registry, m) {
  py::list cacher_modules;
  for (const char* name : kCacherModules) cacher_modules.append(name);
  py::dict modules_by_group;
  modules_by_group["cacher"] = cacher_modules;
  m.attr("CACHER_MODULES") = cacher_modules;
  m.attr("ALGORITHM_MODULES") = modules_by_group;

  py::list unavailable;
  py::list loaded;
  for (auto item : modules_by_group) {
    for (py::handle module : item.second) {
      std::string name = module.cast<std::string>();
      try {
        py::module_::import(name.c_str());
        loaded.append(module);
      } catch (py::error_already_set& e) {
        if (!module_missing(e, name.c_str())) throw;
        unavailable.append(module);
      }
    }
  }
  m.attr("UNAVAILABLE_MODULES") = unavailable;

  py::object log = import("plixa.logging", "plixa_logger");
  py::dict registered = import("plixa.algorithms.base", "registered_algorithms")();
  py::dict algorithms;
  py::list silent;  // modules that loaded but registered nothing of their group
  for (auto item : modules_by_group) {
    py::dict members = registered.contains(item.first) ? py::dict(registered[item.first]) : py::dict();
    py::dict own;
    for (auto member : members)
      if (item.second.attr("__contains__")(member.second.attr("__module__")).cast<bool>())
        own[member.first] = member.second;
    algorithms[item.first] = own;
    for (py::handle module : item.second) {
      if (!loaded.contains(module)) continue;
      bool found = false;
      for (auto member : own) found = found || member.second.attr("__module__").cast<std::string>() == module.cast<std::string>();
      if (!found) silent.append(module);
    }
  }
  m.attr("PLIXA_PRO_ALGORITHMS") = algorithms;

  if (py::len(unavailable))
    log.attr("warning")("Algorithm modules not available, their algorithms are not registered: " +
                        py::str(", ").attr("join")(unavailable).cast<std::string>());
  if (py::len(silent))
    log.attr("warning")("Algorithm modules that registered no algorithm of their group: " +
                        py::str(", ").attr("join")(silent).cast<std::string>());
}
