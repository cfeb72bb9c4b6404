// ImageDenoiseFinetuner: retrains, with PyTorch Lightning, whatever a recoverer made trainable in the
// denoiser of a text-to-image pipeline, on the captioned images of the configuration's data, with
// the noise-prediction objective of the pipeline's scheduler; validation on fixed noise, early
// stopping and a best checkpoint of the trained parameters named after the recoverer. The pipeline ends
// with the weights of the end of training, as the step distiller's does; the best checkpoint stays on
// disk.
//
// DenoiserTL is the LightningModule it trains: a real subclass of LightningModule whose hooks the
// bridge turns into Python functions, so Lightning finds them as it finds hooks written in Python.
// It holds no knowledge of pipeline families: the denoiser call, prompt encoding and offloading come
// from the diffusers fine-tuning utilities, the noise schedule from the noise-schedule bridge.
//
// The names this module uses from other modules are bound on the module and looked up there at
// every use, as a Python module's imports are, so a test double set on the module is the one used.
#include <cmath>

#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/recovery/finetuners/lightning_trainer.hpp"
#include "plixa_pro/algorithms/recovery/finetuners/run_checks.hpp"
#include "plixa_pro/algorithms/recovery/finetuners/trainer_hyperparameters.hpp"
#include "plixa_pro/algorithms/recovery/random_state.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The module itself, whose attributes are the names it uses. Kept for the process.
py::module_* self_module = nullptr;

py::object name(const char* attribute) { return self_module->attr(attribute); }

py::object logger() { return name("plixa_logger"); }

// One integer drawn from `generator` with torch.randint(0, 2^32 - 1, (1,)).
py::object draw_seed(py::handle generator) { return plixa::recovery::draw_seed(name("torch"), generator); }

// ---- DenoiserTL ----------------------------------------------------------------------------------

py::object bridge_fn(const char* module, const char* function) { return name(module).attr(function); }

void offload(py::handle self, py::object device) {
  if (py::bool_(self.attr("use_cpu_offloading")))
    bridge_fn("utils", "move_secondary_components")(self.attr("pipeline"), device);
}

// (captions, images) of a batch and the batch size, the first dimension of the images.
std::tuple<py::object, py::object, int64_t> unpack_batch(py::handle batch) {
  py::list pair = new_list(batch);
  if (py::len(pair) != 2)
    throw py::value_error("Expected a batch of (captions, images), got " + std::to_string(py::len(pair)) + " items.");
  py::object images = pair[1];
  at::Tensor tensor = tensor_arg(images, "images");
  if (tensor.dim() == 0) throw py::value_error("Expected images with the batch as their first dimension, got a scalar.");
  int64_t batch_size = tensor.size(0);
  return {pair[0], images, batch_size};
}

// The prediction and target of one batch: timesteps, latents with noise and target, prompt encoding,
// the denoiser; the random draws come in the order timesteps, posterior sample, noise.
std::pair<py::object, py::object> predict(py::handle self, py::handle captions, py::handle images, int64_t batch_size,
                                          bool offload_back) {
  py::object device = self.attr("device");
  offload(self, device);
  py::object timesteps = bridge_fn("noise_schedule_bridge", "sample_timesteps")(self.attr("training_scheduler"),
                                                                                  batch_size, device);
  py::tuple prepared = self.attr("prepare_latents_targets")(images, timesteps);
  py::object encoded = self.attr("encode_prompt")(captions);
  if (offload_back) offload(self, py::str("cpu"));
  py::object prediction = self.attr("forward")(prepared[0], encoded, timesteps);
  return {prediction, prepared[1]};
}

