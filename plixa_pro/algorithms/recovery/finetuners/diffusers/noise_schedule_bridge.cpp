// The noise schedule of fine-tuning, derived from a pipeline's scheduler: a training scheduler of
// its own (so that training never touches the scheduler the pipeline generates with), random
// training timesteps, noisy latents, and the regression target of the denoiser's prediction type:
// "epsilon" (the added noise), "v_prediction" (the scheduler's velocity) or "flow_prediction" (flow
// matching: noise minus clean latents).
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Modules and classes imported once when the module loads and kept for the life of the process, so
// each call does an attribute lookup instead of an import.
struct Shared {
  py::object torch;
  py::object DDPMScheduler;
  py::object FlowMatchEulerDiscreteScheduler;
  py::object logger;
};
Shared* shared = nullptr;

// The one name every flow-matching scheduler is reduced to, whatever its configuration says;
// get_training_scheduler and get_target both compare against it.
const std::string kFlow = "flow_prediction";

// The name a scheduler's configuration records for its class, else the class's own name: schedulers
// built in code (not loaded from a saved configuration) record none.
std::string class_name(py::handle scheduler, py::handle config) {
  py::object recorded = py::getattr(config, "_class_name", py::none());
  if (!recorded.is_none()) return py::str(recorded);
  return type_name(scheduler);
}

// Prefers the configured prediction_type and falls back to the class name when the configuration
// lacks it. For example, a FlowMatchEulerDiscreteScheduler without prediction_type yields its
// class name, lowercased "flowmatcheulerdiscretescheduler", which contains "flowmatch" and so
// gives "flow_prediction". A value such as "epsilon" is returned unchanged.
std::string prediction_type(py::handle scheduler) {
  py::object config = scheduler.attr("config");
  std::string name = class_name(scheduler, config);
  py::object candidate;
  try {
    candidate = config.attr("prediction_type");
  } catch (py::error_already_set& e) {
    // Only a missing attribute leads to the fallback; any other error raised while reading the
    // configuration propagates.
    if (!e.matches(PyExc_AttributeError)) throw;
    candidate = py::str(name);
  }
  // The type is checked before lower() is called, so a configured non-str value fails here with a
  // type error and not on a missing method.
  if (!py::isinstance<py::str>(candidate)) raise_type("prediction_type", "str", candidate);
  std::string type = py::str(candidate);
  if (type == kFlow) return kFlow;
  std::string lower = py::str(candidate.attr("lower")());
  if (lower.find("flowmatch") != std::string::npos) return kFlow;
  return type;
}

}  // namespace

