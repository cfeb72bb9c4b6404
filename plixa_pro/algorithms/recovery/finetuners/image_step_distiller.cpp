// ImageStepDistiller: distils, with PyTorch Lightning, whatever a recoverer made trainable in the
// denoiser of a text-to-image pipeline against teacher trajectories recorded beforehand by the
// distillation data module: every training step re-runs the pipeline on one recorded caption and
// seed, feeds the student the teacher's recorded input at each denoiser call, scores its output
// against the teacher's recorded output and hands the recorded output (never the student's) back to
// the pipeline, so the pipeline walks exactly the teacher's trajectory (teacher forcing).
//
// DistillerTL is the LightningModule it trains: a real subclass of LightningModule whose hooks the
// bridge turns into Python functions, so Lightning finds them as it finds hooks written in Python.
// It optimises manually: each scored denoiser call runs its own backward pass inside the replay, so
// at most one step's activations are alive at a time, and the training step accumulates, clips and
// steps the optimizer itself.
//
// The names this module uses from other modules are bound on the module and looked up there at
// every use, as a Python module's imports are, so a test double set on the module is the one used.
#include <cmath>
#include <memory>
#include <unordered_set>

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

// Looks the attribute up on the module object at each call, so self_module must already be set, as
// the module initialiser does before defining either class; a name never bound raises
// AttributeError there.
py::object name(const char* attribute) { return self_module->attr(attribute); }

py::object logger() { return name("plixa_logger"); }

// Fetches the module's `utils` binding anew and then the named function on it, so a replaced
// `utils` or a replaced function inside it are both seen.
py::object diffusers_utils(const char* function) { return name("utils").attr(function); }

// Shared by the constructor, configure_optimizers and check_distillation_config, so all three
// refusals of warmup together with decay begin with the same sentence.
constexpr const char* kWarmupWithDecay = "Warmup steps and lr_decay cannot both be set for now.";

// Python's str() of any value, used both to build messages and to compare values such as a
// scheduler's interval with a C++ string.
std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// ---- DistillerTL: construction -------------------------------------------------------------------

void construct(Call& c) {
  // The pipeline and every other parameter come from the call by keyword name; Lightning's own
  // constructor runs only after all the checks below have passed.
  py::object self = c.self(), pipeline = c["pipeline"];
  // every argument is checked before anything is stored
  exact_int(c["batch_size"], "batch_size");
  int64_t accumulation = exact_int(c["gradient_accumulation_steps"], "gradient_accumulation_steps");
  std::string optimizer_name = exact_str(c["optimizer_name"], "optimizer_name");
  // The three real numbers are converted here, and the loop below stores the converted values, so
  // a learning_rate given as the int 1 is kept as the float 1.0.
  double learning_rate = real_number(c["learning_rate"], "learning_rate");
  double lr_decay = real_number(c["lr_decay"], "lr_decay");
  int64_t warmup_steps = exact_int(c["warmup_steps"], "warmup_steps");
  double weight_decay = real_number(c["weight_decay"], "weight_decay");
  exact_int(c["lora_r"], "lora_r");
  std::string recoverer = exact_str(c["recoverer"], "recoverer");
  py::object pipeline_kwargs = c["pipeline_kwargs"];
  if (!py::isinstance<py::dict>(pipeline_kwargs)) raise_type("pipeline_kwargs", "dict", pipeline_kwargs);
  // Zero would reach training_step's modulo and the replay's loss divisor, so it is refused here
  // rather than at the first training batch.
  if (accumulation < 1)
    throw py::value_error("gradient_accumulation_steps must be at least 1, got " + std::to_string(accumulation) + ".");
  // the replay seeds the pipeline's generator from the recorded seed itself
  if (py::dict(pipeline_kwargs).contains("generator"))
    throw py::value_error("pipeline_kwargs must not hold 'generator': every replay draws the recorded run's noise "
                          "from a generator seeded with the trajectory's own seed.");
  // configure_optimizers would refuse it only when training starts, after a whole validation pass
  if (warmup_steps > 0 && lr_decay < 1.0)
    throw py::value_error(std::string(kWarmupWithDecay) + " Got warmup_steps=" + std::to_string(warmup_steps) +
                          " and lr_decay=" + text_of(py::float_(lr_decay)) +
                          "; set lr_decay to 1.0 to warm up, or warmup_steps to 0 to decay.");

  // torch.nn.Module refuses attribute assignment before its own __init__ has run, so this call
  // must come before the first self.attr assignment.
  c.super().attr("__init__")();
  self.attr("pipeline") = pipeline;
  // Built once from the pipeline; each scored denoiser call hands it the recorded input and the
  // call's arguments and expects back a pair (args, kwargs).
  self.attr("latent_replacement_fn") = name("get_latent_replacement_fn")(pipeline);
  // Eleven names, each stored both on the module and in the hyperparameters dict;
  // use_cpu_offloading and pipeline_kwargs keep their signature defaults when not passed.
  const char* stored[] = {"batch_size", "gradient_accumulation_steps", "optimizer_name", "learning_rate", "lr_decay",
                          "warmup_steps", "weight_decay", "lora_r", "recoverer", "use_cpu_offloading",
                          "pipeline_kwargs"};
  py::dict hyperparameters;
  for (const char* key : stored) {
    py::object value = c[key];
    // Only the five converted arguments are swapped for their checked forms; the other six are
    // stored as given.
    if (std::string_view(key) == "learning_rate") value = py::float_(learning_rate);
    else if (std::string_view(key) == "lr_decay") value = py::float_(lr_decay);
    else if (std::string_view(key) == "weight_decay") value = py::float_(weight_decay);
    else if (std::string_view(key) == "optimizer_name") value = py::str(optimizer_name);
    else if (std::string_view(key) == "recoverer") value = py::str(recoverer);
    self.attr(key) = value;
    hyperparameters[key] = value;
  }
  // The values are handed over as given hyperparameters: LightningModule.save_hyperparameters reads the
  // constructor's frames, and reading a frame's locals leaves a snapshot of them on the calling frame,
  // which then keeps the pipeline alive after its caller has dropped it. Logged like the method's.
  self.attr("_log_hyperparams") = py::bool_(true);
  // Called as a free function with the module first; given_hparams makes Lightning take this dict
  // rather than inspect the constructor's frames.
  name("save_hyperparameters")(self, hyperparameters, py::arg("given_hparams") = hyperparameters);

  // get_denoiser_attr returns a tuple whose first item is the denoiser. If the denoiser is a torch
  // module, assigning it registers it as a child module, which is how self.parameters() below
  // reaches its weights.
  py::object denoiser = py::tuple(diffusers_utils("get_denoiser_attr")(pipeline))[0];
  self.attr("denoiser") = denoiser;
  self.attr("num_previous_steps") = py::int_(0);
  if (denoiser.is_none()) throw py::value_error("Could not find the denoiser in the pipeline.");

  // Counts the elements of every parameter with requires_grad; a LoRA pair of 4x8 and 8x4
  // matrices, for example, counts 64.
  int64_t trainable = 0;
  for (py::handle parameter : self.attr("parameters")())
    if (truth(parameter.attr("requires_grad"))) trainable += tensor_arg(parameter, "parameter").numel();
  {
    // Not attached to a trainer yet, Lightning only warns that the value goes nowhere.
    py::object warnings = name("warnings");
    // catch_warnings restores the warning filters on exit, so the ignore filter covers only this
    // one log call.
    with_context(warnings.attr("catch_warnings")(), [&] {
      warnings.attr("filterwarnings")("ignore", py::arg("message") = ".*self.log.*");
      self.attr("log")("num_trainable_params", py::int_(trainable));
    });
  }
  // training_step and validation_step append one mean loss per trajectory to these lists, and the
  // epoch-end hooks average them and empty them.
  self.attr("val_losses") = py::list();
  self.attr("train_losses") = py::list();
  // With automatic optimisation off, Lightning runs no backward pass or optimizer step itself: the
  // replay calls manual_backward, and training_step clips, steps and zeroes the gradients.
  self.attr("automatic_optimization") = py::bool_(false);
}

