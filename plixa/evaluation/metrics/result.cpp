// MetricResult: one metric's value in an evaluation, under the metric's name.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(result, m) {
  m.doc() = "MetricResult: the value of one metric in an evaluation.";
  ClassBuilder result(m, "MetricResult", {}, py::object(),
                      "The value (`result`) of the metric named `name` in one evaluation.");
  result.def("__init__", "(self, name, result)", "The value `result` of the metric `name` (a str).", [](Call& c) {
    // `name` must be a str; `result` is stored as given.
    c.self().attr("name") = py::str(exact_str(c["name"], "name"));
    c.self().attr("result") = c["result"];
  });
  result.def("__str__", "(self)", [](Call& c) {
    py::object self = c.self();
    // Example: "latency: 5.0".
    return py::str(self.attr("name")).cast<std::string>() + ": " + py::str(self.attr("result")).cast<std::string>();
  });
  result.def("__repr__", "(self)", [](Call& c) {
    py::object self = c.self();
    // Both parts go through repr: MetricResult(name='latency', result=5.0).
    return "MetricResult(name=" + py::repr(self.attr("name")).cast<std::string>() +
           ", result=" + py::repr(self.attr("result")).cast<std::string>() + ")";
  });
  result.finish();
}