void define_denoiser(py::module_& m) {
  py::object LightningModule = name("pl").attr("LightningModule");
  ClassBuilder tl(m, "DenoiserTL", {LightningModule}, py::object(),
                  "LightningModule that trains the denoiser of a text-to-image pipeline on (captions, images) batches: "
                  "the VAE encodes the images, the training scheduler noises the latents at random timesteps, the "
                  "pipeline encodes the captions and the denoiser's prediction is regressed onto the scheduler's target "
                  "(mean squared error). Validation batches use a fixed seed per batch index, so every validation pass "
                  "sees the same noise.");

  tl.def("__init__",
         "(self, pipeline, optimizer_name, learning_rate, weight_decay, recoverer, use_cpu_offloading=False, "
         "validation_seed=42)",
         "A training module around `pipeline`'s denoiser (registered as the child module `denoiser`), optimised by "
         "`optimizer_name` ('AdamW8bit' or a torch.optim class name) at `learning_rate` with `weight_decay`; "
         "`recoverer` names the run in log lines; `use_cpu_offloading` keeps the other components on the CPU "
         "between uses; `validation_seed` seeds the per-batch validation seeds.",
         [](Call& c) {
           py::object self = c.self(), pipeline = c["pipeline"];
           std::string optimizer_name = exact_str(c["optimizer_name"], "optimizer_name");
           std::string recoverer = exact_str(c["recoverer"], "recoverer");
           double learning_rate = real_number(c["learning_rate"], "learning_rate");
           double weight_decay = real_number(c["weight_decay"], "weight_decay");
           exact_int(c["validation_seed"], "validation_seed");
           c.super().attr("__init__")();
           self.attr("pipeline") = pipeline;
           self.attr("optimizer_name") = py::str(optimizer_name);
           self.attr("learning_rate") = learning_rate;
           self.attr("weight_decay") = weight_decay;
           self.attr("use_cpu_offloading") = c["use_cpu_offloading"];
           self.attr("validation_generator") = name("torch").attr("Generator")().attr("manual_seed")(c["validation_seed"]);
           self.attr("validation_seeds") = py::list();
           py::object denoiser = py::tuple(bridge_fn("utils", "get_denoiser_attr")(pipeline))[0];
           if (denoiser.is_none() || !py::isinstance(denoiser, name("torch").attr("nn").attr("Module")))
             throw py::value_error("Could not find the denoiser in the pipeline.");
           self.attr("denoiser") = denoiser;
           self.attr("pack_and_predict") = bridge_fn("pack_and_predict", "get_pack_and_predict_fn")(pipeline);
           self.attr("uses_prompt_2") = bridge_fn("utils", "uses_prompt_2")(pipeline);
           self.attr("encode_arguments") = bridge_fn("utils", "get_encode_arguments")(pipeline);
           self.attr("training_scheduler") =
               bridge_fn("noise_schedule_bridge", "get_training_scheduler")(pipeline.attr("scheduler"));
           self.attr("recoverer") = py::str(recoverer);
           self.attr("val_losses") = py::list();
           self.attr("train_losses") = py::list();
         });

  tl.def("forward", "(self, noisy_latents, encoder_hidden_states, timesteps)",
         "The denoiser's prediction for the noisy latents, the pipeline's encoded prompt and the timesteps.",
         [](Call& c) {
           py::object self = c.self();
           return self.attr("pack_and_predict")(self.attr("pipeline"), c["noisy_latents"], c["encoder_hidden_states"],
                                                c["timesteps"]);
         });

  tl.def("prepare_latents_targets", "(self, images, timesteps, generator=None)",
         "(noisy latents, target) for the images at the timesteps: VAE latents (a posterior sample from torch's "
         "process generator), shifted and scaled as the VAE's configuration says, noised with noise drawn from "
         "`generator`.",
         [](Call& c) {
           py::object self = c.self(), pipeline = self.attr("pipeline");
           py::object torch = name("torch");
           py::object vae = pipeline.attr("vae");
           py::object images = c["images"].attr("to")(py::arg("dtype") = vae.attr("dtype"));
           py::object encoded = vae.attr("encode")(images);
           py::object latents = py::hasattr(encoded, "latent_dist") ? encoded.attr("latent_dist").attr("sample")()
                                                                   : encoded.attr("latent");
           py::object config = vae.attr("config");
           py::object shift = py::getattr(config, "shift_factor", py::none());
           if (!shift.is_none()) latents = latents - shift;
           latents = latents * config.attr("scaling_factor");
           py::object noise = torch.attr("randn")(latents.attr("shape"), py::arg("dtype") = latents.attr("dtype"),
                                                  py::arg("device") = latents.attr("device"),
                                                  py::arg("generator") = c["generator"]);
           py::object scheduler = self.attr("training_scheduler"), timesteps = c["timesteps"];
           py::object noisy = bridge_fn("noise_schedule_bridge", "add_noise")(scheduler, latents, noise, timesteps);
           py::object target = bridge_fn("noise_schedule_bridge", "get_target")(scheduler, latents, noise, timesteps);
           return py::make_tuple(noisy, target);
         });

  tl.def("encode_prompt", "(self, captions)",
         "The pipeline's encode_prompt of the captions (twice where it takes a second prompt), on the module's "
         "device, one image per prompt; its result unchanged.",
         [](Call& c) {
           py::object self = c.self(), captions = c["captions"];
           if (!py::isinstance<py::list>(captions)) raise_type("captions", "list", captions);
           py::object arguments = self.attr("encode_arguments");
           if (!is_mapping(arguments)) raise_type("encode_arguments", "mapping", arguments);
           py::dict kwargs;
           kwargs["device"] = self.attr("device");
           kwargs["num_images_per_prompt"] = py::int_(1);
           for (py::handle key : arguments) {
             if (kwargs.contains(key))
               throw py::type_error("encode_prompt() got multiple values for keyword argument '" +
                                    py::str(key).cast<std::string>() + "'");
             kwargs[key] = item(arguments, key);
           }
           py::tuple args = py::bool_(self.attr("uses_prompt_2")) ? py::tuple(py::make_tuple(captions, captions))
                                                                  : py::tuple(py::make_tuple(captions));
           return call_with(self.attr("pipeline").attr("encode_prompt"), args, kwargs);
         });

  tl.def("training_step", "(self, batch, batch_idx)",
         "The loss of one (captions, images) batch, logged as 'train_loss' and kept for the epoch's log line.",
         [](Call& c) {
           py::object self = c.self(), batch = c["batch"];
           if (!py::isinstance<py::tuple>(batch)) raise_type("batch", "tuple", batch);
           exact_int(c["batch_idx"], "batch_idx");
           auto [captions, images, batch_size] = unpack_batch(batch);
           auto [prediction, target] = predict(self, captions, images, batch_size, true);
           py::object loss = self.attr("loss")(prediction, target);
           self.attr("log")("train_loss", loss);
           self.attr("train_losses").attr("append")(loss);
           py::dict out;
           out["loss"] = loss;
           return out;
         });

  tl.def("validation_step", "(self, batch, batch_idx)",
         "The loss of one validation batch under the seed of its index (drawn from validation_generator the first "
         "time the index is reached), with the process random state isolated; logged as 'validation_loss' and kept "
         "for the epoch's log line, except during the trainer's sanity check (a module without a trainer is not in "
         "one).",
         [](Call& c) {
           py::object self = c.self();
           auto [captions, images, batch_size] = unpack_batch(c["batch"]);
           py::object index = c["batch_idx"];
           py::list seeds = self.attr("validation_seeds");
           py::object seed;
           if (greater_equal(index, py::int_(py::len(seeds)))) {
             seed = draw_seed(self.attr("validation_generator"));
             seeds.append(seed);
           } else {
             seed = seeds[index];
           }
           auto [prediction, target] = plixa::recovery::with_isolated_random_state([&] {
             name("pl").attr("seed_everything")(seed, py::arg("verbose") = false);
             return predict(self, captions, images, batch_size, false);
           });
           py::object loss = self.attr("loss")(prediction, target);
           self.attr("log")("validation_loss", loss);
           // the sanity check's batches would skew the first validation epoch's mean
           if (!plixa::recovery::sanity_checking(self)) self.attr("val_losses").attr("append")(loss);
           py::dict out;
           out["loss"] = loss;
           return out;
         });

  tl.def("loss", "(self, model_pred, target)", "The mean squared error of the prediction against the target.",
         [](Call& c) { return name("torch").attr("nn").attr("functional").attr("mse_loss")(c["model_pred"], c["target"]); });

  tl.def("on_train_epoch_end", "(self)", "Logs the epoch's mean training loss and starts the next epoch's list.",
         [](Call& c) {
           py::object self = c.self();
           py::list losses = self.attr("train_losses");
           at::Tensor mean = tensor_arg(name("torch").attr("stack")(losses).attr("mean")(), "loss");
           logger().attr("info")(py::str(self.attr("recoverer")).cast<std::string>() + " - epoch " +
                                 py::str(self.attr("current_epoch")).cast<std::string>() +
                                 " - train loss: " + plixa::recovery::loss_text(mean));
           losses.attr("clear")();
         });

  tl.def("on_validation_epoch_end", "(self)",
         "Logs the validation pass's mean loss and empties the list; nothing during the sanity check.", [](Call& c) {
           py::object self = c.self();
           if (plixa::recovery::sanity_checking(self)) return;
           py::list losses = self.attr("val_losses");
           at::Tensor mean = tensor_arg(name("torch").attr("stack")(losses).attr("mean")(), "loss");
           logger().attr("info")(py::str(self.attr("recoverer")).cast<std::string>() + " - epoch " +
                                 py::str(self.attr("current_epoch")).cast<std::string>() +
                                 " - validation loss: " + plixa::recovery::loss_text(mean));
           losses.attr("clear")();
         });

  tl.def("configure_optimizers", "(self)",
         "The optimizer over the pipeline's trainable parameters: bitsandbytes' AdamW8bit for 'AdamW8bit' (torch's "
         "AdamW with a warning when bitsandbytes is missing), else the torch.optim class of that name; eps 1e-7 "
         "under 16-bit precision.",
         [](Call& c) {
           py::object self = c.self();
           py::dict kwargs;
           kwargs["lr"] = self.attr("learning_rate");
           kwargs["weight_decay"] = self.attr("weight_decay");
           if (plixa::recovery::half_precision(self.attr("trainer").attr("precision"))) kwargs["eps"] = 1e-7;
           std::string optimizer_name = exact_str(self.attr("optimizer_name"), "optimizer_name");
           py::object optimizer_cls;
           if (optimizer_name == "AdamW8bit") {
             optimizer_cls = plixa::recovery::adamw8bit_or_fallback(*self_module);
           } else {
             optimizer_cls = name("torch").attr("optim").attr(optimizer_name.c_str());
           }
           py::object parameters = bridge_fn("recovery_utils", "get_trainable_parameters")(self.attr("pipeline"));
           return call_with(optimizer_cls, py::make_tuple(parameters), kwargs);
         });

  tl.def("on_save_checkpoint", "(self, checkpoint)",
         "Trims the checkpoint Lightning writes to the trainable parameters (under 'state_dict') and the epoch, "
         "step and Lightning version they come from.",
         [](Call& c) { plixa::recovery::keep_trainable_only(c.self(), c["checkpoint"]); });

  tl.finish();
}

