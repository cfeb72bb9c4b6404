// What the Lightning trainers of the recovery set up alike around their LightningModule: the epoch
// count, the validation schedule, early stopping with a best checkpoint, the trainer precision of the
// pipeline's dtype, the eps of 16-bit optimizers, the optional bitsandbytes optimizer and its
// fallback, and the form of the losses in their log lines.
//
// Classes are looked up on the calling module at every use, as its other names are, so a test double
// set on the module is the one used.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "plixa_bridge/bridge.hpp"

namespace plixa::recovery {
namespace py = pybind11;

// An epoch count for Lightning, which takes only an int: an integral float becomes that int.
inline py::int_ epoch_count(py::handle value) {
  if (py::isinstance<py::bool_>(value)) plixa::bridge::raise_type("num_epochs", "int", value);
  if (py::isinstance<py::int_>(value)) return py::reinterpret_borrow<py::int_>(value);
  double epochs = plixa::bridge::real_number(value, "num_epochs");
  if (!std::isfinite(epochs) || epochs != std::trunc(epochs) || std::fabs(epochs) > 9e15)
    throw py::value_error("num_epochs must be a whole number of epochs, got " + py::repr(value).cast<std::string>() + ".");
  return py::int_(static_cast<int64_t>(epochs));
}

// The trainer arguments of `validate_every_n_epoch`: a whole number of epochs from 1 up, or a
// fraction of an epoch below 1.
struct ValidationSchedule {
  py::object check_val_every_n_epoch = py::int_(1);
  py::object val_check_interval = py::none();
};

inline ValidationSchedule validation_schedule(py::object every_value) {
  double every = plixa::bridge::real_number(every_value, "validate_every_n_epoch");
  ValidationSchedule schedule;
  if (every >= 1.0) {
    if (!std::isfinite(every) || every > 9e15) throw py::value_error("validate_every_n_epoch is out of range.");
    schedule.check_val_every_n_epoch = py::int_(static_cast<int64_t>(every));
  } else {
    schedule.val_check_interval = every_value;
  }
  return schedule;
}

// Early stopping on a validation loss that stops falling (or is not finite) and the one best
// checkpoint, in `model_path` under `filename` (a ModelCheckpoint pattern).
inline py::list best_checkpoint_callbacks(py::handle module, py::handle model_path, const std::string& filename) {
  py::object early_stopping = module.attr("EarlyStopping")(py::arg("monitor") = "validation_loss",
                                                           py::arg("patience") = 3, py::arg("mode") = "min",
                                                           py::arg("check_finite") = true);
  py::object checkpoint = module.attr("ModelCheckpoint")(
      py::arg("monitor") = "validation_loss", py::arg("save_top_k") = 1, py::arg("mode") = "min",
      py::arg("every_n_epochs") = 1, py::arg("dirpath") = model_path, py::arg("filename") = filename);
  py::list callbacks;
  callbacks.append(early_stopping);
  callbacks.append(checkpoint);
  return callbacks;
}

// The Lightning precision that trains in the pipeline's `dtype`.
inline const char* trainer_precision(py::handle torch, py::handle dtype) {
  if (dtype.equal(torch.attr("float16"))) return "16-true";
  if (dtype.equal(torch.attr("bfloat16"))) return "bf16-true";
  return "32";
}

// Whether a trainer's `precision` is one of 16-bit floats, under which optimizers need a larger eps.
inline bool half_precision(py::handle precision) {
  for (py::object half : {py::object(py::int_(16)), py::object(py::str("16")), py::object(py::str("16-true"))})
    if (precision.equal(half)) return true;
  return false;
}

// Binds bitsandbytes' AdamW8bit on `m`, or None without bitsandbytes: then "AdamW8bit" falls back to
// torch's AdamW when the optimizer is configured. Only its absence is tolerated; a broken
// installation fails the load.
inline void bind_optional_adamw8bit(py::module_& m) {
  try {
    m.attr("AdamW8bit") = plixa::bridge::import("bitsandbytes.optim", "AdamW8bit");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("AdamW8bit") = py::none();
  }
}

// The optimizer class for "AdamW8bit": the AdamW8bit bound on `module`, or, without bitsandbytes,
// torch's AdamW with a warning on the module's logger.
inline py::object adamw8bit_or_fallback(py::handle module) {
  py::object eight_bit = module.attr("AdamW8bit");
  if (!eight_bit.is_none()) return eight_bit;
  module.attr("plixa_logger").attr("warning")(
      "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch.");
  return module.attr("torch").attr("optim").attr("AdamW");
}

// Refuses (ValueError) a configured optimizer name the trainer could only fail on once training starts:
// anything but "AdamW8bit" (which has its fallback) and the optimizer classes of torch.optim.
inline void check_optimizer_name(py::handle module, py::handle optimizer) {
  std::string optimizer_name = plixa::bridge::exact_str(optimizer, "optimizer");
  if (optimizer_name == "AdamW8bit") return;
  py::object optim = module.attr("torch").attr("optim");
  py::object Optimizer = optim.attr("Optimizer");
  py::object candidate = py::getattr(optim, optimizer_name.c_str(), py::none());
  if (candidate.is_none() || !PyType_Check(candidate.ptr()) || candidate.is(Optimizer) ||
      !plixa::bridge::truth(plixa::bridge::import("builtins", "issubclass")(candidate, Optimizer)))
    throw py::value_error("Invalid optimizer: " + optimizer_name +
                          " (optimizer must be 'AdamW8bit' or the name of an optimizer class of torch.optim).");
}

// A (scalar) loss as the log lines show it: three decimals in scientific notation.
inline std::string loss_text(const at::Tensor& value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3e", value.item<double>());
  return text;
}

}  // namespace plixa::recovery