// ---- DistillerTL: teacher-forced replay ----------------------------------------------------------

// What the intercepted denoiser calls of one replay share.
struct Replay {
  // Held so that each intercepted call can read and advance num_previous_steps and call loss,
  // latent_replacement_fn and manual_backward.
  py::object module;         // the DistillerTL
  // Read before the layer is installed, so the student runs through this forward rather than
  // through the layer, which would intercept its own call.
  py::object saved_forward;  // the denoiser's forward when the replay began
  // Indexed by denoiser call number: entry k is the teacher's input at call k, and the same entry
  // of latent_targets is its output.
  py::object latent_inputs;
  py::object latent_targets;
  // The call indices that run the student in training; it stays empty and unused in validation.
  std::unordered_set<int64_t> active;
  // Example: 4 active steps with 2 accumulation steps gives 8, so the gradients of 2 trajectories
  // x 4 scored calls add up to the mean over the 8.
  double divisor = 1.0;  // active steps x accumulation steps
  // True exactly when active_steps was given, which only a training step does.
  bool training = false;
  bool offloading = false;
  // One entry per scored call, appended in call order: the student's output and its undivided
  // loss.
  py::list outputs;
  py::list losses;
};

// True only when return_dict is present and truthy; when it is absent, the denoiser's output is
// treated as a tuple and a tuple is returned.
bool asks_for_dict(py::handle kwargs) {
  std::optional<py::object> value = find_item(kwargs, py::str("return_dict"));
  return value && truth(*value);
}

// n is the number of denoiser calls already made in this replay (replay resets it to 0), so the
// pipeline's k-th call reads recorded entry k. Unscored calls advance it too.
py::object intercepted_call(Replay& r, Call& c) {
  py::object self = r.module;
  int64_t n = exact_int(self.attr("num_previous_steps"), "num_previous_steps");
  // In training with offloading, every call first moves the other components to the CPU; after a
  // scored call's backward, on_after_backward brings them back.
  if (r.training && r.offloading) diffusers_utils("move_secondary_components")(self.attr("pipeline"), "cpu");
  // past the recorded steps the lookup raises the tensor's IndexError
  py::object recorded_input = r.latent_inputs[py::int_(n)];
  py::object target = r.latent_targets[py::int_(n)];
  py::object kwargs = c.var_kwargs();

  // Validation scores every call; training scores only the calls whose index was drawn into the
  // active set.
  if (!r.training || r.active.count(n) > 0) {
    py::object latent_output, loss;
    {
      // the pipeline runs under no_grad; a training step needs the graph of the student's call
      at::AutoGradMode grad_mode(r.training);
      py::tuple replaced = self.attr("latent_replacement_fn")(recorded_input, c.var_args(), kwargs);
      if (py::len(replaced) != 2) throw py::value_error("latent_replacement_fn must return (args, kwargs).");
      py::object args = replaced[0];
      kwargs = replaced[1];
      if (!py::isinstance<py::tuple>(args)) raise_type("args", "tuple", args);
      if (!py::isinstance<py::dict>(kwargs)) raise_type("kwargs", "dict", kwargs);
      // The original forward with the replaced arguments: the student sees the teacher's input and
      // not the latent the pipeline computed.
      py::object output = call_with(r.saved_forward, py::reinterpret_borrow<py::tuple>(args),
                                    py::reinterpret_borrow<py::dict>(kwargs));
      // With return_dict, the prediction is the output's 'sample'; otherwise it is the output's
      // first element.
      latent_output = asks_for_dict(kwargs) ? py::object(output[py::str("sample")]) : py::object(output[py::int_(0)]);
      loss = self.attr("loss")(latent_output, target);
      // Dividing by the divisor makes the accumulated gradient an average. With a divisor of 8,
      // for example, a loss of 0.4 backpropagates as 0.05.
      if (r.training) self.attr("manual_backward")(loss.attr("__truediv__")(py::float_(r.divisor)));
    }
    if (r.training) {
      // the backward pass has spent the graph; keeping it would only hold memory
      loss = loss.attr("detach")();
      latent_output = latent_output.attr("detach")();
    }
    // The undivided loss is appended, so the values returned and logged do not depend on the
    // accumulation or on how many steps were drawn.
    r.losses.append(loss);
    r.outputs.append(latent_output);
  }

  // The pipeline always receives the teacher's recorded output, in the same form it asked for: the
  // denoiser's output class when return_dict is set, otherwise a one-element tuple.
  py::object recorded_output = asks_for_dict(kwargs) ? py::object(self.attr("_get_denoiser_output_object")(target))
                                                     : py::object(py::make_tuple(target));
  self.attr("num_previous_steps") = py::int_(n + 1);
  return recorded_output;
}

