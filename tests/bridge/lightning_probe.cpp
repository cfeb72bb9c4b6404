// Test-only module: a LightningModule written in C++ with the bridge. Lightning finds its hooks by
// comparing `__code__` with LightningModule's, and save_hyperparameters() reads the constructor's
// Python frame; the bridge makes overrides of LightningModule's Python methods Python functions
// with their own code and the class's `__class__` cell, so both work unchanged.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(lightning_probe, m) {
  m.doc() = "A LightningModule written in C++, for the bridge's test against Lightning.";
  py::object LightningModule = import("pytorch_lightning", "LightningModule");
  py::object torch = import("torch");

  ClassBuilder model(m, "TinyRegressor", {LightningModule}, py::object(),
                     "A linear regression trained by Lightning; counts its training steps in `steps`.");
  model.def("__init__", "(self, in_features=4, lr=0.1)",
            "A linear layer from `in_features` inputs to one output, trained by SGD at `lr`.", [torch](Call& c) {
              c.super().attr("__init__")();
              c.self().attr("save_hyperparameters")();
              c.self().attr("layer") = torch.attr("nn").attr("Linear")(c["in_features"], 1);
              c.self().attr("steps") = 0;
            });
  model.def("forward", "(self, x)", "The layer's prediction for `x`.",
            [](Call& c) { return c.self().attr("layer")(c["x"]); });
  model.def("training_step", "(self, batch, batch_idx)", "Mean squared error of one batch (inputs, targets).",
            [](Call& c) {
              py::object self = c.self();
              py::tuple batch = c["batch"];
              at::Tensor prediction = tensor_arg(self(batch[0]), "prediction");
              at::Tensor target = tensor_arg(batch[1], "target");
              self.attr("steps") = py::int_(self.attr("steps")) + py::int_(1);
              return at::mse_loss(prediction, target);
            });
  model.def("configure_optimizers", "(self)", "SGD over the parameters at the learning rate `lr`.",
            [torch](Call& c) {
              py::object self = c.self();
              return torch.attr("optim").attr("SGD")(self.attr("parameters")(),
                                                     py::arg("lr") = self.attr("hparams").attr("lr"));
            });
  model.finish();
}
