// DiskMemoryMetric: the disk size, in megabytes, of the model's weights as torch saves them: the
// state of the model itself when it is a torch module, else of every torch module among its
// components (a diffusers pipeline) or attributes.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(metric_memory, m) {
  m.doc() = "DiskMemoryMetric: the saved size of a model's weights.";
  py::object BaseMetric = import("plixa.evaluation.metrics.metric_base", "BaseMetric");
  py::object Module = import("torch.nn", "Module");
  py::object save = import("torch", "save");
  py::object os = import("os");
  py::object TemporaryDirectory = import("tempfile", "TemporaryDirectory");

  ClassBuilder metric(m, "DiskMemoryMetric", {BaseMetric}, py::object(),
                      "Disk size of the model's saved weights in megabytes (lower is better).");
  metric.attr("metric_name", py::str("disk_memory")).attr("higher_is_better", py::bool_(false));
  metric.def("compute", "(self, model, dataloader)",
             "The megabytes that torch.save writes for the state of the model's torch modules (`dataloader` is "
             "not used).",
             [=](Call& c) {
               py::object model = c["model"];
               // a whittled model is read through its wrapper
               py::object target = py::getattr(model, "model", py::none());
               // A `model` attribute is followed only when the object is a PlixaModel; any other
               // object is measured itself. The PlixaModel class is imported on each call.
               if (target.is_none() || !py::isinstance(model, import("plixa.engine.plixa_model", "PlixaModel")))
                 target = model;
               py::list modules;
               if (py::isinstance(target, Module)) {
                 modules.append(target);
               } else {
                 py::object components = py::getattr(target, "components", py::none());
                 // A pipeline's `components` mapping is used, else the instance `__dict__`. Only
                 // direct values count, so modules nested in lists are skipped. An object with
                 // neither gives no modules and 0.0.
                 py::object source = is_mapping(components) ? components : py::getattr(target, "__dict__", py::dict());
                 for (py::handle value : source.attr("values")())
                   if (py::isinstance(value, Module)) modules.append(value);
               }
               // Each module's state is written to its own numbered file in a temporary directory,
               // and the file sizes are summed.
               py::object folder = TemporaryDirectory();
               py::object path = folder.attr("name");
               double bytes = 0.0;
               try {
                 int index = 0;
                 for (py::handle module : modules) {
                   py::object file = os.attr("path").attr("join")(path, std::to_string(index++) + ".pt");
                   save(module.attr("state_dict")(), file);
                   bytes += os.attr("path").attr("getsize")(file).cast<double>();
                 }
               } catch (...) {
                 // Any failure removes the directory before the error passes on; the normal path
                 // removes it just below.
                 folder.attr("cleanup")();
                 throw;
               }
               folder.attr("cleanup")();
               // Bytes become mebibytes: 1048576 bytes gives 1.0.
               return bytes / (1024.0 * 1024.0);
             });
  metric.finish();
}