// Each replay starts its call counter at 0, whatever an earlier replay left in it.
py::object replay(Call& c) {
  py::object self = c.self(), active_steps = c["active_steps"];
  self.attr("num_previous_steps") = py::int_(0);
  // The native function's closure holds this shared pointer, so the Replay lives as long as the
  // function object, however long the denoiser keeps a reference to it.
  auto r = std::make_shared<Replay>();
  r->module = self;
  r->latent_inputs = c["latent_inputs"];
  r->latent_targets = c["latent_targets"];
  r->training = !active_steps.is_none();
  r->offloading = truth(self.attr("use_cpu_offloading"));
  if (r->training) {
    // A tuple is accepted as well as a list; each index must be an exact int.
    if (!py::isinstance<py::list>(active_steps) && !py::isinstance<py::tuple>(active_steps))
      raise_type("active_steps", "list or None", active_steps);
    for (py::handle step : active_steps) r->active.insert(exact_int(step, "active_steps"));
    int64_t accumulation = exact_int(self.attr("gradient_accumulation_steps"), "gradient_accumulation_steps");
    if (accumulation < 1) throw py::value_error("gradient_accumulation_steps must be at least 1.");
    // The divisor uses the length of active_steps. With no active steps no call is scored, so the
    // divisor is never used.
    r->divisor = static_cast<double>(py::len(active_steps)) * static_cast<double>(accumulation);
  }

  py::object denoiser = self.attr("denoiser");
  // Whatever forward is in effect now, so the uninstall step puts back this very attribute.
  r->saved_forward = denoiser.attr("forward");
  py::object fn = plixa::bridge::detail::native_function(
      "distillation_forward", "DistillerTL.forward.<locals>.distillation_forward", "(*args, **kwargs)",
      "The denoiser's forward during a replay: the student on the recorded input at the scored calls, the "
      "recorded teacher output back to the pipeline at every call.",
      plixa::bridge::detail::method([r](Call& inner) { return intercepted_call(*r, inner); }),
      self_module->attr("__name__"));
  // the layer carries the saved forward's name, doc and signature (inspect sees through it)
  py::object layer = wrap_callable(fn, r->saved_forward);

  py::dict kwargs;
  // A fresh generator seeded with the trajectory's seed: every replay of a trajectory draws the
  // same noise, whatever earlier replays did.
  kwargs["generator"] = name("torch").attr("Generator")().attr("manual_seed")(c["seed"]);
  // Merged after the generator, so a 'generator' entry added later still collides and is refused
  // with a duplicate-keyword TypeError.
  for (auto entry : py::dict(self.attr("pipeline_kwargs"))) {
    if (kwargs.contains(entry.first))
      throw py::type_error("The pipeline got multiple values for keyword argument '" + text_of(entry.first) + "'.");
    kwargs[entry.first] = entry.second;
  }

  // Installed only once the arguments are built, so a failure while building them leaves the
  // denoiser untouched.
  install(denoiser, "forward", layer);
  try {
    // The pipeline's own result is discarded: only the student outputs and losses collected by the
    // intercepted calls are returned.
    call_with(self.attr("pipeline"), py::make_tuple(c["caption"]), kwargs);
  } catch (...) {
    // a failed replay must not leave the student answering every later call of the denoiser
    try {
      uninstall(denoiser, "forward", layer);
    } catch (py::error_already_set&) {
      // the replay's own error is the one worth reporting
    }
    throw;
  }
  uninstall(denoiser, "forward", layer);

  py::object stack = name("torch").attr("stack");
  // Stacked along a new first axis, one row per scored call in call order; torch.stack raises on
  // an empty list, such as a replay that scored no call.
  py::object outputs = stack(r->outputs, py::arg("dim") = 0);
  py::object losses = stack(r->losses, py::arg("dim") = 0);
  return py::make_tuple(outputs, losses);
}

// ---- DistillerTL: training and validation steps --------------------------------------------------

struct Sample {
  // One trajectory: its caption, the stacked recorded inputs and outputs per denoiser call, and
  // the seed it was recorded with.
  py::object caption, inputs, outputs, seed;
};

// The batch must unpack into four members, with the same messages Python gives for unpacking; the
// caption member must hold exactly one caption.
Sample one_sample(py::handle batch) {
  py::list members = new_list(batch);
  size_t size = py::len(members);
  if (size > 4) throw py::value_error("too many values to unpack (expected 4)");
  if (size < 4) throw py::value_error("not enough values to unpack (expected 4, got " + std::to_string(size) + ")");
  py::object captions = members[0];
  size_t count = py::len(captions);
  if (count != 1) {
    py::set_error(PyExc_AssertionError,
                  ("A distillation step replays one recorded trajectory, but the batch holds " + std::to_string(count) +
                   "; set the configuration's batch_size to 1.")
                      .c_str());
    throw py::error_already_set();
  }
  // Index 0 of each member takes the single trajectory out of the collated batch of one.
  return {captions[py::int_(0)], members[1][py::int_(0)], members[2][py::int_(0)], members[3][py::int_(0)]};
}

// Does nothing unless use_cpu_offloading is set.
void offload(py::handle self, py::handle device) {
  if (truth(self.attr("use_cpu_offloading")))
    diffusers_utils("move_secondary_components")(self.attr("pipeline"), device);
}

// Applied at every step, so the pipeline's progress bar stays off even if something else turns it
// on between steps.
void quiet_pipeline(py::handle self) {
  self.attr("pipeline").attr("set_progress_bar_config")(py::arg("disable") = true);
}

