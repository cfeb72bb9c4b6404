// create_schedule: the schedule of a cacher by name; the keywords after the name are the
// constructor's parameters and reach it unchanged, so its defaults and its checks apply.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(factory, m) {
  m.doc() = "The factory of the cache schedules by schedule name.";
  py::dict kinds;
  kinds["periodic"] = import("plixa_pro.algorithms.caching.schedule.interval_schedule", "IntervalSchedule");
  kinds["adaptive"] = import("plixa_pro.algorithms.caching.schedule.drift_schedule", "DriftSchedule");
  kinds["auto"] = import("plixa_pro.algorithms.caching.schedule.target_speed_schedule", "TargetSpeedSchedule");

  def_function(m, "create_schedule", "(*, schedule_name, **kwargs)",
               "A new schedule by `schedule_name`: 'periodic' gives an IntervalSchedule, 'adaptive' a "
               "DriftSchedule, 'auto' a TargetSpeedSchedule, built with the other keywords. Raises "
               "ValueError for other names.", [kinds](Call& c) {
    std::string name = exact_str(c["schedule_name"], "schedule_name");
    if (!kinds.contains(name.c_str()))
      throw py::value_error("Unknown schedule_name '" + name + "'; expected 'periodic', 'adaptive' or 'auto'.");
    return py::object(kinds[name.c_str()](**c.var_kwargs()));
  });
}
