// FluxBlockCacheCacher ("flux_block_cache", deprecated) and FluxCacheHelper.
//
// The cacher caches on an interval pattern like the periodic cacher, but per transformer block of a
// Flux pipeline: the transformer always runs, and on a reused step each of its double and single
// blocks returns the output it produced at the last computed step. The periodic cacher, which skips
// the whole backbone, takes its place.
//
// FluxCacheHelper does the block-level work. It wraps the transformer's forward, which counts the
// denoising steps of a generation and keeps the schedule as long as the scheduler's timesteps,
// each block's forward, which computes and stores or returns the stored output, and the pipeline
// call, which starts every generation at its first step with nothing stored. With true CFG the
// pipeline runs the transformer twice per step; the two calls are told apart as the caching hooks
// tell them apart (helper/steps.hpp), count as one step, and each keeps its own block outputs. In
// another pipeline's call of a shared transformer the transformer and its blocks run plain, as the
// hooks leave such calls alone.
#include "plixa_pro/algorithms/caching/cachers.hpp"
#include "plixa_pro/algorithms/caching/helper/steps.hpp"

#include <limits>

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

// The transformer the helper wrapped (the pipeline's at enable).
py::object wrapped_transformer(py::handle self) {
  std::optional<py::object> transformer = find_own(self, PY_NAME("_wrapped_transformer"));
  return transformer && !transformer->is_none() ? *transformer : getattr_fast(getattr_fast(self, "model"), "transformer");
}

// Whether the running call belongs to another pipeline sharing the wrapped transformer
// (helper/steps.hpp): its transformer and block calls then run plain.
bool in_another_call(py::handle self) {
  return plixa::caching::in_other_pipeline_call(self, getattr_fast(self, "model"), wrapped_transformer(self));
}

int64_t int_attr(py::handle self, const char* name) { return exact_int(getattr_fast(self, name), name); }

// The step counter, checked before it indexes the schedule or grows.
int64_t checked_timestep(py::handle self) {
  int64_t value = int_attr(self, "cur_timestep");
  if (value < 0) throw py::value_error("`cur_timestep` must not be negative, got " + std::to_string(value) + ".");
  if (value == std::numeric_limits<int64_t>::max()) throw py::value_error("`cur_timestep` is too large to advance.");
  return value;
}

// The body of a block wrapper: on a computed step the forward saved at the block's index runs and
// its output is stored under that index; on a reused step the stored output is returned as it is,
// without running the block. A block that meets a reused step with nothing stored (a schedule that
// does not start with a computed step) runs, since there is nothing else to give.
py::object block_forward(const Call& c, const char* saved_forwards, const char* cache_name) {
  py::object self = c.self();
  py::object layer_idx = c["layer_idx"];
  if (in_another_call(self))  // the blocks of a transformer shared with another pipeline
    return call_passing(item(getattr_fast(self, saved_forwards), layer_idx), {}, c);
  py::object cache = getattr_fast(self, cache_name);
  py::object schedule = getattr_fast(self, "schedule");
  int64_t step = checked_timestep(self);
  int64_t length = static_cast<int64_t>(py::len(schedule));
  if (step >= length)
    throw py::index_error("`cur_timestep` " + std::to_string(step) + " is outside the schedule of " +
                          std::to_string(length) + " steps.");
  if (!truth(item_at(schedule, step))) {
    if (std::optional<py::object> stored = find_item(cache, layer_idx)) return *stored;
  }
  py::object output = call_passing(item(getattr_fast(self, saved_forwards), layer_idx), {}, c);
  set_item(cache, layer_idx, output);
  return output;
}

// The block outputs of each backbone call of a step, one pair of maps per call: `cache_transformer`
// and `cache_single` are the maps of the call that runs.
py::list branch_caches(py::handle self) {
  std::optional<py::object> branches = find_attr(self, PY_NAME("_branch_caches"));
  if (branches && py::isinstance<py::list>(*branches)) return py::reinterpret_borrow<py::list>(*branches);
  py::list fresh;
  fresh.append(py::make_tuple(getattr_fast(self, "cache_transformer"), getattr_fast(self, "cache_single")));
  setattr_fast(self, PY_NAME("_branch_caches"), fresh);
  return fresh;
}

