// What the Lightning trainers of the recovery set up alike around their LightningModule: the epoch
// count, the validation schedule, the checkpoint folder, early stopping with a best checkpoint of the
// trainable parameters written whole or not at all, the trainer precision of the pipeline's dtype, the
// eps of 16-bit optimizers, the optional bitsandbytes optimizer and its fallback, Ctrl+C handed back to the caller,
// whether the module is in the trainer's sanity check, and the form of the losses in their log lines.
//
// Classes are looked up on the calling module at every use, as its other names are, so a test double
// set on the module is the one used.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/recovery/finetuners/run_checks.hpp"
#include "plixa_pro/replace_file.hpp"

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

// The folder of the training checkpoints, `recovery` under `cache_dir`, created with missing parents; a
// folder of earlier runs is reused as it is. A link there would put the checkpoints wherever it points,
// so it is refused (ValueError naming it), as is anything else that is not a folder.
// Where the training checkpoints go: `recovery` under `cache_dir` (nothing is made or checked).
inline py::object checkpoint_folder_path(py::handle module, py::handle cache_dir) {
  return module.attr("Path")(cache_dir) / py::str("recovery");
}

// Refuses, while nothing is written, a checkpoint folder under `cache_dir` that the run could not make
// or write in (see check_writable_folder); returns the folder.
inline py::object check_checkpoint_folder_writable(py::handle module, py::handle cache_dir) {
  py::object model_path = checkpoint_folder_path(module, cache_dir);
  check_writable_folder(model_path, "The checkpoint folder <cache_dir>/recovery,");
  return model_path;
}

inline py::object checkpoint_folder(py::handle module, py::handle cache_dir) {
  py::object model_path = checkpoint_folder_path(module, cache_dir);
  plixa::files::require_own_folder(model_path, "the training checkpoints are saved there, so cache_dir");
  model_path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  return model_path;
}

// Early stopping on a validation loss that stops falling (or is not finite) and the one best
// checkpoint, in `model_path` under `filename` (a ModelCheckpoint pattern). Weights only: the optimizer
// state would be the larger part of the file and nothing resumes from it; the module's
// on_save_checkpoint (keep_trainable_only) trims the weights to the trainable ones.
inline py::list best_checkpoint_callbacks(py::handle module, py::handle model_path, const std::string& filename) {
  py::object early_stopping = module.attr("EarlyStopping")(py::arg("monitor") = "validation_loss",
                                                           py::arg("patience") = 3, py::arg("mode") = "min",
                                                           py::arg("check_finite") = true);
  py::object checkpoint = module.attr("ModelCheckpoint")(
      py::arg("monitor") = "validation_loss", py::arg("save_top_k") = 1, py::arg("mode") = "min",
      py::arg("every_n_epochs") = 1, py::arg("dirpath") = model_path, py::arg("filename") = filename,
      py::arg("save_weights_only") = true);
  py::list callbacks;
  callbacks.append(early_stopping);
  callbacks.append(checkpoint);
  return callbacks;
}

// Lightning's own checkpoint writing stages the file in the system's temporary folder and moves it into
// place; across file systems that move is a copy, and a full disk under the cache directory stops it
// midway with the cut file under the checkpoint's name (which torch.load then fails on). This writer
// puts each checkpoint beside its target and moves it onto the name only once it is whole
// (replace_file.hpp): a failed save leaves the earlier best as it was and no file behind. Reading and
// removing stay Lightning's. Bound on `m` as WholeFileCheckpointIO; the trainer gets one through
// checkpoint_plugins.
inline void define_whole_file_checkpoint_io(py::module_& m) {
  plixa::bridge::ClassBuilder io(
      m, "WholeFileCheckpointIO", {plixa::bridge::import("pytorch_lightning.plugins.io", "TorchCheckpointIO")},
      py::object(),
      "Lightning's torch checkpoint IO whose saves never leave a partial file under a checkpoint's name: the "
      "checkpoint is written to a new file beside it and takes the name only once it is whole.");
  io.def("save_checkpoint", "(self, checkpoint, path, storage_options=None)",
         "Writes `checkpoint` with torch.save to a new file in the folder of `path` and moves it onto `path` when "
         "it is whole; a failed write leaves `path` as it was. `storage_options` is not supported (TypeError).",
         [](plixa::bridge::Call& c) {
           if (!c["storage_options"].is_none())
             throw py::type_error("storage_options are not supported by WholeFileCheckpointIO.save_checkpoint.");
           py::object checkpoint = c["checkpoint"];
           py::object save = plixa::bridge::import("torch", "save");
           plixa::files::replace_file(c["path"], [&](py::handle file) { save(checkpoint, file); });
         });
  io.finish();
}

