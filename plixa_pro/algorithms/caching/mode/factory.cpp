// create_cache: the cache mode of a cacher's `cache_mode` value.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Second order for both extrapolating modes: the first derivative alone lags behind a curved
// trajectory, while higher orders amplify the noise of computed steps that lie far apart.
constexpr int kTaylorOrder = 2;
constexpr int kMultistepOrder = 2;

}  // namespace

PLIXA_MODULE(factory, m) {
  m.doc() = "The factory of the cache modes by cache-mode name.";
  py::object LastOutputStore = import("plixa_pro.algorithms.caching.mode.last_output_store", "LastOutputStore");
  py::object TaylorStore = import("plixa_pro.algorithms.caching.mode.taylor_store", "TaylorStore");
  py::object ExtrapolationCache =
      import("plixa_pro.algorithms.caching.mode.extrapolation_cache", "ExtrapolationCache");
  py::object MidpointCache = import("plixa_pro.algorithms.caching.mode.midpoint", "MidpointCache");

  def_function(m, "create_cache", "(cache_mode)",
               "A new cache mode for `cache_mode`: 'default' gives a LastOutputStore, 'taylor' a "
               "TaylorStore of order 2, 'ab' and 'bdf' an ExtrapolationCache of order 2, 'midpoint' a "
               "MidpointCache. Raises ValueError for other names, TypeError for a non-str.",
               [LastOutputStore, TaylorStore, ExtrapolationCache, MidpointCache](Call& c) {
                 std::string mode = exact_str(c["cache_mode"], "cache_mode");
                 if (mode == "default") return LastOutputStore();
                 if (mode == "taylor") return TaylorStore(kTaylorOrder);
                 if (mode == "ab" || mode == "bdf") return ExtrapolationCache(mode, kMultistepOrder);
                 if (mode == "midpoint") return MidpointCache();
                 throw py::value_error("Unknown cache_mode '" + mode +
                                       "'; expected 'default', 'taylor', 'ab', 'bdf' or 'midpoint'.");
               });
}
