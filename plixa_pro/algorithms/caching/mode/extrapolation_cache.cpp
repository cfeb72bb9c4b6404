// ExtrapolationCache: the "ab" and "bdf" cache modes. Keeps detached copies of the last `order`
// outputs and extrapolates a skipped step with the Adams-Bashforth or backward-differentiation
// weights of the order that the stored outputs allow.
#include "plixa_bridge/bridge.hpp"

#include <array>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Weights per order, newest output first, as numerator / denominator.
struct Row {
  // Every row's numerators are divided by this denominator in row_of, so the stored integers stay
  // exact until they become doubles.
  int denominator;
  std::vector<int> numerators;
};

// Row i holds the order i+1 weights, newest output first; order 2 gives 3/2 for the newest and
// -1/2 for the one before.
const std::array<Row, 6> kAdamsBashforth = {{
    {1, {1}},
    {2, {3, -1}},
    {12, {23, -16, 5}},
    {24, {55, -59, 37, -9}},
    {720, {1901, -2774, 2616, -1274, 251}},
    {1440, {4277, -7923, 9982, -7298, 2877, -475}},
}};

// Indexed the same way as kAdamsBashforth; order 2 gives 4/3 for the newest and -1/3 for the one
// before.
const std::array<Row, 6> kBackwardDifferentiation = {{
    {1, {1}},
    {3, {4, -1}},
    {11, {18, -9, 2}},
    {25, {48, -36, 16, -3}},
    {137, {300, -300, 200, -75, 12}},
    {147, {360, -450, 400, -225, 72, -10}},
}};

// Reads table[order - 1] without a bounds check, so callers must first make sure order is from 1
// to 6. For example, Adams-Bashforth order 3 yields 23/12, -16/12 and 5/12.
std::vector<double> row_of(const std::array<Row, 6>& table, int64_t order) {
  const Row& row = table[order - 1];
  std::vector<double> out;
  for (int n : row.numerators) out.push_back(static_cast<double>(n) / row.denominator);
  return out;
}

// A deque with maxlen drops its oldest entry on each append past capacity, which bounds the
// history at `order` outputs. Passing an existing deque as `entries` copies its items into the new
// one.
py::object new_buffer(py::handle entries, py::handle capacity) {
  return import("collections", "deque")(entries, py::arg("maxlen") = capacity);
}

}  // namespace