// Steps the schedules declared with `interval` (Lightning leaves them to a manually optimised module).
void step_schedules(py::handle self, const char* interval) {
  py::object configs = py::getattr(self.attr("trainer"), "lr_scheduler_configs", py::none());
  if (configs.is_none()) return;
  for (py::handle config : configs)
    if (text_of(config.attr("interval")) == interval) config.attr("scheduler").attr("step")();
}

// The order is: draw the active steps, replay with gradients, then step the optimizer at the end
// of each accumulation window. The replay has already run every backward pass before the optimizer
// step.
py::object training_step(Call& c) {
  py::object self = c.self(), batch = c["batch"];
  if (!py::isinstance<py::tuple>(batch)) raise_type("batch", "tuple", batch);
  int64_t batch_idx = exact_int(c["batch_idx"], "batch_idx");
  // A negative index would never satisfy the window test below: in C++, -1 % 2 is -1, never 1.
  if (batch_idx < 0) throw py::value_error("batch_idx must not be negative, got " + std::to_string(batch_idx) + ".");
  py::object optimizer = self.attr("optimizers")();
  Sample sample = one_sample(batch);
  quiet_pipeline(self);
  // the pipeline encodes the caption on the training device
  offload(self, self.attr("device"));

  // The number of recorded denoiser calls in this trajectory.
  int64_t steps = static_cast<int64_t>(py::len(sample.inputs));
  int64_t batch_size = exact_int(self.attr("batch_size"), "batch_size");
  py::object range = import("builtins", "range")(steps);
  // Here batch_size means steps per trajectory. random.sample draws min(batch_size, steps)
  // distinct indices, for example 4 out of 30. Zero or a negative value trains all of them.
  py::object active = batch_size > 0 ? name("random").attr("sample")(range, std::min(batch_size, steps))
                                     : py::object(py::list(range));
  // Calls the replay method directly rather than through the module's __call__.
  py::tuple replayed = self.attr("forward")(sample.caption, sample.inputs, sample.outputs, sample.seed,
                                            py::arg("active_steps") = active);
  // a replay whose last call was not scored leaves the other components on the CPU
  offload(self, self.attr("device"));
  // The mean of the undivided losses of the scored calls; losses of 0.2 and 0.4, for example, give
  // 0.3. Each was detached in the replay, so logging it holds no graph.
  py::object loss = replayed[1].attr("mean")();

  int64_t accumulation = exact_int(self.attr("gradient_accumulation_steps"), "gradient_accumulation_steps");
  if (accumulation < 1) throw py::value_error("gradient_accumulation_steps must be at least 1.");
  bool last = truth(self.attr("trainer").attr("is_last_batch"));
  // With 4 accumulation steps, the optimizer steps at batch_idx 3, 7, 11 and so on. It also steps
  // on the epoch's last batch, so a partial window is applied rather than carried into the next
  // epoch.
  if (batch_idx % accumulation == accumulation - 1 || last) {
    self.attr("clip_gradients")(optimizer, py::arg("gradient_clip_val") = 1.0,
                                py::arg("gradient_clip_algorithm") = "norm");
    optimizer.attr("step")();
    optimizer.attr("zero_grad")();
    // a warmup counts optimizer steps
    step_schedules(self, "step");
  }
  // Epoch schedules advance once per epoch, after that batch's optimizer step. For example,
  // ExponentialLR with gamma 0.5 takes a learning rate of 1e-4 to 5e-5.
  if (last) step_schedules(self, "epoch");

  self.attr("log")("train_loss", loss);
  self.attr("train_losses").attr("append")(loss);
  py::dict out;
  out["loss"] = loss;
  return out;
}

// No active_steps is passed, so every recorded call is scored, under no gradient mode, and no
// backward pass runs.
py::object validation_step(Call& c) {
  py::object self = c.self();
  Sample sample = one_sample(c["batch"]);
  quiet_pipeline(self);
  // the training replay before may have left them on the CPU
  offload(self, self.attr("device"));
  py::tuple replayed = self.attr("forward")(sample.caption, sample.inputs, sample.outputs, sample.seed);
  py::object loss = replayed[1].attr("mean")();
  self.attr("log")("validation_loss", loss);
  self.attr("val_losses").attr("append")(loss);
  py::dict out;
  out["loss"] = loss;
  return out;
}

// Stacks the per-trajectory losses and averages them; tensor_arg turns the result into a tensor
// for loss_text.
at::Tensor mean_of(py::handle losses) {
  return tensor_arg(name("torch").attr("stack")(losses).attr("mean")(), "loss");
}

// Emptying the list makes each epoch's mean cover only that epoch's trajectories.
void train_epoch_end(Call& c) {
  py::object self = c.self();
  py::list losses = self.attr("train_losses");
  at::Tensor mean = mean_of(losses);
  logger().attr("info")(text_of(self.attr("recoverer")) + " - epoch " + text_of(self.attr("current_epoch")) +
                        " - train loss: " + plixa::recovery::loss_text(mean));
  losses.attr("clear")();
}

void validation_epoch_end(Call& c) {
  py::object self = c.self();
  py::object trainer = self.attr("trainer");
  // finetune's trainer is built with num_sanity_val_steps=0, so there it runs no sanity pass.
  if (truth(trainer.attr("sanity_checking"))) return;
  py::list losses = self.attr("val_losses");
  at::Tensor mean = mean_of(losses);
  // A global_step of 0 means no optimizer step has happened yet, as in the validate call before
  // fit; that pass is labelled 'before distillation'.
  std::string label = py::int_(0).equal(trainer.attr("global_step")) ? std::string("before distillation")
                                                                     : "epoch " + text_of(self.attr("current_epoch"));
  logger().attr("info")(text_of(self.attr("recoverer")) + " - " + label +
                        " - validation loss: " + plixa::recovery::loss_text(mean));
  losses.attr("clear")();
}

// ---- DistillerTL: optimizer and schedule ---------------------------------------------------------

bool on_cpu(py::handle device) {
  // Accepts a device string or an object with a type: 'cpu' and a CPU torch device count, while
  // 'cuda:0' does not.
  if (py::isinstance<py::str>(device)) return text_of(device) == "cpu";
  py::object type = py::getattr(device, "type", py::none());
  return !type.is_none() && text_of(type) == "cpu";
}

