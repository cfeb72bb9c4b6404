// Telling the denoising steps of a generation apart from the backbone calls themselves.
//
// A pipeline may call its backbone more than once per denoising step (true CFG on Flux, Qwen image
// or HunyuanVideo, guidance on Wan, a conditional and an unconditional branch that some steps skip),
// and how often depends on the call: Flux runs the negative branch only with a negative prompt and
// `true_cfg_scale > 1`. Counting calls against a fixed number per step then takes one branch's call
// for the next step. Instead, while a pipeline call runs, every backbone call carries a marker of
// its step, and a call with the same marker as the call before it belongs to the same step:
//   - the pipeline's `_current_timestep` when it keeps one (diffusers pipelines set it to the
//     timestep of the running step, a new tensor object per step, and keep it over all the calls
//     of that step);
//   - otherwise the latent the backbone is called with: the calls of one step share the step's
//     latent tensor, and the scheduler's step makes a new one for the next.
// Markers are compared by identity (no tensor is read, so nothing waits for the device), and the
// previous marker is held, so its identity cannot be taken by a new object.
//
// The hooks advance their step counter after every call as if it were the step's last (so the
// scheduler's step, which follows the step's last call, sees the next step, as with a fixed count),
// and a call that continues the previous call's step takes that advance back.
#pragma once

#include "plixa_bridge/bridge.hpp"

namespace plixa::caching {
namespace py = pybind11;

// The latent of a backbone call: the first positional tensor, else the usual latent keywords.
inline py::object call_latent(const plixa::bridge::Call& c) {
  using plixa::bridge::is_tensor;
  static const char* const kKeys[] = {"hidden_states", "sample", "x"};
  if (c.forwardable()) {
    plixa::bridge::Forward f = c.forward();
    if (f.nargs > 0 && is_tensor(f.args[0])) return py::reinterpret_borrow<py::object>(f.args[0]);
    for (const char* key : kKeys) {
      py::handle value = plixa::bridge::forwarded_keyword(f, key);
      if (value && is_tensor(value)) return py::reinterpret_borrow<py::object>(value);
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

// The marker of the step a backbone call belongs to while `source` (the pipeline) runs: its own
// `_current_timestep` when it holds one, else the latent (see above); None when there is neither.
inline py::object step_marker(py::handle source, py::handle latent) {
  if (std::optional<py::object> timestep = plixa::bridge::find_own(source, PY_NAME("_current_timestep"))) {
    if (!timestep->is_none()) return *timestep;
  }
  return latent ? py::reinterpret_borrow<py::object>(latent) : py::none();
}

// What a hook (or the block cache helper) keeps of the steps of the running generation, in one list
// attribute `_step_state`, so that the per-call path reads a single attribute:
//   [kSource]     the pipeline while one of its calls runs, else None (the hook then counts
//                 `num_backbone_calls` calls per step);
//   [kLastMarker] the marker of the last backbone call of this generation, or None;
//   [kLastIndex]  which call of its step that call was (0 for the first).
enum StepStateEntry : int64_t { kSource = 0, kLastMarker = 1, kLastIndex = 2 };

inline py::object fresh_step_state() {
  py::list state;
  state.append(py::none());
  state.append(py::none());
  state.append(py::int_(0));
  return state;
}

// The hook's state list (made when the hook has none yet).
inline py::object step_state(py::handle hook) {
  if (std::optional<py::object> state = plixa::bridge::find_own(hook, PY_NAME("_step_state"))) return *state;
  py::object state = fresh_step_state();
  plixa::bridge::setattr_fast(hook, PY_NAME("_step_state"), state);
  return state;
}

// Forgets the last call, so the next call starts a step (a reset, a new generation).
inline void forget_last_call(py::handle hook) {
  if (std::optional<py::object> state = plixa::bridge::find_own(hook, PY_NAME("_step_state"))) {
    plixa::bridge::set_item_at(*state, kLastMarker, py::none());
    plixa::bridge::set_item_at(*state, kLastIndex, py::int_(0));
  }
}

// Whether a call of `component` (the backbone, the scheduler) that reaches `hook` belongs to another
// pipeline's call, one that shares the component with the hook's pipeline `pipe`: the hook then
// passes the call on untouched, so that the other pipeline gets exactly its own output and the
// hook's state is not moved by steps of a generation it does not serve. During its own pipeline's
// call (the step source is set) and outside any pipeline call (a backbone driven on its own) it
// acts as always.
inline bool in_other_pipeline_call(py::handle hook, py::handle pipe, py::handle component) {
  if (!plixa::bridge::item_at(step_state(hook), kSource).is_none()) return false;
  return plixa::bridge::running_call(pipe, component) == plixa::bridge::RunningCall::kOther;
}

// The pipeline attribute ("unet", "transformer") that holds `backbone`, recorded when a hook is
// built; None when the pipeline holds it under neither name.
inline py::object backbone_attribute(py::handle pipe, py::handle backbone) {
  for (const char* name : {"unet", "transformer"})
    if (py::getattr(pipe, name, py::none()).is(backbone)) return py::str(name);
  return py::none();
}

// Refuses a pipeline call after the pipeline's backbone was swapped for another module (see
// refuse_replaced): the hook wraps the one it was built on, and the new one would run uncached.
inline void refuse_replaced_backbone(py::handle hook, py::handle pipe) {
  std::optional<py::object> attribute = plixa::bridge::find_own(hook, PY_NAME("_backbone_attribute"));
  if (!attribute || !py::isinstance<py::str>(*attribute)) return;
  std::string name = attribute->cast<std::string>();
  plixa::bridge::refuse_replaced(pipe, name.c_str(), hook.attr("backbone"), "cache hook");
}

// Runs the pipeline call `pipe_call` with the arguments of `c` while `hook` tells the steps apart
// by its backbone calls (see above): the pipeline is the hook's step source during the call, and
// afterwards the previous source comes back and the last marker (a latent, perhaps) is let go,
// also when the pipeline raises.
inline py::object run_generation(py::handle hook, py::handle pipe, py::handle pipe_call, const plixa::bridge::Call& c) {
  using plixa::bridge::item_at;
  using plixa::bridge::set_item_at;
  py::object state = step_state(hook);
  py::object before = item_at(state, kSource);
  forget_last_call(hook);
  set_item_at(state, kSource, pipe);
  auto finish = [&] {
    set_item_at(state, kSource, before);
    set_item_at(state, kLastMarker, py::none());
  };
  py::object result;
  try {
    result = plixa::bridge::call_passing(pipe_call, {}, c);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

}  // namespace plixa::caching