PLIXA_MODULE(extrapolation_cache, m) {
  m.doc() = "The 'ab' and 'bdf' cache modes: skipped steps extrapolated from the last stored outputs.";
  py::object Cache = import("plixa_pro.algorithms.caching.mode.cache", "Cache");
  ClassBuilder store(m, "ExtrapolationCache", {Cache}, py::object(),
                     "Cache mode extrapolating skipped steps with Adams-Bashforth or backward "
                     "differentiation weights.");

  // Both values are validated before any attribute is set, so a bad argument raises before the
  // object holds partial state.
  store.def("__init__", "(self, method_type, order=2)",
            "An empty cache for `method_type` 'ab' (Adams-Bashforth) or 'bdf' (backward differentiation) "
            "that keeps the last `order` outputs (an int from 1 to 6). Raises TypeError or ValueError "
            "for other values.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("_validate_method_type"))(c["method_type"]);
    self.attr(PY_NAME("_validate_order"))(c["order"]);
    self.attr(PY_NAME("method_type")) = c["method_type"];
    self.attr(PY_NAME("order")) = c["order"];
    // The buffer's capacity equals `order`, so no more outputs are ever kept than the highest
    // order's weights use.
    self.attr(PY_NAME("cache")) = new_buffer(py::list(), c["order"]);
    self.attr(PY_NAME("_compute_coefficients"))();
  });

  store.def("_validate_method_type", "(self, method_type)",
            "Raises ValueError unless `method_type` is 'ab' or 'bdf' (TypeError for a non-str).",
            [](Call& c) {
    std::string method = exact_str(c["method_type"], "method_type");
    if (method != "ab" && method != "bdf")
      throw py::value_error("`method_type` must be either 'ab' or 'bdf'.");
  });

  store.def("_validate_order", "(self, order)",
            "Raises ValueError unless `order` is an int from 1 to 6 (TypeError for a non-int).", [](Call& c) {
    int64_t order = exact_int(c["order"], "order");
    if (order < 1 || order > 6) throw py::value_error("`order` must be an integer between 1 and 6.");
  });

  store.def("_compute_coefficients", "(self)",
            "Sets `coefficients` to the weights of the current method and order.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("coefficients")) =
        self.attr(PY_NAME("_get_coefficients_for_order"))(self.attr(PY_NAME("method_type")), self.attr(PY_NAME("order")));
  });

  // The detached clone keeps later in-place changes to the backbone's tensor, and any autograd
  // history, out of the stored outputs.
  store.def("put", "(self, noise_pred, **kwargs)",
            "Appends a detached copy of the tensor `noise_pred`, dropping the oldest output beyond "
            "`order`; other keywords are ignored.", [](Call& c) {
    at::Tensor copy = tensor_arg(c["noise_pred"], "noise_pred").detach().clone();
    c.self().attr(PY_NAME("cache")).attr(PY_NAME("append"))(py::cast(copy));
  });

  store.def("_get_coefficients_for_order", "(self, method_type, order)",
            "The weights of `method_type` at `order` as a list of floats, newest output first. Raises "
            "ValueError for an unknown method or an order outside 1 to 6.", [](Call& c) {
    std::string method = exact_str(c["method_type"], "method_type");
    int64_t order = exact_int(c["order"], "order");
    std::vector<double> row;
    if (method == "ab") {
      if (order < 1 || order > 6)
        throw py::value_error("Adams-Bashforth coefficients not available for order " +
                              std::to_string(order) + ".");
      row = row_of(kAdamsBashforth, order);
    } else if (method == "bdf") {
      if (order < 1 || order > 6)
        throw py::value_error("BDF coefficients not available for order " + std::to_string(order) + ".");
      row = row_of(kBackwardDifferentiation, order);
    } else {
      throw py::value_error("Unknown method type: " + method);
    }
    return py::object(py::cast(row));
  });

  // Example with 'ab', order 2 and stored outputs [a, b], oldest first: k = 2, the weights are
  // [1.5, -0.5], and the result is 1.5*b - 0.5*a. With 'bdf' it would be 4/3*b - 1/3*a.
  store.def("get", "(self, **kwargs)",
            "The weighted sum of the stored outputs, with the weights of order min(order, number "
            "stored); a copy of the output when only one is stored. Raises ValueError when empty; "
            "keywords are ignored.", [](Call& c) {
    py::object self = c.self();
    py::object buffer = self.attr(PY_NAME("cache"));
    size_t n = py::len(buffer);
    if (n == 0) throw py::value_error("Extrapolation cache is empty");
    std::vector<at::Tensor> outputs;  // oldest first
    for (py::handle entry : buffer) outputs.push_back(tensor_arg(entry, "cache"));
    // A single output has nothing to extrapolate from, so a copy is returned instead. The caller
    // may then change it in place without altering the store.
    if (n == 1) return py::cast(outputs[0].clone());
    int64_t order = exact_int(self.attr(PY_NAME("order")), "order");
    // Fewer stored outputs than `order` lower the order. With order 3 and only two stored, the
    // order 2 weights are used.
    int64_t k = std::min<int64_t>(order, static_cast<int64_t>(n));
    auto weights = py::cast<std::vector<double>>(
        self.attr(PY_NAME("_get_coefficients_for_order"))(self.attr(PY_NAME("method_type")), py::int_(k)));
    // a subclass may supply its own rows; one too short for the stored outputs must not be read past
    if (weights.size() < static_cast<size_t>(k))
      throw py::value_error("Expected " + std::to_string(k) + " coefficients for order " + std::to_string(k) +
                            ", got " + std::to_string(weights.size()) + ".");
    // zeros_like takes shape, dtype and device from the newest output.
    at::Tensor result = at::zeros_like(outputs[n - 1]);
    // outputs is oldest first and weights newest first, so index n-1-i pairs weight i with the
    // i-th newest output.
    for (int64_t i = 0; i < k; ++i) result.add_(outputs[n - 1 - i].mul(weights[i]));
    return py::cast(result);
  });

  store.def("reset", "(self)", "Forgets the stored outputs and recomputes the coefficients.", [](Call& c) {
    py::object self = c.self();
    self.attr(PY_NAME("cache")) = new_buffer(py::list(), self.attr(PY_NAME("order")));
    self.attr(PY_NAME("_compute_coefficients"))();
  });

  store.def("set_params", "(self, **kwargs)",
            "Takes a new `method_type` and/or `order` (validated; None keeps the current value). A "
            "smaller order keeps the newest outputs. Other keywords are ignored.", [](Call& c) {
    py::object self = c.self();
    bool has_method = c.present("method_type");
    bool has_order = c.present("order");
    if (has_method) {
      py::object method = *c.opt("method_type");
      self.attr(PY_NAME("_validate_method_type"))(method);
      self.attr(PY_NAME("method_type")) = method;
    }
    if (has_order) {
      // c.present is true, so dereferencing the optional here cannot fail.
      py::object order = *c.opt("order");
      self.attr(PY_NAME("_validate_order"))(order);
      self.attr(PY_NAME("order")) = order;
      // deque(old, maxlen) keeps the newest entries when the capacity shrinks
      self.attr(PY_NAME("cache")) = new_buffer(self.attr(PY_NAME("cache")), order);
    }
    // The weights depend on both method and order, so they are recomputed after either changes.
    if (has_method || has_order) self.attr(PY_NAME("_compute_coefficients"))();
  });

  store.def("__len__", "(self)", "The number of stored outputs.",
            [](Call& c) { return py::object(py::int_(py::len(c.self().attr(PY_NAME("cache"))))); });

  // From two stored outputs on, get weighs them with extrapolation weights instead of returning a
  // copy of one.
  store.def("is_ready", "(self)", "True once at least two outputs are stored.", [](Call& c) {
    return py::object(py::bool_(py::len(c.self().attr(PY_NAME("cache"))) >= 2));
  });

  store.finish();
}
