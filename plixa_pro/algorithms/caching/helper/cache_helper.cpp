// CacheHelper: the base of every caching hook. It wraps one call method of a denoising backbone so
// that each call consults a StepPlan (compute or reuse this step?) and a Cache (store the computed
// output, or hand back a reused/extrapolated one).
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/schedule/step_plan.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

py::object cache_at(py::handle self, int64_t index) {
  py::object caches = getattr_fast(self, PY_NAME("cache_list"));
  PyObject* item = PySequence_GetItem(caches.ptr(), static_cast<Py_ssize_t>(index));
  if (!item) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// The latent of a backbone call: the first positional tensor, else the usual latent keywords.
py::object latent_of(const Call& c) {
  static const char* const kKeys[] = {"hidden_states", "sample", "x"};
  if (c.forwardable()) {
    Forward f = c.forward();
    if (f.nargs > 0 && is_tensor(f.args[0])) return py::reinterpret_borrow<py::object>(f.args[0]);
    for (const char* key : kKeys) {
      for (size_t j = 0; j < f.nkw(); ++j) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(f.kwnames, j), key) == 0) {
          PyObject* value = f.args[f.nargs + j];
          if (is_tensor(value)) return py::reinterpret_borrow<py::object>(value);
        }
      }
    }
    return py::none();
  }
  const py::tuple& args = c.var_args();
  if (args.size() > 0 && is_tensor(args[0])) return py::object(args[0]);
  for (const char* key : kKeys) {
    if (c.var_kwargs().contains(key)) {
      py::object value = c.var_kwargs()[key];
      if (is_tensor(value)) return value;
    }
  }
  return py::none();
}

// The implementations the backbone loop runs directly when the hook's and the plan's classes keep
// them (checked at every call, so overrides on classes or instances always win).
struct Defaults {
  py::object extract_latent, adapt_before_step, adapt_after_step, getitem, get_iter, num_steps, copy;
  py::object compute_step, unpack, pack, unpack_tuple, pack_tuple;
};
Defaults* defaults = nullptr;

py::object plan_copy(py::handle schedule) {
  if (resolves_to(schedule, PY_NAME("copy"), defaults->copy)) return plixa::caching::schedule_copy(schedule);
  return getattr_fast(schedule, PY_NAME("copy"));
}

py::object unpack_tuple_output(py::handle self, py::handle noise_pred) {
  bool is_tuple = PyTuple_Check(noise_pred.ptr());
  setattr_fast(self, PY_NAME("return_tuple"), py::bool_(is_tuple));
  if (!is_tuple) return py::reinterpret_borrow<py::object>(noise_pred);
  if (PyTuple_GET_SIZE(noise_pred.ptr()) == 0) throw py::index_error("tuple index out of range");
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(noise_pred.ptr(), 0));
}

py::object pack_tuple_output(py::handle self, py::handle noise_pred) {
  if (py::cast<bool>(getattr_fast(self, PY_NAME("return_tuple")))) return py::make_tuple(noise_pred);
  return py::reinterpret_borrow<py::object>(noise_pred);
}

py::object unpack(py::handle self, py::handle output) {
  if (resolves_to(self, PY_NAME("_unpack_noise_pred"), defaults->unpack_tuple)) return unpack_tuple_output(self, output);
  if (resolves_to(self, PY_NAME("_unpack_noise_pred"), defaults->unpack)) return py::reinterpret_borrow<py::object>(output);
  return vcall_method(self, PY_NAME("_unpack_noise_pred"), {output});
}

py::object pack(py::handle self, py::handle noise_pred) {
  if (resolves_to(self, PY_NAME("_pack_noise_pred"), defaults->pack_tuple)) return pack_tuple_output(self, noise_pred);
  if (resolves_to(self, PY_NAME("_pack_noise_pred"), defaults->pack)) return py::reinterpret_borrow<py::object>(noise_pred);
  return vcall_method(self, PY_NAME("_pack_noise_pred"), {noise_pred});
}

// The base computation: run the backbone on the call's arguments, unpack, store in the cache of
// this backbone call, return the prediction. The backbone loop hands in the plan, step and call
// index it has already read.
py::object compute_step(py::handle self, py::handle latent, const Call& c, py::handle schedule, py::handle step,
                        int64_t cache_index) {
  py::object output = call_passing(getattr_fast(self, PY_NAME("backbone_call")), {}, c);
  py::object noise_pred = unpack(self, output);
  py::object cache = cache_at(self, cache_index);
  py::object schedule_copy = plan_copy(schedule);
  vcall_method(cache, PY_NAME("put"), {},
               {{PY_NAME("noise_pred"), noise_pred}, {PY_NAME("step"), step}, {PY_NAME("schedule"), schedule_copy},
                {PY_NAME("latent"), latent}});
  return noise_pred;
}

}  // namespace