// ---- ImageDenoiseFinetuner -----------------------------------------------------------------------

constexpr plixa::recovery::TrainerHelp kHelp{
    "Batch size for finetuning.",
    "Number of gradient accumulation steps for finetuning.",
    "Number of epochs for finetuning.",
    "Learning rate for finetuning.",
    "Whether to use CPU offloading for finetuning.",
    "Which optimizer to use for finetuning.",
};

py::object hyperparameters(Call& c) {
  py::dict defaults = plixa::recovery::trainer_defaults(*self_module);
  plixa::recovery::override_defaults(defaults, c.var_kwargs());
  return plixa::recovery::TrainerSpace(*self_module, defaults).shared(kHelp);
}

// A configured batch size: an int, or None (the data module's default).
py::object batch_size_value(py::object value, const char* what) {
  if (!value.is_none()) exact_int(value, what);
  return value;
}

// The batch size of the run: training_batch_size when set (above 0) and the batch size is not locked by
// an algorithm applied before, else the configuration's. `warn` says why a set one is passed over.
py::object run_batch_size(py::handle config, bool warn) {
  py::object training_batch_size = config["training_batch_size"];
  int64_t requested = exact_int(training_batch_size, "training_batch_size");
  if (requested > 0 && py::bool_(config.attr("is_batch_size_locked")())) {
    if (warn)
      logger().attr("warning")("Batch size is locked by a previous whittling algorithm, ignoring user-specified "
                               "batch size for finetuning.");
    return batch_size_value(config.attr("batch_size"), "batch_size");
  }
  if (requested > 0) return training_batch_size;
  return batch_size_value(config.attr("batch_size"), "batch_size");
}

