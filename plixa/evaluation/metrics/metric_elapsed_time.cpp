// LatencyMetric: the mean wall time of one model call, in milliseconds, over `n_iterations` calls
// after `n_warmup_iterations` untimed ones. The calls take the batches of the dataloader in turn,
// starting over when it runs out; a batch (inputs, target) passes its inputs, any other batch is
// passed whole. CUDA work is waited for before the clock is read.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// A two-element tuple or list whose first item is not a str is read as (inputs, target). Example:
// (x, y) gives x; ["a cat", "a dog"] is passed whole, and so is any 3-tuple.
py::object inputs_of(py::handle batch) {
  if ((py::isinstance<py::tuple>(batch) || py::isinstance<py::list>(batch)) && py::len(batch) == 2 &&
      !py::isinstance<py::str>(batch[py::int_(0)]))
    return batch[py::int_(0)];
  return py::reinterpret_borrow<py::object>(batch);
}

}  // namespace

PLIXA_MODULE(metric_elapsed_time, m) {
  m.doc() = "LatencyMetric: the mean wall time of a model call.";
  py::object BaseMetric = import("plixa.evaluation.metrics.metric_base", "BaseMetric");
  py::object perf_counter = import("time", "perf_counter");
  py::object cuda = import("torch", "cuda");

  ClassBuilder metric(m, "LatencyMetric", {BaseMetric}, py::object(),
                      "Mean wall time of one model call in milliseconds (lower is better).");
  metric.attr("metric_name", py::str("latency")).attr("higher_is_better", py::bool_(false));
  metric.def("__init__", "(self, n_iterations=100, n_warmup_iterations=10)",
             "Times `n_iterations` calls (a positive int) after `n_warmup_iterations` untimed ones.", [](Call& c) {
               if (exact_int(c["n_iterations"], "n_iterations") <= 0)
                 throw py::value_error("n_iterations must be positive.");
               if (exact_int(c["n_warmup_iterations"], "n_warmup_iterations") < 0)
                 throw py::value_error("n_warmup_iterations must not be negative.");
               c.self().attr("n_iterations") = c["n_iterations"];
               c.self().attr("n_warmup_iterations") = c["n_warmup_iterations"];
             });
  metric.def("compute", "(self, model, dataloader)",
             "The mean milliseconds of one call of `model` on the batches of `dataloader` (cycled).",
             [perf_counter, cuda](Call& c) {
               py::object self = c.self(), model = c["model"], dataloader = c["dataloader"];
               if (dataloader.is_none()) throw py::value_error("LatencyMetric needs data: the dataloader is None.");
               // The attributes are read and checked again because they can be reassigned after
               // construction.
               int64_t timed = exact_int(self.attr("n_iterations"), "n_iterations");
               int64_t warmup = exact_int(self.attr("n_warmup_iterations"), "n_warmup_iterations");
               if (timed <= 0) throw py::value_error("n_iterations must be positive.");
               // The loader is run once and its batches are kept in a list. Cycling then re-reads
               // that list rather than the loader, and every batch stays in memory for the whole
               // run.
               py::list batches = new_list(dataloader);
               if (py::len(batches) == 0) throw py::value_error("LatencyMetric needs data: the dataloader is empty.");
               size_t n = py::len(batches);
               // The choice depends only on CUDA being available, not on the model's device.
               bool sync = py::bool_(cuda.attr("is_available")());
               double total = 0.0;
               // Batches cycle by index modulo n. Example: 3 batches, 10 warm-ups, 100 timed
               // calls: call 10 is the first timed one and takes batch 10 % 3 = 1.
               for (int64_t i = 0; i < warmup + timed; ++i) {
                 py::object inputs = inputs_of(batches[static_cast<size_t>(i) % n]);
                 // Waiting before starting the clock keeps earlier queued GPU work out of this
                 // call's time. Waiting after the call counts its asynchronous kernels.
                 if (sync) cuda.attr("synchronize")();
                 double start = perf_counter().cast<double>();
                 model(inputs);
                 if (sync) cuda.attr("synchronize")();
                 // Warm-up calls are run and clocked like the others but never added.
                 if (i >= warmup) total += perf_counter().cast<double>() - start;
               }
               // Seconds become milliseconds per call: 0.5 s over 100 calls gives 5.0.
               return total * 1000.0 / static_cast<double>(timed);
             });
  metric.finish();
}