py::object optimizer_class(py::handle self, const std::string& optimizer_name) {
  py::object optim = name("torch").attr("optim");
  if (optimizer_name == "AdamW8bit") {
    if (on_cpu(self.attr("device"))) {
      logger().attr("warning")("AdamW8bit is not supported on CPU, continuing with AdamW from torch.");
      return optim.attr("AdamW");
    }
    // Off the CPU, the class comes from adamw8bit_or_fallback, which is passed the module where
    // bind_optional_adamw8bit stored its binding.
    return plixa::recovery::adamw8bit_or_fallback(*self_module);
  }
  // Only a torch.optim class that is an optimizer: the name comes from a configuration.
  py::object candidate = optim.attr(optimizer_name.c_str());
  py::object Optimizer = optim.attr("Optimizer");
  if (!truth(import("builtins", "issubclass")(candidate, Optimizer)) || candidate.is(Optimizer))
    throw py::value_error("Invalid optimizer: " + optimizer_name);
  return candidate;
}

py::object configure_optimizers(Call& c) {
  py::object self = c.self();
  py::dict kwargs;
  // eps is added only when half_precision says the trainer's precision is a 16-bit one.
  if (plixa::recovery::half_precision(self.attr("trainer").attr("precision"))) kwargs["eps"] = 1e-7;
  kwargs["lr"] = self.attr("learning_rate");
  kwargs["weight_decay"] = self.attr("weight_decay");

  py::object cls = optimizer_class(self, exact_str(self.attr("optimizer_name"), "optimizer_name"));
  py::object parameters = name("get_trainable_parameters")(self.attr("pipeline"));
  // filter_kwargs returns two dicts: the first is passed to the optimizer class, the second is
  // only named in a warning.
  py::tuple split = name("filter_kwargs")(cls, kwargs);
  py::dict accepted = split[0], unused = split[1];
  if (py::len(unused) > 0)
    logger().attr("warning")("Unused optimizer arguments: " + text_of(py::list(unused.attr("keys")())));
  // The parameters come from get_trainable_parameters on the pipeline, not from self.parameters().
  py::object optimizer = call_with(cls, py::make_tuple(parameters), accepted);

  int64_t warmup_steps = exact_int(self.attr("warmup_steps"), "warmup_steps");
  double lr_decay = real_number(self.attr("lr_decay"), "lr_decay");
  py::list optimizers, schedules;
  optimizers.append(optimizer);
  // The constructor's refusal, checked again against the values stored now.
  if (warmup_steps > 0 && lr_decay < 1.0) throw py::value_error(kWarmupWithDecay);
  py::dict schedule;
  // Stepped by step_schedules after each optimizer step. With warmup_steps 100 and 4 accumulation
  // steps, for example, the warmup spans 400 training batches.
  if (warmup_steps > 0) {
    schedule["scheduler"] = name("get_scheduler")("constant_with_warmup", py::arg("optimizer") = optimizer,
                                                  py::arg("num_warmup_steps") = warmup_steps);
    schedule["interval"] = "step";
    schedules.append(schedule);
  } else if (lr_decay < 1.0) {
    schedule["scheduler"] =
        name("torch").attr("optim").attr("lr_scheduler").attr("ExponentialLR")(optimizer, py::arg("gamma") = lr_decay);
    schedule["interval"] = "epoch";
    schedules.append(schedule);
  }
  // The schedule list is empty when neither warmup nor decay is set.
  return py::make_tuple(optimizers, schedules);
}

void define_distiller_tl(py::module_& m) {
  // A subclass of the module's `pl` binding's LightningModule; every method defined below is
  // looked up by Lightning under its hook name.
  ClassBuilder tl(m, "DistillerTL", {name("pl").attr("LightningModule")}, py::object(),
                  "Pipeline in LightningModule format for distilling the denoiser.");

  tl.def("__init__",
         "(self, pipeline, batch_size, gradient_accumulation_steps, optimizer_name, learning_rate, lr_decay, "
         "warmup_steps, weight_decay, lora_r, recoverer, use_cpu_offloading=False, pipeline_kwargs={})",
         "A training module around `pipeline`'s denoiser (its only child module): `batch_size` recorded steps of "
         "each trajectory are trained (0: all), `gradient_accumulation_steps` trajectories make one optimizer step "
         "of `optimizer_name` ('AdamW8bit' or a torch.optim class name) at `learning_rate` with `weight_decay`, "
         "decayed by `lr_decay` per epoch or warmed up over `warmup_steps` optimizer steps; `lora_r` is recorded; "
         "`recoverer` names the run in log lines; `use_cpu_offloading` keeps the other components on the CPU while "
         "the denoiser trains; `pipeline_kwargs` are the pipeline arguments the trajectories were recorded with.",
         construct);

  tl.def("forward", "(self, caption, latent_inputs, latent_targets, seed, active_steps=None)",
         "Replays one recorded trajectory: runs the pipeline on `caption` with a generator seeded by `seed` and "
         "`pipeline_kwargs`, intercepting every denoiser call k: the student runs on latent_inputs[k] and is "
         "scored against latent_targets[k], and the pipeline gets latent_targets[k] back. With `active_steps` (a "
         "list of call indices) only those calls run the student, each with its backward pass of the loss divided "
         "by len(active_steps) * gradient_accumulation_steps; with None every call runs it without gradients. "
         "Returns (student outputs, undivided losses), stacked in call order.",
         replay);

  tl.def("training_step", "(self, batch, batch_idx)",
         "Trains one recorded trajectory (a batch of one): replays it with `batch_size` randomly chosen active steps "
         "(all when 0), then at the end of each accumulation window clips the gradients to norm 1, steps the "
         "optimizer and clears the gradients; step-wise schedules advance with each optimizer step, epoch-wise "
         "ones at the epoch's last batch. Logs the mean step loss as 'train_loss'.",
         training_step);

  tl.def("validation_step", "(self, batch, batch_idx)",
         "Replays one recorded trajectory (a batch of one) without training and logs the mean loss over all its "
         "steps as 'validation_loss'.",
         validation_step);

  tl.def("on_train_epoch_end", "(self)", "Logs the epoch's mean training loss and empties the list.",
         train_epoch_end);

  tl.def("on_validation_epoch_end", "(self)",
         "Logs the validation run's mean loss ('before distillation' until the first optimizer step) and empties "
         "the list; nothing during the sanity check.",
         validation_epoch_end);

  tl.def("on_after_backward", "(self)",
         "With CPU offloading, brings the pipeline's other components back to the training device.",
         [](Call& c) { offload(c.self(), c.self().attr("device")); });

  tl.def("loss", "(self, model_pred, target)", "The mean squared error of the prediction against the target.",
         [](Call& c) { return name("torch").attr("nn").attr("functional").attr("mse_loss")(c["model_pred"], c["target"]); });

  tl.def("configure_optimizers", "(self)",
         "([optimizer], [schedule]) over the pipeline's trainable parameters: bitsandbytes' AdamW8bit for "
         "'AdamW8bit' off the CPU (torch's AdamW with a warning on the CPU or without bitsandbytes), else the "
         "torch.optim optimizer class of that name; eps 1e-7 under 16-bit precision. The schedule is a "
         "constant-with-warmup per optimizer step when warmup_steps > 0, an exponential decay by lr_decay per "
         "epoch when lr_decay < 1, else none.",
         configure_optimizers);

  tl.def("on_save_checkpoint", "(self, checkpoint)",
         "Trims the checkpoint Lightning writes to the trainable parameters (under 'state_dict') and the epoch, "
         "step and Lightning version they come from.",
         [](Call& c) { plixa::recovery::keep_trainable_only(c.self(), c["checkpoint"]); });

  tl.def("_get_denoiser_output_object", "(self, output_tensor)",
         "The denoiser's structured output with `output_tensor` as its sample (the class is looked up once).",
         [](Call& c) {
           py::object self = c.self();
           // The output class is found on the first call and cached on the module, so later
           // replays reuse it.
           if (!py::hasattr(self, "_denoiser_output_class"))
             self.attr("_denoiser_output_class") = diffusers_utils("get_denoiser_output_class")(self.attr("denoiser"));
           return self.attr("_denoiser_output_class")(py::arg("sample") = c["output_tensor"]);
         });

  tl.finish();
}