py::object required_data(py::handle config) {
  py::object data = config.attr("data");
  if (data.is_none())
    throw py::value_error("Fine-tuning needs captioned images: the configuration has no data (set `data` to a "
                          "PlixaDataModule).");
  return data;
}

// The recoverer's name starts the checkpoint's file name in <cache_dir>/recovery, so it must be a plain
// part of a file name: no folder separator or parent reference that would put the file elsewhere, no
// braces that Lightning would read as fields of its name pattern, no NUL.
std::string checkpoint_name_part(py::handle value) {
  std::string text = exact_str(value, "recoverer");
  bool plain = !text.empty() && text != "." && text != ".." && text.find('\0') == std::string::npos &&
               text.find_first_of("/\\{}") == std::string::npos;
  if (!plain)
    throw py::value_error("recoverer must be a plain file-name part (it starts the checkpoint's file name in "
                          "<cache_dir>/recovery): no '/', '\\', '{', '}' or NUL, not empty, '.' or '..'; got " +
                          py::repr(value).cast<std::string>() + ".");
  return text;
}

// The checkpoint callback's file name pattern: the recoverer's name, then the epoch and the loss.
std::string checkpoint_pattern(const std::string& recoverer) {
  return recoverer + "-{epoch:02d}-{validation_loss:.4f}";
}

