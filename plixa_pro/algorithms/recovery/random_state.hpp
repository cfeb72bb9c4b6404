// The process random state, isolated around a block of C++ code: torch's CPU and CUDA generators,
// numpy's and Python's `random`, and Lightning's PL_GLOBAL_SEED / PL_SEED_WORKERS variables are
// put back when the block ends, also when it raises. The state itself is taken and restored by the
// Python-facing `isolated_random_state` of plixa_pro.algorithms.recovery.utils, so Python code
// (`with isolated_random_state(): ...`) and C++ code share one implementation.
//
//   py::object result = plixa::recovery::with_isolated_random_state([&] { return trainer.attr("fit")(...); });
//
// A module that uses it imports plixa_pro.algorithms.recovery.utils at its own load, so that a
// missing utilities module fails the load rather than the first training run.
//
// Also the one way the recovery modules draw a seed from a torch generator.
#pragma once

#include <cstdint>
#include <utility>

#include "plixa_bridge/bridge.hpp"

namespace plixa::recovery {
namespace py = pybind11;

// Seeds are drawn in [0, 2^32 - 1).
inline constexpr int64_t kSeedBound = 4294967295LL;

// One seed drawn from `generator` with torch.randint(0, 2^32 - 1, (1,)), as a plain int. `torch` is the
// caller's own binding of the module, so a test double set on the caller is the one used.
inline py::object draw_seed(py::handle torch, py::handle generator) {
  py::object drawn = torch.attr("randint")(0, kSeedBound, py::make_tuple(1), py::arg("generator") = generator);
  return py::int_(drawn.attr("item")());
}

// A failure to restore replaces the body's exception, as `finally` would.
template <class F>
auto with_isolated_random_state(F&& body) -> decltype(body()) {
  return plixa::bridge::with_context(
      plixa::bridge::import("plixa_pro.algorithms.recovery.utils", "isolated_random_state")(), std::forward<F>(body));
}

}  // namespace plixa::recovery