// ---- ImageStepDistiller --------------------------------------------------------------------------

constexpr plixa::recovery::TrainerHelp kHelp{
    "Number of steps from each diffusion process to use for distillation.",
    "Number of captions processed to estimate each gradient step.",
    "Number of epochs for distillation.",
    "Learning rate for distillation.",
    "Whether to use CPU offloading for distillation.",
    "Which optimizer to use for distillation.",
};

// trainer_defaults supplies the shared defaults. lr_decay 0.5 and warmup_steps 0 are added, and
// the caller's overrides are applied last, so lr_decay=0.9, for example, replaces 0.5.
py::object hyperparameters(Call& c) {
  py::dict defaults = plixa::recovery::trainer_defaults(*self_module);
  defaults["lr_decay"] = 0.5;
  defaults["warmup_steps"] = py::int_(0);
  plixa::recovery::override_defaults(defaults, c.var_kwargs());
  plixa::recovery::TrainerSpace space(*self_module, defaults);
  py::list out = space.shared(kHelp);
  out.append(space.uniform_float("lr_decay", 0.0, 1.0, "Learning rate decay, applied at each epoch."));
  out.append(space.uniform_int("warmup_steps", 0, 16384, "Number of warmup steps for the learning rate scheduler."));
  return out;
}

// A run whose validation loss is not finite has weights no one can use: Lightning's early stopping
// ends such a run quietly, so it is reported here.
void require_finite_validation(py::handle trainer, const std::string& recoverer, py::handle model_path,
                               const char* when) {
  // With no validation_loss among the trainer's metrics, nothing is checked; otherwise the value
  // is converted by real_number and must be finite.
  py::object metrics = trainer.attr("callback_metrics");
  std::optional<py::object> value = find_item(metrics, py::str("validation_loss"));
  if (!value) return;
  double loss = real_number(*value, "validation_loss");
  if (std::isfinite(loss)) return;
  throw std::runtime_error("Distillation by " + recoverer + " stopped: validation_loss is " +
                           text_of(py::float_(loss)) + " " + when +
                           ", so the denoiser's weights are not usable; the best checkpoint so far, if any, is in " +
                           text_of(model_path) + ".");
}

// The batch size the configuration's loaders serve: its own, or with None the data module's default.
py::object served_batch_size(py::handle config, py::handle data) {
  // For example, a configuration batch_size of None with dataloader_args {'batch_size': 2} gives
  // 2, which the check below refuses. Without either, the result is 1.
  py::object size = config.attr("batch_size");
  if (!size.is_none()) return size;
  py::object extra = py::getattr(data, "dataloader_args", py::none());
  if (is_mapping(extra))
    if (std::optional<py::object> value = find_item(extra, py::str("batch_size"))) return *value;
  return py::int_(1);
}