// The folder of the checkpoints, <cache_dir>/recovery, and the run's first checkpoint file name in it,
// checked while nothing is written: the folder must be one the run can make and write in, and the
// name one its file system takes. The name is the callback's own for epoch 0 and a loss below 10,
// the shortest it writes.
void check_checkpoint_folder(py::handle config, py::handle recoverer) {
  py::object cache_dir = plixa::recovery::named_cache_dir(config);
  // an unset cache directory is a fresh folder under the temporary one, made when the run reads it
  py::object base = cache_dir.is_none() ? name("tempfile").attr("gettempdir")() : cache_dir;
  py::object model_path = plixa::recovery::check_checkpoint_folder_writable(*self_module, base);
  if (recoverer.is_none()) return;
  std::string pattern = checkpoint_pattern(checkpoint_name_part(recoverer));
  py::object checkpoint = name("ModelCheckpoint")(py::arg("dirpath") = model_path, py::arg("filename") = pattern);
  py::dict metrics;
  metrics["epoch"] = name("torch").attr("tensor")(0);
  metrics["validation_loss"] = name("torch").attr("tensor")(0.0);
  py::object file_name = name("Path")(checkpoint.attr("format_checkpoint_name")(metrics)).attr("name");
  plixa::recovery::check_file_name_length(model_path, file_name,
                                          "The checkpoint file name of recoverer '" + py::str(recoverer).cast<std::string>() +
                                              "',");
}

// What fine-tuning needs of the configuration and its data, refused before the recoverer changes the
// model: captioned images to train on and to validate on (every epoch's validation loss picks the best
// checkpoint), images the pipeline's VAE can encode, an optimizer torch has, epoch counts Lightning takes,
// a checkpoint folder it can write and a checkpoint file name that fits it.
void check_finetune_config(py::handle pipeline, py::handle config, py::handle recoverer) {
  py::object data = required_data(config);
  const std::pair<const char*, const char*> sets[] = {
      {"train_ds", "a training set to learn from"},
      {"val_ds", "a validation set: the validation loss of each epoch chooses the checkpoint kept"}};
  for (const auto& [attribute, need] : sets) {
    // a data module of another kind serves its loaders its own way; its loaders answer for it
    if (py::hasattr(data, attribute) && py::getattr(data, attribute).is_none())
      throw py::value_error(std::string("Fine-tuning needs ") + need + ", but the data module's `" + attribute +
                            "` is None; set both train_ds and val_ds.");
    plixa::recovery::refuse_empty_set(data, attribute, "Fine-tuning", need);
  }
  py::object batch_size = run_batch_size(config, false);
  plixa::recovery::check_optimizer_name(*self_module, config["optimizer"]);
  plixa::recovery::epoch_count(config["num_epochs"]);
  plixa::recovery::validation_schedule(config["validate_every_n_epoch"]);
  // a DataLoader draws nothing until it is iterated, and the check reads only the dataset's first item
  py::object train_loader =
      data.attr("train_dataloader")(py::arg("batch_size") = batch_size, py::arg("output_format") = "normalized");
  name("utils").attr("check_resolution_mismatch")(pipeline, train_loader, py::arg("warn") = false);
  check_checkpoint_folder(config, recoverer);
}

