// CacheHelper: the base of every caching hook. It wraps one call method of a denoising backbone so
// that each call consults a StepPlan (compute or reuse this step?) and a Cache (store the computed
// output, or hand back a reused/extrapolated one).
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/caching/helper/steps.hpp"
#include "plixa_pro/algorithms/caching/schedule/step_plan.hpp"

#include <limits>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The number of backbone calls per step, checked: the counters divide by it.
int64_t backbone_calls(py::handle self) {
  int64_t calls = exact_int(getattr_fast(self, PY_NAME("num_backbone_calls")), "num_backbone_calls");
  if (calls < 1)
    throw py::value_error("`num_backbone_calls` must be at least 1, got " + std::to_string(calls) + ".");
  return calls;
}

// A counter the hook keeps as a Python attribute, checked before it is used as an index or grown.
int64_t checked_counter(py::handle value_object, const char* text) {
  int64_t value = exact_int(value_object, text);
  if (value < 0) throw py::value_error("`" + std::string(text) + "` must not be negative, got " + std::to_string(value) + ".");
  if (value == std::numeric_limits<int64_t>::max())
    throw py::value_error("`" + std::string(text) + "` is too large to advance.");
  return value;
}

int64_t counter(py::handle self, py::handle name, const char* text) { return checked_counter(getattr_fast(self, name), text); }

// The cache of backbone call `index` of a step. A step with more calls than caches (the pipeline
// calls the backbone more often than before) gets a fresh cache like the first, so every call
// keeps its own.
py::object cache_for(py::handle self, int64_t index) {
  py::object caches = getattr_fast(self, PY_NAME("cache_list"));
  int64_t size = static_cast<int64_t>(py::len(caches));
  if (index < size) return item_at(caches, index);
  if (index > size || size == 0)
    throw py::index_error("No cache for backbone call " + std::to_string(index) + " of a step: `cache_list` holds " +
                          std::to_string(size) + ".");
  py::object fresh = import("copy", "deepcopy")(item_at(caches, 0));
  vcall_method(fresh, PY_NAME("reset"), {});
  vcall_method(caches, PY_NAME("append"), {fresh});
  return fresh;
}

// The implementations the backbone loop runs directly when the hook's and the plan's classes keep
// them (checked at every call, so overrides on classes or instances always win).
struct Defaults {
  py::object extract_latent, adapt_before_step, adapt_after_step, getitem, get_iter, num_steps, copy;
  py::object compute_step, unpack, pack, unpack_tuple, pack_tuple;
};
Defaults* defaults = nullptr;

py::object plan_copy(py::handle schedule, const Resolver& plan) {
  if (plan.resolves_to(PY_NAME("copy"), defaults->copy)) return plixa::caching::schedule_copy(schedule);
  return getattr_fast(schedule, PY_NAME("copy"));
}

py::object unpack_tuple_output(py::handle self, py::handle noise_pred) {
  bool tuple = is_tuple(noise_pred);
  setattr_fast(self, PY_NAME("return_tuple"), py::bool_(tuple));
  if (!tuple) return py::reinterpret_borrow<py::object>(noise_pred);
  return first_of(noise_pred);
}

py::object pack_tuple_output(py::handle self, py::handle noise_pred) {
  if (py::cast<bool>(getattr_fast(self, PY_NAME("return_tuple")))) return py::make_tuple(noise_pred);
  return py::reinterpret_borrow<py::object>(noise_pred);
}

py::object unpack(py::handle self, const Resolver& hook, py::handle output) {
  if (hook.resolves_to(PY_NAME("_unpack_noise_pred"), defaults->unpack_tuple)) return unpack_tuple_output(self, output);
  if (hook.resolves_to(PY_NAME("_unpack_noise_pred"), defaults->unpack)) return py::reinterpret_borrow<py::object>(output);
  return vcall_method(self, PY_NAME("_unpack_noise_pred"), {output});
}