// What distillation needs of the configuration and its data, checked by the recoverer before it changes
// the model and again here: recorded trajectories to train on and to validate on (every validation
// loss picks the best checkpoint), a folder for the checkpoints that the run can make and write in, one
// trajectory per batch, a learning-rate schedule that exists, an optimizer torch has, pipeline arguments
// the replay can add its generator to, and epoch counts Lightning takes.
void check_distillation_config(py::handle config) {
  // The data module type is checked first, since the later checks read its sets and
  // pipeline_kwargs.
  py::object data = config.attr("data");
  if (!py::isinstance(data, name("DiffusionDistillationDataModule")))
    throw py::value_error("DiffusionDistillation data module is required for distillation, but got " + text_of(data) +
                          ".");
  plixa::recovery::refuse_empty_set(data, "train_ds", "Distillation",
                                    "recorded training trajectories (captions in the caption data module's "
                                    "training set)");
  plixa::recovery::refuse_empty_set(data, "val_ds", "Distillation",
                                    "recorded validation trajectories (captions in the caption data module's "
                                    "validation set): their loss chooses the checkpoint kept");
  py::object named = plixa::recovery::named_cache_dir(config);
  // The named cache directory is preferred, and config.cache_dir is the fallback. Only a named
  // directory is checked for being writable.
  if (py::object(named.is_none() ? config.attr("cache_dir") : named).is_none())
    throw py::value_error("cache_dir is required for distillation: its checkpoints go to <cache_dir>/recovery, but "
                          "the configuration has none.");
  if (!named.is_none())
    plixa::recovery::check_checkpoint_folder_writable(*self_module, named);
  py::object size = served_batch_size(config, data);
  if (!size.equal(py::int_(1)))
    throw py::value_error("Distillation replays one recorded trajectory per step: the configuration's batch_size "
                          "must be 1, got " + text_of(size) + ".");
  int64_t warmup_steps = exact_int(config["warmup_steps"], "warmup_steps");
  double lr_decay = real_number(config["lr_decay"], "lr_decay");
  if (warmup_steps > 0 && lr_decay < 1.0)
    throw py::value_error(std::string(kWarmupWithDecay) + " Got warmup_steps=" + std::to_string(warmup_steps) +
                          " and lr_decay=" + text_of(py::float_(lr_decay)) +
                          "; set lr_decay to 1.0 to warm up, or warmup_steps to 0 to decay.");
  int64_t accumulation = exact_int(config["gradient_accumulation_steps"], "gradient_accumulation_steps");
  if (accumulation < 1)
    throw py::value_error("gradient_accumulation_steps must be at least 1, got " + std::to_string(accumulation) + ".");
  plixa::recovery::check_optimizer_name(*self_module, config["optimizer"]);
  // Called only for their refusals; the results are discarded here and computed again in finetune.
  plixa::recovery::epoch_count(config["num_epochs"]);
  plixa::recovery::validation_schedule(config["validate_every_n_epoch"]);
  py::object pipeline_kwargs = data.attr("pipeline_kwargs");
  if (is_mapping(pipeline_kwargs) && find_item(pipeline_kwargs, py::str("generator")))
    throw py::value_error("pipeline_kwargs must not hold 'generator': every replay draws the recorded run's noise "
                          "from a generator seeded with the trajectory's own seed.");
}

py::object finetune(Call& c) {
  // The configuration is checked before anything is built. The module, trainer and loaders are
  // made next, and training runs inside the isolated random state.
  py::object pipeline = c["pipeline"], config = c["whittle_config"], seed = c["seed"];
  exact_int(seed, "seed");
  std::string recoverer = exact_str(c["recoverer"], "recoverer");
  py::object torch = name("torch");

  check_distillation_config(config);
  py::object data = config.attr("data");
  py::object cache_dir = config.attr("cache_dir");

  py::object dtype = name("get_dtype")(pipeline);
  py::object device = name("get_device")(pipeline);
  py::object lora_r;
  // A configuration without lora_r raises KeyError; that alone is turned into 0, and any other
  // error propagates.
  try {
    lora_r = config["lora_r"];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    lora_r = py::int_(0);  // a recoverer without LoRA
  }

  // fit_seed is drawn from the seeded generator before the generator goes to train_dataloader, so
  // both follow from `seed` in that order.
  py::object generator = torch.attr("Generator")();
  generator.attr("manual_seed")(seed);
  py::object fit_seed = plixa::recovery::draw_seed(torch, generator);
  py::object train_loader = config.attr("train_dataloader")(py::arg("generator") = generator);
  py::object val_loader = config.attr("val_dataloader")();
  // The built loaders are checked too, since these loaders, not the configuration, are what the
  // trainer iterates.
  for (py::handle loader : {train_loader, val_loader}) {
    py::object size = py::getattr(loader, "batch_size", py::none());
    if (!size.is_none() && !size.equal(py::int_(1)))
      throw py::value_error("Distillation replays one recorded trajectory per step: the configuration's batch_size "
                            "must be 1, got " + text_of(size) + ".");
  }

  py::dict extra;
  extra["pipeline_kwargs"] = data.attr("pipeline_kwargs");
  // The positional arguments map in order onto DistillerTL's signature. The configuration's
  // training_batch_size becomes the steps drawn per trajectory, not the loader batch size.
  py::object module = call_with(
      name("DistillerTL"),
      py::make_tuple(pipeline, config["training_batch_size"], config["gradient_accumulation_steps"], config["optimizer"],
                     config["learning_rate"], config["lr_decay"], config["warmup_steps"], config["weight_decay"],
                     lora_r, py::str(recoverer), config["use_cpu_offloading"]),
      extra);

  // an earlier run's folder is reused; nothing in it is deleted
  py::object model_path = plixa::recovery::checkpoint_folder(*self_module, cache_dir);

  py::list callbacks = plixa::recovery::best_checkpoint_callbacks(*self_module, model_path,
                                                                  "model-{epoch:02d}-{validation_loss:.4f}");
  plixa::recovery::ValidationSchedule validation =
      plixa::recovery::validation_schedule(config["validate_every_n_epoch"]);
  // The trainer precision is derived from the pipeline's dtype.
  const char* precision = plixa::recovery::trainer_precision(torch, dtype);
  py::object accelerator = name("get_device_type")(pipeline);
  // A device type reported as 'accelerator' becomes Lightning's 'auto'.
  if (accelerator.equal(py::str("accelerator"))) accelerator = py::str("auto");

  // One device: Lightning's default takes every GPU of the host and relaunches the caller's script.
  py::object trainer = name("pl").attr("Trainer")(
      py::arg("callbacks") = callbacks, py::arg("max_epochs") = plixa::recovery::epoch_count(config["num_epochs"]),
      py::arg("inference_mode") = false, py::arg("precision") = precision,
      py::arg("log_every_n_steps") = config["gradient_accumulation_steps"],
      py::arg("check_val_every_n_epoch") = validation.check_val_every_n_epoch,
      py::arg("val_check_interval") = validation.val_check_interval,
      py::arg("logger") = false, py::arg("num_sanity_val_steps") = 0, py::arg("accelerator") = accelerator,
      py::arg("devices") = 1, py::arg("plugins") = plixa::recovery::checkpoint_plugins(*self_module));

  // Seeding and every draw of validation and fit stay inside: the process random state is put back
  // on the way out, also when training raises.
  plixa::recovery::with_isolated_random_state([&] {
    // Seeds Python, NumPy and torch for validation and fit, including the random.sample draws of
    // the active steps.
    name("pl").attr("seed_everything")(fit_seed, py::arg("verbose") = false);
    plixa::recovery::interruptible([&] {
      trainer.attr("validate")(module, py::arg("dataloaders") = val_loader, py::arg("verbose") = false);
    });
    // Checked after the pre-training validation, and again after fit, so each error names when the
    // loss stopped being finite.
    require_finite_validation(trainer, recoverer, model_path, "before distillation");
    plixa::recovery::interruptible([&] {
      trainer.attr("fit")(module, py::arg("train_dataloaders") = train_loader, py::arg("val_dataloaders") = val_loader);
    });
    require_finite_validation(trainer, recoverer, model_path, "during distillation");
  });
  // The device was read before training; returning pipeline.to(device) puts back any component
  // that offloading left elsewhere.
  return pipeline.attr("to")(device);
}

}  // namespace