py::object finetune(Call& c) {
  py::object pipeline = c["pipeline"], config = c["whittle_config"];
  exact_int(c["seed"], "seed");
  std::string recoverer = checkpoint_name_part(c["recoverer"]);
  py::object torch = name("torch");

  py::object dtype = name("get_dtype")(pipeline);
  py::object configured_device = config.attr("device");
  std::string device = py::isinstance<py::str>(configured_device) ? py::str(configured_device)
                                                                   : py::str(configured_device.attr("type"));
  py::object generator = torch.attr("Generator")();
  generator.attr("manual_seed")(c["seed"]);
  py::object fit_seed = draw_seed(generator);

  py::object batch_size = run_batch_size(config, true);
  py::object data = required_data(config);
  py::object train_loader = data.attr("train_dataloader")(
      py::arg("batch_size") = batch_size, py::arg("output_format") = "normalized", py::arg("generator") = generator);
  py::object val_loader = data.attr("val_dataloader")(py::arg("batch_size") = batch_size,
                                                      py::arg("output_format") = "normalized");

  py::object optimizer_name = config["optimizer"];
  if (py::isinstance<py::str>(optimizer_name) && py::str(optimizer_name).cast<std::string>() == "AdamW8bit" &&
      device != "cuda") {
    logger().attr("warning")("Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from torch.");
    optimizer_name = py::str("AdamW");
  }

  name("utils").attr("check_resolution_mismatch")(pipeline, train_loader);

  py::object module = name("DenoiserTL")(pipeline, optimizer_name, config["learning_rate"], config["weight_decay"],
                                         py::str(recoverer), config["use_cpu_offloading"]);

  py::object model_path = plixa::recovery::checkpoint_folder(*self_module, config.attr("cache_dir"));

  py::list callbacks =
      plixa::recovery::best_checkpoint_callbacks(*self_module, model_path, checkpoint_pattern(recoverer));
  plixa::recovery::ValidationSchedule validation =
      plixa::recovery::validation_schedule(config["validate_every_n_epoch"]);
  const char* precision = plixa::recovery::trainer_precision(torch, dtype);

  // One device: Lightning's default takes every GPU of the host and relaunches the caller's script.
  py::object trainer = name("pl").attr("Trainer")(
      py::arg("accelerator") = device, py::arg("devices") = 1, py::arg("callbacks") = callbacks,
      py::arg("max_epochs") = plixa::recovery::epoch_count(config["num_epochs"]), py::arg("gradient_clip_val") = 1.0,
      py::arg("precision") = precision, py::arg("accumulate_grad_batches") = config["gradient_accumulation_steps"],
      py::arg("check_val_every_n_epoch") = validation.check_val_every_n_epoch,
      py::arg("val_check_interval") = validation.val_check_interval,
      py::arg("logger") = false, py::arg("plugins") = plixa::recovery::checkpoint_plugins(*self_module));

  // Seeding and every draw of validation and fit stay inside: the process random state is put back
  // on the way out, also when training raises or is interrupted.
  plixa::recovery::with_isolated_random_state([&] {
    name("pl").attr("seed_everything")(fit_seed, py::arg("workers") = true, py::arg("verbose") = false);
    plixa::recovery::interruptible([&] {
      trainer.attr("validate")(module, py::arg("dataloaders") = val_loader, py::arg("verbose") = false);
      trainer.attr("fit")(module, py::arg("train_dataloaders") = train_loader, py::arg("val_dataloaders") = val_loader);
    });
  });
  return pipeline.attr("to")(py::str(device));
}

}  // namespace

