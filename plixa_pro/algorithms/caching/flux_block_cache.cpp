// FluxBlockCacheCacher ("flux_block_cache", deprecated) and FluxCacheHelper.
//
// The cacher caches on an interval pattern like the periodic cacher, but per transformer block of a
// Flux pipeline: the transformer always runs, and on a reused step each of its double and single
// blocks returns the output it produced at the last computed step. The periodic cacher, which skips
// the whole backbone, takes its place.
//
// FluxCacheHelper does the block-level work. It wraps the transformer's forward, which counts the
// transformer calls of a generation and keeps the schedule as long as the scheduler's timesteps,
// each block's forward, which computes and stores or returns the stored output, and the pipeline
// call, which starts every generation at its first step with nothing stored.
#include "plixa_pro/algorithms/caching/cachers.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using namespace plixa::caching;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;

namespace {

constexpr const char* kDeprecation =
    "`flux_block_cache` is deprecated and will be removed in future versions.Please use the `periodic` cacher "
    "instead.";

// The step count a helper's schedule is built for until the first generation tells the real one.
constexpr int64_t kInitialSteps = 50;

// The quantizers that go with block caching differ from the other cachers' list.
const Compatible kBlockCacheQuantizers{"quantizer", {"diffusers_int8", "diffusers_higgs", "fp8", "torchao"}};

const Declaration kFluxBlockCache =
    Declaration("cacher", "flux_block_cache", "FluxBlockCacheCacher",
                "Implement block-level caching for Flux pipelines (deprecated: use the `periodic` cacher).\n\n"
                "The transformer runs on every step; after `start_step` steps its blocks compute every "
                "`cache_interval` steps and return their stored outputs on the steps between.")
        .runs_on(kCacherDevices)
        .compatible({kFactorizers, kDistillers, kCompilers, kBlockCacheQuantizers, kKernels})
        .annotate_compatible()
        .hyperparameters({kCacheInterval, kStartStep})
        .model_checks({"is_flux_pipeline"})
        .imports({{"functools", {"partial"}},
                  {"ConfigSpace", {"OrdinalHyperparameter"}},
                  kPrefixWrapper,
                  {"plixa.engine.model_checks", {"is_flux_pipeline"}},
                  {"plixa_pro.algorithms.caching.utils", {"create_interval_schedule"}}});

// int(value), with a value that already is a plain int kept as it is.
py::object as_int(py::handle value) {
  py::object int_type = py::module_::import("builtins").attr("int");
  if (py::type::handle_of(value).is(int_type)) return py::reinterpret_borrow<py::object>(value);
  return int_type(value);
}

py::object item(py::handle container, py::handle key) {
  PyObject* value = PyObject_GetItem(container.ptr(), key.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// map[key], or nothing when the key is absent.
std::optional<py::object> lookup(py::handle map, py::handle key) {
  if (PyDict_Check(map.ptr())) {
    PyObject* value = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  if (!map.attr("__contains__")(key).cast<bool>()) return std::nullopt;
  return item(map, key);
}

bool less_than(py::handle value, int64_t bound) {
  int result = PyObject_RichCompareBool(value.ptr(), py::int_(bound).ptr(), Py_LT);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

int64_t int_attr(py::handle self, const char* name) { return exact_int(getattr_fast(self, name), name); }

// The body of a block wrapper: on a computed step the forward saved at the block's index runs and
// its output is stored under that index; on a reused step the stored output is returned as it is,
// without running the block. A block that meets a reused step with nothing stored (a schedule that
// does not start with a computed step) runs, since there is nothing else to give.
py::object block_forward(const Call& c, const char* saved_forwards, const char* cache_name) {
  py::object self = c.self();
  py::object layer_idx = c["layer_idx"];
  py::object cache = getattr_fast(self, cache_name);
  py::object entry = item(getattr_fast(self, "schedule"), getattr_fast(self, "cur_timestep"));
  int compute = PyObject_IsTrue(entry.ptr());
  if (compute < 0) throw py::error_already_set();
  if (!compute) {
    if (std::optional<py::object> stored = lookup(cache, layer_idx)) return *stored;
  }
  py::object output = call_passing(item(getattr_fast(self, saved_forwards), layer_idx), {}, c);
  if (PyObject_SetItem(cache.ptr(), layer_idx.ptr(), output.ptr()) < 0) throw py::error_already_set();
  return output;
}

// Puts the saved forwards back on the blocks that have one (blocks added after wrapping keep theirs).
void unwrap_blocks(py::handle blocks, py::handle saved) {
  size_t count = py::len(saved);
  size_t index = 0;
  for (py::handle block : blocks) {
    if (index >= count) break;
    restore(block, "forward", item(saved, py::int_(index)));
    ++index;
  }
}

void clear_caches(py::handle self) {
  getattr_fast(self, "cache_transformer").attr("clear")();
  getattr_fast(self, "cache_single").attr("clear")();
}

}  // namespace

PLIXA_MODULE(flux_block_cache, m) {
  m.doc() = "The deprecated flux_block_cache cacher and its block-level helper, FluxCacheHelper.";

  // ---- the cacher -------------------------------------------------------------------------------

  Algorithm cacher(m, kFluxBlockCache);
  ModuleNames names = cacher.names();
  cacher.apply([names](Call& c) {
    plixa::algorithms::warn_deprecated(kDeprecation);
    py::object model = c["model"], config = c["whittle_config"];
    py::object cache_interval = as_int(read(config, "cache_interval"));
    py::object start_step = as_int(read(config, "start_step"));
    py::object schedule_fn = names["partial"](names["create_interval_schedule"],
                                              py::arg("cache_interval") = cache_interval,
                                              py::arg("start_step") = start_step);
    plixa::algorithms::attach_helper(model, "flux_cache_helper", [&] {
      return names["FluxCacheHelper"](py::arg("model") = model, py::arg("scheduler") = schedule_fn);
    });
    return model;
  });
  cacher.finish();

  // ---- the block-level helper -------------------------------------------------------------------

  ClassBuilder helper(m, "FluxCacheHelper", {}, py::object(),
                      "Makes the double and single blocks of a Flux pipeline's transformer reuse their outputs "
                      "on the steps that a schedule function marks as reused.\n\n"
                      "`scheduler` is the schedule function: called with a step count it returns one entry per "
                      "step, true for a computed step; its bound keywords (`scheduler.keywords`) are what "
                      "`set_params` changes.");

  helper.def("__init__", "(self, model, scheduler)", [](Call& c) {
    py::object self = c.self();
    self.attr("model") = c["model"];
    self.attr("scheduler") = c["scheduler"];
    self.attr("num_steps") = py::int_(kInitialSteps);
    self.attr("cur_timestep") = py::int_(0);
    self.attr("schedule") = c["scheduler"](py::int_(kInitialSteps));
    self.attr("original_transformer_forward") = py::none();
    self.attr("original_transformer_blocks_forward") = py::list();
    self.attr("original_single_blocks_forward") = py::list();
    self.attr("cache_transformer") = py::dict();
    self.attr("cache_single") = py::dict();
    self.attr("pipe_call") = py::none();  // the pipeline call as it was before enable
    self.attr("enabled") = py::bool_(false);
    return py::none();
  });

  // Idempotent: a second enable would wrap every forward again, and each transformer call would
  // then advance the step counter twice.
  helper.def("enable", "(self)", [](Call& c) {
    py::object self = c.self();
    if (py::bool_(self.attr("enabled"))) return py::none();
    self.attr("reset_states")();
    // flagged before wrapping, so that disable undoes a wrap that failed halfway
    self.attr("enabled") = py::bool_(true);
    self.attr("wrap_modules")();
    py::object pipe = self.attr("model");
    py::object pipe_call = pipe.attr("__call__");
    self.attr("pipe_call") = pipe_call;
    install(pipe, "__call__", wrap_callable(self.attr("_wrapped_pipe_call"), pipe_call));
    return py::none();
  });

  helper.def("disable", "(self)", [](Call& c) {
    py::object self = c.self();
    if (!py::bool_(py::getattr(self, "enabled", py::bool_(false)))) return py::none();
    py::object pipe_call = self.attr("pipe_call");
    if (!pipe_call.is_none()) restore(self.attr("model"), "__call__", pipe_call);
    self.attr("pipe_call") = py::none();
    self.attr("unwrap_modules")();
    self.attr("reset_states")();
    self.attr("enabled") = py::bool_(false);
    return py::none();
  });

  // Changes the schedule function's bound settings and rebuilds the schedule for the current step
  // count. A valid `cache_interval` is stored before `start_step` is checked.
  helper.def("set_params", "(self, cache_interval=None, start_step=None)", [](Call& c) {
    py::object self = c.self();
    py::object cache_interval = c["cache_interval"], start_step = c["start_step"];
    if (cache_interval.is_none() && start_step.is_none())
      throw py::value_error("Either cache_interval or start_step must be provided.");
    py::object keywords = self.attr("scheduler").attr("keywords");
    if (!cache_interval.is_none()) {
      if (less_than(cache_interval, 1)) throw py::value_error("cache_interval must be at least 1.");
      keywords["cache_interval"] = cache_interval;
    }
    if (!start_step.is_none()) {
      if (less_than(start_step, 0)) throw py::value_error("start_step must be non-negative.");
      keywords["start_step"] = start_step;
    }
    self.attr("schedule") = self.attr("scheduler")(self.attr("num_steps"));
    return py::none();
  });

  helper.def("save_cache_transformer", "(self, layer_idx, img_output, txt_output)", [](Call& c) {
    c.self().attr("cache_transformer")[c["layer_idx"]] = py::make_tuple(c["img_output"], c["txt_output"]);
    return py::none();
  });

  helper.def("retrieve_cache_transformer", "(self, layer_idx)", [](Call& c) {
    return lookup(c.self().attr("cache_transformer"), c["layer_idx"]).value_or(py::none());
  });

  helper.def("save_cache_single", "(self, layer_idx, result)", [](Call& c) {
    c.self().attr("cache_single")[c["layer_idx"]] = c["result"];
    return py::none();
  });

  helper.def("retrieve_cache_single", "(self, layer_idx)", [](Call& c) {
    return lookup(c.self().attr("cache_single"), c["layer_idx"]).value_or(py::none());
  });

  py::object partial = names["partial"];

  helper.def("wrap_block_forward_transformer", "(self, block, layer_idx)", [partial](Call& c) {
    py::object self = c.self(), block = c["block"];
    py::object original = block.attr("forward");
    self.attr("original_transformer_blocks_forward").attr("append")(original);
    install(block, "forward", wrap_callable(partial(self.attr("_transformer_block_forward"), c["layer_idx"]), original));
    return py::none();
  });

  helper.def("wrap_block_forward_single", "(self, block, layer_idx)", [partial](Call& c) {
    py::object self = c.self(), block = c["block"];
    py::object original = block.attr("forward");
    self.attr("original_single_blocks_forward").attr("append")(original);
    install(block, "forward", wrap_callable(partial(self.attr("_single_block_forward"), c["layer_idx"]), original));
    return py::none();
  });

  helper.def("wrap_transformer_forward", "(self, pipe)", [partial](Call& c) {
    py::object self = c.self(), pipe = c["pipe"];
    py::object transformer = pipe.attr("transformer");
    py::object original = transformer.attr("forward");
    self.attr("original_transformer_forward") = original;
    install(transformer, "forward",
            wrap_callable(partial(self.attr("_transformer_forward"), pipe, original), original));
    return py::none();
  });

  helper.def("wrap_modules", "(self)", [](Call& c) {
    py::object self = c.self();
    py::object model = self.attr("model");
    self.attr("wrap_transformer_forward")(model);
    py::object transformer = model.attr("transformer");
    int64_t index = 0;
    for (py::handle block : transformer.attr("transformer_blocks"))
      self.attr("wrap_block_forward_transformer")(block, py::int_(index++));
    index = 0;
    for (py::handle block : transformer.attr("single_transformer_blocks"))
      self.attr("wrap_block_forward_single")(block, py::int_(index++));
    return py::none();
  });

  helper.def("unwrap_modules", "(self)", [](Call& c) {
    py::object self = c.self();
    py::object transformer = self.attr("model").attr("transformer");
    py::object original = self.attr("original_transformer_forward");
    if (py::bool_(original)) restore(transformer, "forward", original);
    unwrap_blocks(transformer.attr("transformer_blocks"), self.attr("original_transformer_blocks_forward"));
    unwrap_blocks(transformer.attr("single_transformer_blocks"), self.attr("original_single_blocks_forward"));
    return py::none();
  });

  helper.def("reset_states", "(self)", [](Call& c) {
    py::object self = c.self();
    clear_caches(self);
    self.attr("num_steps") = py::int_(kInitialSteps);
    self.attr("cur_timestep") = py::int_(0);
    self.attr("schedule") = self.attr("scheduler")(py::int_(kInitialSteps));
    return py::none();
  });

  // The transformer wrapper: follows the step count of the generation (the length of the
  // scheduler's timesteps), keeps the schedule that long, runs the transformer, during which the
  // block wrappers read `cur_timestep`, and then counts the call.
  helper.def("_transformer_forward", "(self, pipe, original_forward, *args, **kwargs)", [](Call& c) {
    py::object self = c.self();
    int64_t steps = static_cast<int64_t>(py::len(getattr_fast(getattr_fast(c["pipe"], "scheduler"), "timesteps")));
    if (int_attr(self, "num_steps") != steps) {
      setattr_fast(self, "num_steps", py::int_(steps));
      setattr_fast(self, "cur_timestep", py::int_(0));
    }
    if (static_cast<int64_t>(py::len(getattr_fast(self, "schedule"))) != steps)
      setattr_fast(self, "schedule", getattr_fast(self, "scheduler")(py::int_(steps)));
    if (int_attr(self, "cur_timestep") >= steps) setattr_fast(self, "cur_timestep", py::int_(0));
    py::object output = call_passing(c["original_forward"], {}, c);
    setattr_fast(self, "cur_timestep", py::int_(int_attr(self, "cur_timestep") + 1));
    return output;
  });

  helper.def("_transformer_block_forward", "(self, layer_idx, *args, **kwargs)", [](Call& c) {
    return block_forward(c, "original_transformer_blocks_forward", "cache_transformer");
  });

  helper.def("_single_block_forward", "(self, layer_idx, *args, **kwargs)", [](Call& c) {
    return block_forward(c, "original_single_blocks_forward", "cache_single");
  });

  // Every generation starts at the first step with nothing stored: outputs kept from an earlier
  // generation, perhaps broken off midway, belong to another latent and prompt.
  helper.def("_wrapped_pipe_call", "(self, *args, **kwargs)", [](Call& c) {
    py::object self = c.self();
    setattr_fast(self, "cur_timestep", py::int_(0));
    clear_caches(self);
    return call_passing(getattr_fast(self, "pipe_call"), {}, c);
  });

  helper.finish();
}