PLIXA_MODULE(image_step_distiller, m) {
  m.doc() =
      "The step distiller of text-to-image denoisers (ImageStepDistiller) and its LightningModule (DistillerTL), "
      "trained against recorded teacher trajectories.";
  // A heap copy that is never freed, so name() can reach the module for as long as the process
  // runs; it is set before any binding is used.
  self_module = new py::module_(m);
  m.attr("pl") = import("pytorch_lightning");
  m.attr("torch") = import("torch");
  m.attr("get_scheduler") = import("diffusers.optimization", "get_scheduler");
  m.attr("save_hyperparameters") = import("pytorch_lightning.utilities.parsing", "save_hyperparameters");
  m.attr("BaseOutput") = import("diffusers.utils", "BaseOutput");
  m.attr("EarlyStopping") = import("pytorch_lightning.callbacks", "EarlyStopping");
  m.attr("ModelCheckpoint") = import("pytorch_lightning.callbacks", "ModelCheckpoint");
  plixa::recovery::bind_optional_adamw8bit(m);
  plixa::recovery::bind_hyperparameter_kinds(m);
  plixa::recovery::define_whole_file_checkpoint_io(m);
  m.attr("WhittleConfigPrefixWrapper") = import("plixa.config.whittle_config", "WhittleConfigPrefixWrapper");
  m.attr("get_device") = import("plixa.engine.utils", "get_device");
  m.attr("get_device_type") = import("plixa.engine.utils", "get_device_type");
  m.attr("plixa_logger") = import("plixa.logging", "plixa_logger");
  m.attr("PlixaFinetuner") = import("plixa_pro.algorithms.recovery.finetuners", "PlixaFinetuner");
  m.attr("utils") = import("plixa_pro.algorithms.recovery.finetuners.diffusers.utils");
  m.attr("get_latent_replacement_fn") =
      import("plixa_pro.algorithms.recovery.finetuners.diffusers.latent_arg_tools", "get_latent_replacement_fn");
  // Four helpers from the same module, each bound under its own name.
  for (const char* function : {"filter_kwargs", "get_dtype", "get_trainable_parameters", "split_defaults"})
    m.attr(function) = import("plixa_pro.algorithms.recovery.utils", function);
  m.attr("DiffusionDistillationDataModule") =
      import("plixa_pro.data.distill_sample_store", "DiffusionDistillationDataModule");
  m.attr("Path") = import("pathlib", "Path");
  m.attr("random") = import("random");
  m.attr("warnings") = import("warnings");

  // A subclass of the module's PlixaFinetuner binding with three classmethods; DistillerTL is
  // defined after it, once every name it looks up is bound.
  ClassBuilder distiller(m, "ImageStepDistiller", {m.attr("PlixaFinetuner")}, py::object(),
                         "Distiller for text-to-image models.");
  distiller.def_classmethod(
      "get_hyperparameters", "(cls, **override_defaults)",
      "The distiller's eleven hyperparameters (training_batch_size, gradient_accumulation_steps, num_epochs, "
      "validate_every_n_epoch, learning_rate, weight_decay, report_to, use_cpu_offloading, optimizer, lr_decay, "
      "warmup_steps), with the defaults named in `override_defaults` replaced (ranges and choices stay).",
      hyperparameters);
  distiller.def_classmethod("check_config", "(cls, pipeline, whittle_config)",
                            "Refuses (ValueError, TypeError) what distillation cannot run with: data that is no "
                            "DiffusionDistillationDataModule, holds no training or no validation trajectories or "
                            "whose pipeline_kwargs hold a generator, no cache_dir or one where <cache_dir>/recovery "
                            "cannot be made or written (a file in its path, a read-only file system), "
                            "a batch_size other than 1, warmup_steps together with an lr_decay below 1, an "
                            "optimizer torch does not have, gradient_accumulation_steps below 1, epoch counts "
                            "Lightning cannot take. The recoverer asks before it changes the model.",
                            [](Call& c) { check_distillation_config(c["whittle_config"]); });
  distiller.def_classmethod(
      "finetune", "(cls, pipeline, whittle_config, seed, recoverer)",
      "Distils the trainable parameters of the pipeline's denoiser against the teacher trajectories of the "
      "configuration's DiffusionDistillationDataModule with Lightning (a validation pass before training, early "
      "stopping, a checkpoint of the trainable parameters of the best validation in <cache_dir>/recovery, not "
      "loaded back; a link there is refused with ValueError), seeded from `seed`, leaving the process random state as it was; `recoverer` labels the log lines. "
      "RuntimeError when the validation loss is not finite; Ctrl+C reaches the caller as KeyboardInterrupt. "
      "Returns the pipeline, back on the device it came on.",
      finetune);
  distiller.finish();

  // Needs `pl` and the other bindings above, since name() is looked up while the class is built.
  define_distiller_tl(m);
}