py::object pack(py::handle self, const Resolver& hook, py::handle noise_pred) {
  if (hook.resolves_to(PY_NAME("_pack_noise_pred"), defaults->pack_tuple)) return pack_tuple_output(self, noise_pred);
  if (hook.resolves_to(PY_NAME("_pack_noise_pred"), defaults->pack)) return py::reinterpret_borrow<py::object>(noise_pred);
  return vcall_method(self, PY_NAME("_pack_noise_pred"), {noise_pred});
}

// The base computation: run the backbone on the call's arguments, unpack, store in the cache of
// this backbone call, return the prediction. The backbone loop hands in the plan, step and call
// index it has already read.
py::object compute_step(py::handle self, const Resolver& hook, py::handle latent, const Call& c, py::handle schedule,
                        const Resolver& plan, py::handle step, py::handle cache) {
  py::object output = call_passing(getattr_fast(self, PY_NAME("backbone_call")), {}, c);
  py::object noise_pred = unpack(self, hook, output);
  py::object schedule_copy = plan_copy(schedule, plan);
  vcall_method(cache, PY_NAME("put"), {},
               {{PY_NAME("noise_pred"), noise_pred}, {PY_NAME("step"), step}, {PY_NAME("schedule"), schedule_copy},
                {PY_NAME("latent"), latent}});
  return noise_pred;
}

}  // namespace