PLIXA_MODULE(noise_schedule_bridge, m) {
  m.doc() = "Training scheduler, timesteps, noisy latents and targets of fine-tuning, from a pipeline's scheduler.";
  shared = new Shared();
  shared->torch = import("torch");
  shared->DDPMScheduler = import("diffusers", "DDPMScheduler");
  shared->FlowMatchEulerDiscreteScheduler = import("diffusers", "FlowMatchEulerDiscreteScheduler");
  shared->logger = import("plixa.logging", "plixa_logger");

  // from_config builds a new scheduler object for the recognised types, so training never changes
  // the state of the generating scheduler. In the fallback case both uses share one object.
  def_function(m, "get_training_scheduler", "(scheduler)",
               "A training scheduler built from the pipeline scheduler's configuration: FlowMatchEulerDiscreteScheduler "
               "for 'flow_prediction', DDPMScheduler for 'epsilon' and 'v_prediction' (keeping the prediction type); "
               "for any other type a warning, and the pipeline's scheduler itself.",
               [](Call& c) -> py::object {
                 py::object scheduler = c["scheduler"];
                 std::string type = prediction_type(scheduler);
                 if (type == kFlow) return shared->FlowMatchEulerDiscreteScheduler.attr("from_config")(scheduler.attr("config"));
                 if (type == "epsilon" || type == "v_prediction")
                   return shared->DDPMScheduler.attr("from_config")(scheduler.attr("config"));
                 shared->logger.attr("warning")("Could not infer a scheduler for finetuning " + type_name(scheduler) +
                                                ", defaulting to the native scheduler, which may cause numerical issues.");
                 return scheduler;
               });

  def_function(m, "sample_timesteps", "(training_scheduler, batch_size, device)",
               "`batch_size` training timesteps on `device`: indices drawn uniformly from [0, num_train_timesteps) "
               "with one torch.randint on the process generator, looked up in the scheduler's `timesteps` where it "
               "has them, else num_train_timesteps - 1 - index.",
               [](Call& c) -> py::object {
                 py::object scheduler = c["training_scheduler"], batch = c["batch_size"];
                 // Only checks that batch_size is an exact int; the shape passed to randint is
                 // still built from the original object.
                 exact_int(batch, "batch_size");
                 py::object steps = scheduler.attr("config").attr("num_train_timesteps");
                 // randint's upper bound is exclusive, so with 1000 training steps the indices are
                 // 0 to 999; long() makes them usable as an index tensor.
                 py::object indices =
                     shared->torch.attr("randint")(0, steps, py::make_tuple(batch)).attr("long")();
                 // A scheduler with no timesteps attribute, or with timesteps set to None, takes
                 // the arithmetic fallback.
                 py::object table = py::getattr(scheduler, "timesteps", py::none());
                 py::object timesteps =
                     table.is_none() ? py::object((steps - py::int_(1)) - indices) : py::object(table[indices]);
                 return timesteps.attr("to")(py::arg("device") = c["device"]);
               });

  def_function(m, "add_noise", "(training_scheduler, latents, noise, timesteps)",
               "The noisy latents: the scheduler's add_noise(latents, noise, timesteps), else its "
               "scale_noise(latents, timesteps, noise) (flow matching).",
               [](Call& c) -> py::object {
                 py::object scheduler = c["training_scheduler"];
                 // add_noise is preferred when both exist. scale_noise takes timesteps before
                 // noise, so the argument order differs between the two calls.
                 if (py::hasattr(scheduler, "add_noise"))
                   return scheduler.attr("add_noise")(c["latents"], c["noise"], c["timesteps"]);
                 if (py::hasattr(scheduler, "scale_noise"))
                   return scheduler.attr("scale_noise")(c["latents"], c["timesteps"], c["noise"]);
                 throw py::value_error("Unknown method for adding noise to latents");
               });

  def_function(m, "get_target", "(training_scheduler, latents, noise, timesteps)",
               "The target the denoiser's output is regressed onto: the noise itself ('epsilon'), the scheduler's "
               "get_velocity(latents, noise, timesteps) ('v_prediction') or noise - latents ('flow_prediction').",
               [](Call& c) -> py::object {
                 py::object scheduler = c["training_scheduler"];
                 // The type is derived again from the training scheduler rather than passed in. A
                 // scheduler that get_training_scheduler returned through its fallback therefore
                 // reaches the ValueError below.
                 std::string type = prediction_type(scheduler);
                 if (type == "epsilon") return c["noise"];
                 if (type == "v_prediction") return scheduler.attr("get_velocity")(c["latents"], c["noise"], c["timesteps"]);
                 // Flow matching regresses the velocity from clean latents to noise; this uses
                 // Python subtraction on the tensors.
                 if (type == kFlow) return c["noise"] - c["latents"];
                 throw py::value_error("Unknown prediction type or scheduler " + type);
               });

  def_function(m, "get_prediction_type", "(scheduler)",
               "The scheduler's prediction type: its configured `prediction_type`, else the class name its "
               "configuration records (`_class_name`, or the scheduler's class name when the configuration records "
               "none); 'flow_prediction' for flow matching, recognised by 'flowmatch' in any letter case.",
               [](Call& c) { return prediction_type(c["scheduler"]); });
}