void use_branch(py::handle self, int64_t branch) {
  py::list branches = branch_caches(self);
  while (static_cast<int64_t>(py::len(branches)) <= branch) branches.append(py::make_tuple(py::dict(), py::dict()));
  py::object maps = item_at(branches, branch);
  setattr_fast(self, "cache_transformer", item_at(maps, 0));
  setattr_fast(self, "cache_single", item_at(maps, 1));
}

void clear_caches(py::handle self) {
  for (py::handle maps : branch_caches(self)) {
    vcall_method(item_at(maps, 0), PY_NAME("clear"), {});
    vcall_method(item_at(maps, 1), PY_NAME("clear"), {});
  }
  use_branch(self, 0);
}

// Takes the kept wrappers of blocks off (blocks added after wrapping keep their forward).
void unwrap_blocks(py::handle blocks, py::handle saved, py::handle wrappers) {
  size_t count = py::len(saved);
  size_t index = 0;
  for (py::handle block : blocks) {
    if (index >= count) break;
    if (std::optional<py::object> layer = find_item(wrappers, py::int_(index))) uninstall(block, "forward", *layer);
    ++index;
  }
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

  helper.def("__init__", "(self, model, scheduler)",
             "A disabled helper for the Flux pipeline `model`; the schedule starts as `scheduler(50)`.", [](Call& c) {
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
    // the wrappers this helper installed, to take off again; the block wrappers by block index
    self.attr("_transformer_block_wrappers") = py::dict();
    self.attr("_single_block_wrappers") = py::dict();
    // steps and branches of a generation (helper/steps.hpp)
    self.attr("_step_state") = plixa::caching::fresh_step_state();
    return py::none();
  });

  // Idempotent: a second enable would wrap every forward again, and each transformer call would
  // then advance the step counter twice.
  helper.def("enable", "(self)",
             "Resets the state and wraps the transformer's forward, each block's forward and the pipeline "
             "call; does nothing when already enabled.", [](Call& c) {
    py::object self = c.self();
    if (py::bool_(self.attr("enabled"))) return py::none();
    self.attr("reset_states")();
    // flagged before wrapping, so that disable undoes a wrap that failed halfway
    self.attr("enabled") = py::bool_(true);
    self.attr("wrap_modules")();
    py::object pipe = self.attr("model");
    py::object pipe_call = pipe.attr("__call__");
    self.attr("pipe_call") = pipe_call;
    py::object layer = wrap_callable(self.attr("_wrapped_pipe_call"), pipe_call);
    install(pipe, "__call__", layer);
    self.attr("_pipe_wrapper") = layer;
    return py::none();
  });

  helper.def("disable", "(self)",
             "Takes off every wrapper this helper installed and resets the state; does nothing when not "
             "enabled.", [](Call& c) {
    py::object self = c.self();
    if (!py::bool_(py::getattr(self, "enabled", py::bool_(false)))) return py::none();
    disable_wrapper(self, "_pipe_wrapper", self.attr("model"), "__call__");
    self.attr("unwrap_modules")();
    self.attr("reset_states")();
    self.attr("enabled") = py::bool_(false);
    return py::none();
  });

  // Changes the schedule function's bound settings and rebuilds the schedule for the current step
  // count. A valid `cache_interval` is stored before `start_step` is checked.
  helper.def("set_params", "(self, cache_interval=None, start_step=None)",
             "Sets `cache_interval` (at least 1) and/or `start_step` (at least 0) in the schedule function's "
             "keywords and rebuilds the schedule. Raises ValueError when neither is given or one is out of "
             "range.", [](Call& c) {
    py::object self = c.self();
    py::object cache_interval = c["cache_interval"], start_step = c["start_step"];
    if (cache_interval.is_none() && start_step.is_none())
      throw py::value_error("Either cache_interval or start_step must be provided.");
    py::object keywords = self.attr("scheduler").attr("keywords");
    if (!cache_interval.is_none()) {
      if (less(cache_interval, py::int_(1))) throw py::value_error("cache_interval must be at least 1.");
      keywords["cache_interval"] = cache_interval;
    }
    if (!start_step.is_none()) {
      if (less(start_step, py::int_(0))) throw py::value_error("start_step must be non-negative.");
      keywords["start_step"] = start_step;
    }
    self.attr("schedule") = self.attr("scheduler")(self.attr("num_steps"));
    return py::none();
  });

  helper.def("save_cache_transformer", "(self, layer_idx, img_output, txt_output)",
             "Stores (`img_output`, `txt_output`) as the output of double block `layer_idx`.", [](Call& c) {
    c.self().attr("cache_transformer")[c["layer_idx"]] = py::make_tuple(c["img_output"], c["txt_output"]);
    return py::none();
  });

  helper.def("retrieve_cache_transformer", "(self, layer_idx)",
             "The stored output of double block `layer_idx`, or None.", [](Call& c) {
    return find_item(c.self().attr("cache_transformer"), c["layer_idx"]).value_or(py::none());
  });

  helper.def("save_cache_single", "(self, layer_idx, result)",
             "Stores `result` as the output of single block `layer_idx`.", [](Call& c) {
    c.self().attr("cache_single")[c["layer_idx"]] = c["result"];
    return py::none();
  });

  helper.def("retrieve_cache_single", "(self, layer_idx)",
             "The stored output of single block `layer_idx`, or None.", [](Call& c) {
    return find_item(c.self().attr("cache_single"), c["layer_idx"]).value_or(py::none());
  });

  py::object partial = names["partial"];

  helper.def("wrap_block_forward_transformer", "(self, block, layer_idx)",
             "Wraps the forward of double block `block` (index `layer_idx`) so that it reuses its stored "
             "output on reused steps.", [partial](Call& c) {
    py::object self = c.self(), block = c["block"];
    py::object original = block.attr("forward");
    self.attr("original_transformer_blocks_forward").attr("append")(original);
    py::object layer = wrap_callable(partial(self.attr("_transformer_block_forward"), c["layer_idx"]), original);
    install(block, "forward", layer);
    set_item(self.attr("_transformer_block_wrappers"), c["layer_idx"], layer);
    return py::none();
  });

  helper.def("wrap_block_forward_single", "(self, block, layer_idx)",
             "Wraps the forward of single block `block` (index `layer_idx`) so that it reuses its stored "
             "output on reused steps.", [partial](Call& c) {
    py::object self = c.self(), block = c["block"];
    py::object original = block.attr("forward");
    self.attr("original_single_blocks_forward").attr("append")(original);
    py::object layer = wrap_callable(partial(self.attr("_single_block_forward"), c["layer_idx"]), original);
    install(block, "forward", layer);
    set_item(self.attr("_single_block_wrappers"), c["layer_idx"], layer);
    return py::none();
  });

  helper.def("wrap_transformer_forward", "(self, pipe)",
             "Wraps the forward of `pipe.transformer` so that it follows the generation's step count and "
             "counts the steps.", [partial](Call& c) {
    py::object self = c.self(), pipe = c["pipe"];
    py::object transformer = pipe.attr("transformer");
    py::object original = transformer.attr("forward");
    self.attr("original_transformer_forward") = original;
    // unwrapped and checked against later, when `pipe.transformer` may hold another one
    self.attr("_wrapped_transformer") = transformer;
    py::object layer = wrap_callable(partial(self.attr("_transformer_forward"), pipe, original), original);
    install(transformer, "forward", layer);
    self.attr("_transformer_wrapper") = layer;
    return py::none();
  });

  helper.def("wrap_modules", "(self)",
             "Wraps the transformer's forward and the forward of each of its double and single blocks.", [](Call& c) {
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

  helper.def("unwrap_modules", "(self)",
             "Takes this helper's wrappers off the transformer and its blocks again.", [](Call& c) {
    py::object self = c.self();
    py::object transformer = wrapped_transformer(self);
    if (py::bool_(self.attr("original_transformer_forward"))) disable_wrapper(self, "_transformer_wrapper", transformer, "forward");
    unwrap_blocks(transformer.attr("transformer_blocks"), self.attr("original_transformer_blocks_forward"),
                  self.attr("_transformer_block_wrappers"));
    unwrap_blocks(transformer.attr("single_transformer_blocks"), self.attr("original_single_blocks_forward"),
                  self.attr("_single_block_wrappers"));
    return py::none();
  });

  helper.def("reset_states", "(self)",
             "Empties the stored block outputs and goes back to step 0 with the schedule for 50 steps.", [](Call& c) {
    py::object self = c.self();
    clear_caches(self);
    self.attr("num_steps") = py::int_(kInitialSteps);
    self.attr("cur_timestep") = py::int_(0);
    plixa::caching::forget_last_call(self);
    self.attr("schedule") = self.attr("scheduler")(py::int_(kInitialSteps));
    return py::none();
  });

  // The transformer wrapper: follows the step count of the generation (the length of the
  // scheduler's timesteps), keeps the schedule that long, runs the transformer, during which the
  // block wrappers read `cur_timestep`, and then counts the call. During a pipeline call a call that
  // continues the step of the call before it (true CFG) takes that call's count back and uses the
  // block outputs of its own branch.
  helper.def("_transformer_forward", "(self, pipe, original_forward, *args, **kwargs)",
             "Stands in for the transformer's forward: keeps the schedule as long as the scheduler's "
             "timesteps, runs `original_forward` and counts the step (true CFG's second call of a step "
             "counts once).", [](Call& c) {
    py::object self = c.self();
    if (in_another_call(self)) return call_passing(c["original_forward"], {}, c);
    using plixa::caching::kLastIndex;
    using plixa::caching::kLastMarker;
    py::object marker = py::none();
    int64_t branch = 0;
    py::object state = plixa::caching::step_state(self);
    py::object source = item_at(state, plixa::caching::kSource);
    if (!source.is_none()) {
      marker = plixa::caching::step_marker(source, plixa::caching::call_latent(c));
      int64_t counted = checked_timestep(self);
      if (!marker.is_none() && item_at(state, kLastMarker).is(marker) && counted > 0) {
        int64_t previous = exact_int(item_at(state, kLastIndex), "_step_state");
        if (previous < 0 || previous == std::numeric_limits<int64_t>::max())
          throw py::value_error("The branch of the last transformer call is out of range.");
        branch = previous + 1;
        setattr_fast(self, "cur_timestep", py::int_(counted - 1));
        set_item_at(state, kLastMarker, py::none());  // taken back once, even if this call fails
      }
    }
    int64_t steps = static_cast<int64_t>(py::len(getattr_fast(getattr_fast(c["pipe"], "scheduler"), "timesteps")));
    if (int_attr(self, "num_steps") != steps) {
      setattr_fast(self, "num_steps", py::int_(steps));
      setattr_fast(self, "cur_timestep", py::int_(0));
    }
    if (static_cast<int64_t>(py::len(getattr_fast(self, "schedule"))) != steps)
      setattr_fast(self, "schedule", getattr_fast(self, "scheduler")(py::int_(steps)));
    if (checked_timestep(self) >= steps) setattr_fast(self, "cur_timestep", py::int_(0));
    use_branch(self, branch);
    py::object output = call_passing(c["original_forward"], {}, c);
    setattr_fast(self, "cur_timestep", py::int_(checked_timestep(self) + 1));
    if (!marker.is_none()) {
      set_item_at(state, kLastMarker, marker);
      set_item_at(state, kLastIndex, py::int_(branch));
    }
    return output;
  });

  helper.def("_transformer_block_forward", "(self, layer_idx, *args, **kwargs)",
             "Stands in for double block `layer_idx`'s forward: runs and stores it on a computed step, "
             "returns the stored output on a reused one.", [](Call& c) {
    return block_forward(c, "original_transformer_blocks_forward", "cache_transformer");
  });

  helper.def("_single_block_forward", "(self, layer_idx, *args, **kwargs)",
             "Stands in for single block `layer_idx`'s forward: runs and stores it on a computed step, "
             "returns the stored output on a reused one.", [](Call& c) {
    return block_forward(c, "original_single_blocks_forward", "cache_single");
  });

  // Every generation starts at the first step with nothing stored: outputs kept from an earlier
  // generation, perhaps broken off midway, belong to another latent and prompt.
  helper.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
             "Stands in for the pipeline call: starts at the first step with nothing stored, then runs the "
             "generation. Raises ValueError, before anything runs, when `model.transformer` was replaced "
             "since enable.", [](Call& c) {
    py::object self = c.self();
    refuse_replaced(getattr_fast(self, "model"), "transformer", wrapped_transformer(self), "block cache helper");
    setattr_fast(self, "cur_timestep", py::int_(0));
    clear_caches(self);
    return plixa::caching::run_generation(self, getattr_fast(self, "model"), getattr_fast(self, "pipe_call"), c);
  });

  helper.finish();
}