// The trainer's `plugins`: the WholeFileCheckpointIO bound on `module`.
inline py::list checkpoint_plugins(py::handle module) {
  py::list plugins;
  plugins.append(module.attr("WholeFileCheckpointIO")());
  return plugins;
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

// The checkpoint entries kept besides the trainable parameters: where in the run they come from.
inline constexpr const char* kCheckpointMetadata[] = {"epoch", "global_step", "pytorch-lightning_version"};

// Trims a checkpoint Lightning is about to write (the `checkpoint` of on_save_checkpoint) to what the
// training changed: "state_dict" holds the trainable parameters of `module` by their names in it, and
// only the epoch, step and Lightning version stay beside it. The frozen weights are the pipeline's own
// (a copy per recovery would cost the whole denoiser on disk), and the loops' state and the
// hyperparameters are for resuming, which nothing does. What is left loads with weights_only=True.
inline void keep_trainable_only(py::handle module, py::handle checkpoint) {
  py::dict trainable;
  for (py::handle item : module.attr("named_parameters")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (plixa::bridge::truth(pair[1].attr("requires_grad"))) trainable[pair[0]] = pair[1].attr("detach")();
  }
  py::list keys = plixa::bridge::new_list(checkpoint.attr("keys")());
  for (py::handle key : keys) {
    bool metadata = false;
    for (const char* kept : kCheckpointMetadata) metadata = metadata || key.equal(py::str(kept));
    if (!metadata) checkpoint.attr("__delitem__")(key);
  }
  checkpoint[py::str("state_dict")] = trainable;
}

// Lightning answers Ctrl+C inside fit or validate with sys.exit(1) once it has torn the run down,
// which ends a notebook kernel or the calling script. The run's own KeyboardInterrupt goes to the
// caller instead, with the SIGINT handler put back that was in place before (Lightning ignores SIGINT
// while it shuts down). Any other SystemExit passes unchanged.
template <class F>
auto interruptible(F&& body) -> decltype(body()) {
  py::object signal = plixa::bridge::import("signal");
  py::object sigint = signal.attr("SIGINT");
  py::object handler = signal.attr("getsignal")(sigint);
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SystemExit)) throw;
    py::object interrupt = e.value().attr("__context__");
    if (!PyObject_IsInstance(interrupt.ptr(), PyExc_KeyboardInterrupt)) throw;
    if (!handler.is_none() && !signal.attr("getsignal")(sigint).is(handler)) {
      try {
        signal.attr("signal")(sigint, handler);
      } catch (py::error_already_set&) {
        // only the main thread sets handlers; the interrupt is what the caller must see
      }
    }
    py::set_error(py::type::of(interrupt), interrupt);
    throw py::error_already_set();
  }
}

// Whether the trainer `module` is attached to is running its sanity check; a module used on its own
// (no trainer) is not. LightningModule.trainer raises without one, so its slot is read.
inline bool sanity_checking(py::handle module) {
  py::object trainer = py::getattr(module, "_trainer", py::none());
  return !trainer.is_none() && plixa::bridge::truth(py::getattr(trainer, "sanity_checking", py::bool_(false)));
}

// A (scalar) loss as the log lines show it: three decimals in scientific notation.
inline std::string loss_text(const at::Tensor& value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3e", value.item<double>());
  return text;
}

}  // namespace plixa::recovery
