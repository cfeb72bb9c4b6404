// CacheHelper: the base of every caching hook. It wraps one call method of a denoising backbone so
// that each call consults a StepPlan (compute or reuse this step?) and a Cache (store the computed
// output, or hand back a reused/extrapolated one).
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

py::object call_method(py::handle self, const char* name, const py::tuple& args, const py::dict& kwargs) {
  py::object fn = self.attr(name);
  PyObject* out = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace

PLIXA_MODULE(cache_helper, m) {
  ClassBuilder helper(m, "CacheHelper", {}, abc_meta(),
                      "Base of the caching hooks: wraps a backbone call method with a step plan and "
                      "one cache per backbone call of a step.");

  helper.def("__init__", "(self, schedule, cache, backbone, backbone_call_method)", [](Call& c) {
    py::object self = c.self();
    py::object cache = c["cache"];
    self.attr("schedule") = c["schedule"];
    // a subclass may decide the number of backbone calls per step before running this constructor
    if (!py::hasattr(self, "num_backbone_calls")) self.attr("num_backbone_calls") = py::int_(1);
    int64_t calls = exact_int(self.attr("num_backbone_calls"), "num_backbone_calls");
    py::list cache_list;
    cache_list.append(cache);
    py::object deepcopy = import("copy", "deepcopy");
    for (int64_t i = 1; i < calls; ++i) cache_list.append(deepcopy(cache));
    self.attr("cache_list") = cache_list;
    self.attr("backbone") = c["backbone"];
    self.attr("backbone_call_method") = py::str(exact_str(c["backbone_call_method"], "backbone_call_method"));
    self.attr("backbone_call") = py::getattr(c["backbone"], c["backbone_call_method"]);
    self.attr("step") = py::int_(0);
    self.attr("cache_index") = py::int_(0);
    self.attr("enabled") = py::bool_(false);
    return py::none();
  });

  helper.def("enable", "(self)", [](Call& c) {
    py::object self = c.self();
    if (py::cast<bool>(self.attr("enabled"))) return py::none();
    std::string method = py::cast<std::string>(self.attr("backbone_call_method"));
    install(self.attr("backbone"), method.c_str(),
            wrap_callable(self.attr("_wrapped_backbone_call"), self.attr("backbone_call")));
    self.attr("enabled") = py::bool_(true);
    return py::none();
  });

  helper.def("disable", "(self)", [](Call& c) {
    py::object self = c.self();
    if (!py::cast<bool>(py::getattr(self, "enabled", py::bool_(false)))) return py::none();
    std::string method = py::cast<std::string>(self.attr("backbone_call_method"));
    restore(self.attr("backbone"), method.c_str(), self.attr("backbone_call"));
    self.attr("enabled") = py::bool_(false);
    return py::none();
  });

  helper.def("set_params", "(self, **kwargs)", [](Call& c) {
    py::object self = c.self();
    call_method(self.attr("schedule"), "set_params", py::tuple(), c.var_kwargs());
    for (py::handle cache : py::list(self.attr("cache_list")))
      call_method(cache, "set_params", py::tuple(), c.var_kwargs());
    return py::none();
  });

  helper.def("_reset", "(self, num_steps)", [](Call& c) {
    py::object self = c.self();
    self.attr("schedule").attr("reset")(c["num_steps"]);
    for (py::handle cache : py::list(self.attr("cache_list"))) cache.attr("reset")();
    self.attr("step") = py::int_(0);
    self.attr("cache_index") = py::int_(0);
    return py::none();
  });

  helper.abstract("_get_num_steps", "(self, *args, **kwargs)");

  // The latent of a backbone call: the first positional tensor, else the usual latent keywords.
  helper.def("_extract_latent", "(self, *args, **kwargs)", [](Call& c) {
    const py::tuple& args = c.var_args();
    if (args.size() > 0 && is_tensor(args[0])) return py::object(args[0]);
    for (const char* key : {"hidden_states", "sample", "x"}) {
      if (c.var_kwargs().contains(key)) {
        py::object value = c.var_kwargs()[key];
        if (is_tensor(value)) return value;
      }
    }
    return py::object(py::none());
  });

  helper.def("_unpack_noise_pred", "(self, noise_pred)", [](Call& c) { return c["noise_pred"]; });
  helper.def("_pack_noise_pred", "(self, noise_pred)", [](Call& c) { return c["noise_pred"]; });

  helper.def("_compute_step", "(self, latent, *args, **kwargs)", [](Call& c) {
    py::object self = c.self();
    py::object output = py::reinterpret_steal<py::object>(
        PyObject_Call(self.attr("backbone_call").ptr(), c.var_args().ptr(), c.var_kwargs().ptr()));
    if (!output) throw py::error_already_set();
    py::object noise_pred = vcall_method(self, "_unpack_noise_pred", {output});
    py::list caches = self.attr("cache_list");
    py::object cache = caches[py::cast<size_t>(self.attr("cache_index"))];
    py::object step = self.attr("step");
    py::object schedule_copy = self.attr("schedule").attr("copy");
    vcall_method(cache, "put", {},
                 {{"noise_pred", noise_pred}, {"step", step}, {"schedule", schedule_copy}, {"latent", c["latent"]}});
    return noise_pred;
  });

  helper.def("_wrapped_backbone_call", "(self, *args, **kwargs)", [](Call& c) {
    py::object self = c.self();
    const py::tuple& args = c.var_args();
    const py::dict& kwargs = c.var_kwargs();
    py::object schedule = self.attr("schedule");

    py::object count = call_method(self, "_get_num_steps", args, kwargs);
    py::object plan_steps = schedule.attr("num_steps");
    py::object current = self.attr("step");
    int reached = PyObject_RichCompareBool(current.ptr(), plan_steps.ptr(), Py_GE);
    if (reached < 0) throw py::error_already_set();
    if (reached || count.not_equal(plan_steps)) self.attr("_reset")(count);

    py::object latent = call_method(self, "_extract_latent", args, kwargs);
    py::object step = self.attr("step");
    int64_t cache_index = exact_int(self.attr("cache_index"), "cache_index");
    if (cache_index == 0) vcall_method(schedule, "adapt_before_step", {}, {{"step", step}, {"latent", latent}});

    py::object noise_pred;
    if (py::cast<bool>(schedule[step])) {
      py::tuple compute_args(args.size() + 1);
      compute_args[0] = latent;
      for (size_t i = 0; i < args.size(); ++i) compute_args[i + 1] = args[i];
      noise_pred = call_method(self, "_compute_step", compute_args, kwargs);
    } else {
      py::object cache = py::list(self.attr("cache_list"))[cache_index];
      py::object schedule_copy = schedule.attr("copy");
      noise_pred = vcall_method(cache, "get", {}, {{"step", step}, {"latent", latent}, {"schedule", schedule_copy}});
    }
    if (cache_index == 0)
      vcall_method(schedule, "adapt_after_step", {}, {{"step", step}, {"latent", latent}, {"noise_pred", noise_pred}});

    py::object packed = vcall_method(self, "_pack_noise_pred", {noise_pred});
    int64_t calls = exact_int(self.attr("num_backbone_calls"), "num_backbone_calls");
    cache_index = (cache_index + 1) % calls;
    self.attr("cache_index") = py::int_(cache_index);
    if (cache_index == 0) self.attr("step") = py::int_(exact_int(self.attr("step"), "step") + 1);
    return packed;
  });

  helper.finish();
}