PLIXA_MODULE(cache_helper, m) {
  m.doc() = "CacheHelper, the base of the caching hooks: per backbone call, compute or reuse as a step plan says.";
  ClassBuilder helper(m, "CacheHelper", {}, abc_meta(),
                      "Base of the caching hooks: wraps a backbone call method with a step plan and "
                      "one cache per backbone call of a step.");

  helper.def("__init__", "(self, schedule, cache, backbone, backbone_call_method)",
             "A disabled hook at step 0 for `backbone`'s method `backbone_call_method` (a str). `cache` "
             "serves the first backbone call of a step, deep copies of it the others (`num_backbone_calls`, "
             "1 unless a subclass set it first).", [](Call& c) {
    py::object self = c.self();
    py::object cache = c["cache"];
    self.attr(PY_NAME("schedule")) = c["schedule"];
    // a subclass may decide the number of backbone calls per step before running this constructor
    if (!py::hasattr(self, "num_backbone_calls")) self.attr(PY_NAME("num_backbone_calls")) = py::int_(1);
    int64_t calls = backbone_calls(self);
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
    // outside a pipeline call the steps are counted (see steps.hpp)
    self.attr(PY_NAME("_step_state")) = plixa::caching::fresh_step_state();
    return py::none();
  });

  helper.def("enable", "(self)",
             "Wraps the backbone's call method so each call is computed or reused; does nothing when already "
             "enabled.", [](Call& c) {
    py::object self = c.self();
    if (py::cast<bool>(self.attr(PY_NAME("enabled")))) return py::none();
    std::string method = py::cast<std::string>(self.attr(PY_NAME("backbone_call_method")));
    enable_wrapper(self, "_backbone_wrapper", "backbone_call", self.attr(PY_NAME("backbone")), method.c_str(),
                   self.attr(PY_NAME("_wrapped_backbone_call")));
    self.attr(PY_NAME("enabled")) = py::bool_(true);
    return py::none();
  });

  helper.def("disable", "(self)",
             "Takes the wrapper off the backbone's call method again; does nothing when not enabled.", [](Call& c) {
    py::object self = c.self();
    if (!py::cast<bool>(py::getattr(self, "enabled", py::bool_(false)))) return py::none();
    std::string method = py::cast<std::string>(self.attr(PY_NAME("backbone_call_method")));
    disable_wrapper(self, "_backbone_wrapper", self.attr(PY_NAME("backbone")), method.c_str());
    self.attr(PY_NAME("enabled")) = py::bool_(false);
    return py::none();
  });

  helper.def("set_params", "(self, **kwargs)",
             "Hands the keywords on to the set_params of the schedule and of every cache.", [](Call& c) {
    py::object self = c.self();
    call_method_passing(self.attr(PY_NAME("schedule")), PY_NAME("set_params"), {}, c);
    for (py::handle cache : py::list(self.attr(PY_NAME("cache_list"))))
      call_method_passing(cache, PY_NAME("set_params"), {}, c);
    return py::none();
  });

  helper.def("_reset", "(self, num_steps)",
             "Resets the schedule for `num_steps` steps, empties every cache and starts over at step 0, "
             "first backbone call.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("schedule")).attr(PY_NAME("reset"))(c["num_steps"]);
    for (py::handle cache : py::list(self.attr(PY_NAME("cache_list")))) cache.attr(PY_NAME("reset"))();
    self.attr(PY_NAME("step")) = py::int_(0);
    self.attr(PY_NAME("cache_index")) = py::int_(0);
    plixa::caching::forget_last_call(self);
    return py::none();
  });

  helper.abstract("_get_num_steps", "(self, *args, **kwargs)",
                  "The number of denoising steps of the running generation, from a backbone call's arguments.");

  helper.def("_extract_latent", "(self, *args, **kwargs)",
             "The latent of a backbone call: a tensor first positional argument, else the tensor keyword "
             "`hidden_states`, `sample` or `x`; None when there is none.", [](Call& c) { return plixa::caching::call_latent(c); });

  helper.def("_unpack_noise_pred", "(self, noise_pred)",
             "The prediction to cache from a backbone output; the output itself here.", [](Call& c) { return c["noise_pred"]; });
  helper.def("_pack_noise_pred", "(self, noise_pred)",
             "The backbone output to hand back for a prediction; the prediction itself here.", [](Call& c) { return c["noise_pred"]; });

  helper.def("_compute_step", "(self, latent, *args, **kwargs)",
             "Runs the backbone on the call's arguments, stores the unpacked prediction in the cache of the "
             "current backbone call of the step and returns it.", [](Call& c) {
    py::object self = c.self();
    py::object schedule = getattr_fast(self, PY_NAME("schedule"));
    return compute_step(self, Resolver(self), c["latent"], c, schedule, Resolver(schedule),
                        getattr_fast(self, PY_NAME("step")),
                        cache_for(self, counter(self, PY_NAME("cache_index"), "cache_index")));
  });

  // Runs at every backbone call, so it reads attributes by interned name and hands the call's
  // arguments on in vectorcall form, without building tuples or dicts.
  helper.def("_wrapped_backbone_call", "(self, *args, **kwargs)",
             "Stands in for the backbone call: resets when a new generation starts, computes or reuses the "
             "output as the step plan says for the current step, and advances the call and step counters.", [](Call& c) {
    py::object self = c.self();
    // a hook serving a pipeline's calls leaves the calls of another pipeline sharing the backbone
    // alone (steps.hpp)
    if (std::optional<py::object> pipe = find_own(self, PY_NAME("_served_pipe"))) {
      if (plixa::caching::in_other_pipeline_call(self, *pipe, getattr_fast(self, PY_NAME("backbone"))))
        return call_passing(getattr_fast(self, PY_NAME("backbone_call")), {}, c);
    }
    int64_t calls = backbone_calls(self);
    py::object schedule = getattr_fast(self, PY_NAME("schedule"));
    Resolver hook(self), plan(schedule);
    py::object latent = hook.resolves_to(PY_NAME("_extract_latent"), defaults->extract_latent)
                            ? plixa::caching::call_latent(c)
                            : call_method_passing(self, PY_NAME("_extract_latent"), {}, c);

    // While a pipeline call runs, the step comes from the calls themselves (steps.hpp): a call with
    // the marker of the call before it continues that call's step, whose advance is taken back.
    using plixa::caching::kLastIndex;
    using plixa::caching::kLastMarker;
    py::object marker = py::none();
    std::optional<py::object> state = find_own(self, PY_NAME("_step_state"));
    if (state) {
      py::object source = item_at(*state, plixa::caching::kSource);
      if (!source.is_none()) {
        marker = plixa::caching::step_marker(source, latent);
        if (!marker.is_none() && item_at(*state, kLastMarker).is(marker)) {
          int64_t step = counter(self, PY_NAME("step"), "step");
          if (step > 0) {
            int64_t index = checked_counter(item_at(*state, kLastIndex), "_step_state");
            setattr_fast(self, PY_NAME("step"), py::int_(step - 1));
            setattr_fast(self, PY_NAME("cache_index"), py::int_(index + 1));
            set_item_at(*state, kLastMarker, py::none());  // taken back once, even if this call fails
          }
        }
      }
    }

    py::object count = call_method_passing(self, PY_NAME("_get_num_steps"), {}, c);
    py::object plan_steps = plan.resolves_to(PY_NAME("num_steps"), defaults->num_steps)
                                ? py::object(py::int_(plixa::caching::schedule_length(schedule)))
                                : getattr_fast(schedule, PY_NAME("num_steps"));
    if (greater_equal(getattr_fast(self, PY_NAME("step")), plan_steps) || count.not_equal(plan_steps))
      vcall_method(self, PY_NAME("_reset"), {count});

    py::object step = getattr_fast(self, PY_NAME("step"));
    int64_t step_value = checked_counter(step, "step");
    int64_t cache_index = counter(self, PY_NAME("cache_index"), "cache_index");
    py::object cache = cache_for(self, cache_index);  // before anything runs: the index is checked here
    // StepPlan's own adapt operations do nothing; only a plan that defines its own is called
    if (cache_index == 0 && !plan.resolves_to(PY_NAME("adapt_before_step"), defaults->adapt_before_step))
      vcall_method(schedule, PY_NAME("adapt_before_step"), {}, {{PY_NAME("step"), step}, {PY_NAME("latent"), latent}});

    bool plain_lookup = plan.resolves_to(PY_NAME("__getitem__"), defaults->getitem) &&
                        plan.resolves_to(PY_NAME("get_iter"), defaults->get_iter);
    py::object entry = plain_lookup ? plixa::caching::schedule_entry(schedule, step_value)
                                    : vcall_method(schedule, PY_NAME("__getitem__"), {step});
    py::object noise_pred;
    if (truth(entry)) {
      noise_pred = hook.resolves_to(PY_NAME("_compute_step"), defaults->compute_step)
                       ? compute_step(self, hook, latent, c, schedule, plan, step, cache)
                       : call_method_passing(self, PY_NAME("_compute_step"), {latent}, c);
    } else {
      py::object schedule_copy = plan_copy(schedule, plan);
      noise_pred = vcall_method(cache, PY_NAME("get"), {},
                                {{PY_NAME("step"), step}, {PY_NAME("latent"), latent}, {PY_NAME("schedule"), schedule_copy}});
    }
    if (cache_index == 0 && !plan.resolves_to(PY_NAME("adapt_after_step"), defaults->adapt_after_step))
      vcall_method(schedule, PY_NAME("adapt_after_step"), {},
                   {{PY_NAME("step"), step}, {PY_NAME("latent"), latent}, {PY_NAME("noise_pred"), noise_pred}});

    py::object packed = pack(self, hook, noise_pred);
    if (!marker.is_none()) {
      // every call advances as if it were its step's last; the next call takes it back if not
      set_item_at(*state, kLastMarker, marker);
      set_item_at(*state, kLastIndex, py::int_(cache_index));
      // `num_backbone_calls` follows the most calls a step has had, one cache each
      if (cache_index >= calls) setattr_fast(self, PY_NAME("num_backbone_calls"), py::int_(cache_index + 1));
      cache_index = 0;
    } else {
      cache_index = (cache_index + 1) % calls;
    }
    setattr_fast(self, PY_NAME("cache_index"), py::int_(cache_index));
    if (cache_index == 0) setattr_fast(self, PY_NAME("step"), py::int_(step_value + 1));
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