PLIXA_MODULE(image_denoise_finetuner, m) {
  m.doc() = "The fine-tuner of text-to-image denoisers (ImageDenoiseFinetuner) and its LightningModule (DenoiserTL).";
  self_module = new py::module_(m);
  m.attr("Path") = import("pathlib", "Path");
  m.attr("tempfile") = import("tempfile");
  m.attr("pl") = import("pytorch_lightning");
  m.attr("torch") = import("torch");
  m.attr("EarlyStopping") = import("pytorch_lightning.callbacks", "EarlyStopping");
  m.attr("ModelCheckpoint") = import("pytorch_lightning.callbacks", "ModelCheckpoint");
  plixa::recovery::bind_optional_adamw8bit(m);
  plixa::recovery::bind_hyperparameter_kinds(m);
  plixa::recovery::define_whole_file_checkpoint_io(m);
  m.attr("WhittleConfigPrefixWrapper") = import("plixa.config.whittle_config", "WhittleConfigPrefixWrapper");
  m.attr("plixa_logger") = import("plixa.logging", "plixa_logger");
  m.attr("PlixaFinetuner") = import("plixa_pro.algorithms.recovery.finetuners", "PlixaFinetuner");
  m.attr("pack_and_predict") = import("plixa_pro.algorithms.recovery.finetuners.diffusers.pack_and_predict");
  m.attr("noise_schedule_bridge") = import("plixa_pro.algorithms.recovery.finetuners.diffusers.noise_schedule_bridge");
  m.attr("utils") = import("plixa_pro.algorithms.recovery.finetuners.diffusers.utils");
  // the recovery utilities, also as a module (under a name that does not shadow the diffusers one)
  m.attr("recovery_utils") = import("plixa_pro.algorithms.recovery.utils");
  for (const char* function : {"get_dtype", "get_trainable_parameters", "split_defaults"})
    m.attr(function) = m.attr("recovery_utils").attr(function);

  ClassBuilder tuner(m, "ImageDenoiseFinetuner", {m.attr("PlixaFinetuner")}, py::object(),
                     "Finetuner for text-to-image models.");
  tuner.def_classmethod(
      "get_hyperparameters", "(cls, **override_defaults)",
      "The fine-tuner's nine hyperparameters (training_batch_size, gradient_accumulation_steps, num_epochs, "
      "validate_every_n_epoch, learning_rate, weight_decay, report_to, use_cpu_offloading, optimizer), with the "
      "defaults named in `override_defaults` replaced (ranges and choices stay).",
      hyperparameters);
  tuner.def_classmethod(
      "check_config", "(cls, pipeline, whittle_config, recoverer=None)",
      "Refuses (ValueError, TypeError) what fine-tuning cannot run with: no data, a data module without a "
      "training or validation set (train_ds, val_ds None or empty), training images the pipeline's VAE cannot "
      "encode, an optimizer torch does not have, batch sizes and epoch counts of the wrong kind, a cache_dir "
      "where <cache_dir>/recovery cannot be made or written (a file in its path, a read-only file system) and, "
      "given the recoverer's name, a checkpoint file name the file system does not take. The recoverer asks "
      "before it changes the model.",
      [](Call& c) { check_finetune_config(c["pipeline"], c["whittle_config"], c["recoverer"]); });
  tuner.def_classmethod(
      "finetune", "(cls, pipeline, whittle_config, seed, recoverer)",
      "Trains the trainable parameters of the pipeline's denoiser on the configuration's data with Lightning "
      "(validation before and during training, early stopping, a checkpoint of the trainable parameters of the "
      "best validation in <cache_dir>/recovery named after `recoverer`, which must be a plain file-name part; "
      "the pipeline keeps the weights of the end of training and the checkpoint is not loaded back), seeded "
      "from `seed`, leaving the process random state as it was; Ctrl+C reaches the caller as "
      "KeyboardInterrupt. A link at <cache_dir>/recovery is refused (ValueError). Returns the pipeline on the "
      "configured device.",
      finetune);
  tuner.finish();

  define_denoiser(m);
}