PLIXA_MODULE(cache_helper, m) {
  ClassBuilder helper(m, "CacheHelper", {}, abc_meta(),
                      "Base of the caching hooks: wraps a backbone call method with a step plan and "
                      "one cache per backbone call of a step.");

  helper.def("__init__", "(self, schedule, cache, backbone, backbone_call_method)", [](Call& c) {
    py::object self = c.self();
    py::object cache = c["cache"];
    self.attr(PY_NAME("schedule")) = c["schedule"];
    // a subclass may decide the number of backbone calls per step before running this constructor
    if (!py::hasattr(self, "num_backbone_calls")) self.attr(PY_NAME("num_backbone_calls")) = py::int_(1);
    int64_t calls = exact_int(self.attr(PY_NAME("num_backbone_calls")), "num_backbone_calls");
    py::list cache_list;
    cache_list.append(cache);
    py::object deepcopy = import("copy", "deepcopy");
    for (int64_t i = 1; i < calls; ++i) cache_list.append(deepcopy(cache));
    self.attr(PY_NAME("cache_list")) = cache_list;
    self.attr(PY_NAME("backbone")) = c["backbone"];
    self.attr(PY_NAME("backbone_call_method")) = py::str(exact_str(c["backbone_call_method"], "backbone_call_method"));
    self.attr(PY_NAME("backbone_call")) = py::getattr(c["backbone"], c["backbone_call_method"]);
    self.attr(PY_NAME("step")) = py::int_(0);
    self.attr(PY_NAME("cache_index")) = py::int_(0);
    self.attr(PY_NAME("enabled")) = py::bool_(false);
    return py::none();
  });

  helper.def("enable", "(self)", [](Call& c) {
    py::object self = c.self();
    if (py::cast<bool>(self.attr(PY_NAME("enabled")))) return py::none();
    std::string method = py::cast<std::string>(self.attr(PY_NAME("backbone_call_method")));
    install(self.attr(PY_NAME("backbone")), method.c_str(),
            wrap_callable(self.attr(PY_NAME("_wrapped_backbone_call")), self.attr(PY_NAME("backbone_call"))));
    self.attr(PY_NAME("enabled")) = py::bool_(true);
    return py::none();
  });

  helper.def("disable", "(self)", [](Call& c) {
    py::object self = c.self();
    if (!py::cast<bool>(py::getattr(self, "enabled", py::bool_(false)))) return py::none();
    std::string method = py::cast<std::string>(self.attr(PY_NAME("backbone_call_method")));
    restore(self.attr(PY_NAME("backbone")), method.c_str(), self.attr(PY_NAME("backbone_call")));
    self.attr(PY_NAME("enabled")) = py::bool_(false);
    return py::none();
  });

  helper.def("set_params", "(self, **kwargs)", [](Call& c) {
    py::object self = c.self();
    call_method_passing(self.attr(PY_NAME("schedule")), PY_NAME("set_params"), {}, c);
    for (py::handle cache : py::list(self.attr(PY_NAME("cache_list"))))
      call_method_passing(cache, PY_NAME("set_params"), {}, c);
    return py::none();
  });

  helper.def("_reset", "(self, num_steps)", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("schedule")).attr(PY_NAME("reset"))(c["num_steps"]);
    for (py::handle cache : py::list(self.attr(PY_NAME("cache_list")))) cache.attr(PY_NAME("reset"))();
    self.attr(PY_NAME("step")) = py::int_(0);
    self.attr(PY_NAME("cache_index")) = py::int_(0);
    return py::none();
  });

  helper.abstract("_get_num_steps", "(self, *args, **kwargs)");

  helper.def("_extract_latent", "(self, *args, **kwargs)", [](Call& c) { return latent_of(c); });

  helper.def("_unpack_noise_pred", "(self, noise_pred)", [](Call& c) { return c["noise_pred"]; });
  helper.def("_pack_noise_pred", "(self, noise_pred)", [](Call& c) { return c["noise_pred"]; });

  helper.def("_compute_step", "(self, latent, *args, **kwargs)", [](Call& c) {
    py::object self = c.self();
    return compute_step(self, c["latent"], c, getattr_fast(self, PY_NAME("schedule")),
                        getattr_fast(self, PY_NAME("step")),
                        exact_int(getattr_fast(self, PY_NAME("cache_index")), "cache_index"));
  });

  // Runs at every backbone call, so it reads attributes by interned name and hands the call's
  // arguments on in vectorcall form, without building tuples or dicts.
  helper.def("_wrapped_backbone_call", "(self, *args, **kwargs)", [](Call& c) {
    py::object self = c.self();
    py::object schedule = getattr_fast(self, PY_NAME("schedule"));

    py::object count = call_method_passing(self, PY_NAME("_get_num_steps"), {}, c);
    py::object plan_steps = resolves_to(schedule, PY_NAME("num_steps"), defaults->num_steps)
                                ? py::object(py::int_(plixa::caching::schedule_length(schedule)))
                                : getattr_fast(schedule, PY_NAME("num_steps"));
    py::object current = getattr_fast(self, PY_NAME("step"));
    int reached = PyObject_RichCompareBool(current.ptr(), plan_steps.ptr(), Py_GE);
    if (reached < 0) throw py::error_already_set();
    if (reached || count.not_equal(plan_steps)) vcall_method(self, PY_NAME("_reset"), {count});

    py::object latent = resolves_to(self, PY_NAME("_extract_latent"), defaults->extract_latent)
                            ? latent_of(c)
                            : call_method_passing(self, PY_NAME("_extract_latent"), {}, c);
    py::object step = getattr_fast(self, PY_NAME("step"));
    int64_t cache_index = exact_int(getattr_fast(self, PY_NAME("cache_index")), "cache_index");
    // StepPlan's own adapt operations do nothing; only a plan that defines its own is called
    if (cache_index == 0 && !resolves_to(schedule, PY_NAME("adapt_before_step"), defaults->adapt_before_step))
      vcall_method(schedule, PY_NAME("adapt_before_step"), {}, {{PY_NAME("step"), step}, {PY_NAME("latent"), latent}});

    bool plain_lookup = resolves_to(schedule, PY_NAME("__getitem__"), defaults->getitem) &&
                        resolves_to(schedule, PY_NAME("get_iter"), defaults->get_iter);
    py::object entry = plain_lookup ? plixa::caching::schedule_entry(schedule, exact_int(step, "step"))
                                    : vcall_method(schedule, PY_NAME("__getitem__"), {step});
    py::object noise_pred;
    if (py::cast<bool>(entry)) {
      noise_pred = resolves_to(self, PY_NAME("_compute_step"), defaults->compute_step)
                       ? compute_step(self, latent, c, schedule, step, cache_index)
                       : call_method_passing(self, PY_NAME("_compute_step"), {latent}, c);
    } else {
      py::object schedule_copy = plan_copy(schedule);
      noise_pred = vcall_method(cache_at(self, cache_index), PY_NAME("get"), {},
                                {{PY_NAME("step"), step}, {PY_NAME("latent"), latent}, {PY_NAME("schedule"), schedule_copy}});
    }
    if (cache_index == 0 && !resolves_to(schedule, PY_NAME("adapt_after_step"), defaults->adapt_after_step))
      vcall_method(schedule, PY_NAME("adapt_after_step"), {},
                   {{PY_NAME("step"), step}, {PY_NAME("latent"), latent}, {PY_NAME("noise_pred"), noise_pred}});

    py::object packed = pack(self, noise_pred);
    int64_t calls = exact_int(getattr_fast(self, PY_NAME("num_backbone_calls")), "num_backbone_calls");
    cache_index = (cache_index + 1) % calls;
    setattr_fast(self, PY_NAME("cache_index"), py::int_(cache_index));
    if (cache_index == 0) setattr_fast(self, PY_NAME("step"), py::int_(exact_int(step, "step") + 1));
    return packed;
  });

  helper.finish();

  py::object own = helper.cls().attr("__dict__");
  py::object plan = import("plixa_pro.algorithms.caching.schedule.step_plan", "StepPlan").attr("__dict__");
  py::object module_name = m.attr("__name__");
  m.attr("_unpack_tuple_output") = make_method(
      "CacheHelper._unpack_noise_pred", "(self, noise_pred)",
      [](Call& c) { return unpack_tuple_output(c.self(), c["noise_pred"]); }, module_name);
  m.attr("_pack_tuple_output") = make_method(
      "CacheHelper._pack_noise_pred", "(self, noise_pred)",
      [](Call& c) { return pack_tuple_output(c.self(), c["noise_pred"]); }, module_name);
  defaults = new Defaults{own["_extract_latent"],   plan["adapt_before_step"], plan["adapt_after_step"],
                          plan["__getitem__"],      plan["get_iter"],          plan["num_steps"],
                          plan["copy"],             own["_compute_step"],      own["_unpack_noise_pred"],
                          own["_pack_noise_pred"],  m.attr("_unpack_tuple_output"), m.attr("_pack_tuple_output")};
}
