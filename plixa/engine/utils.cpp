// Device, dtype and memory helpers that algorithms use on models of every kind: torch modules,
// diffusers pipelines (whose components are modules) and transformers models.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// is_module and every helper built on it dereference this pointer, so they may run only after the
// module's init below has bound it.
py::object* torch_module = nullptr;  // torch.nn.Module, bound at module init
py::object* torch_device = nullptr;  // torch.device

bool is_module(py::handle model) { return py::isinstance(model, *torch_module); }

// The torch-module components of a pipeline-like object (its `components` mapping), in order.
py::list module_components(py::handle model) {
  // An object without `components`, or whose `components` has no `values`, gives an empty list.
  // Callers then fall through to their other cases. Values that are not torch modules are skipped.
  py::list out;
  py::object components = py::getattr(model, "components", py::none());
  if (components.is_none() || !py::hasattr(components, "values")) return out;
  for (py::handle value : components.attr("values")())
    if (is_module(value)) out.append(value);
  return out;
}

// The first parameter, else the first buffer, of a module; None for a module that holds neither.
py::object first_tensor(py::handle module) {
  // The loop returns on the first element it finds, so parameters win over buffers. A module with
  // only buffers reports its first buffer.
  for (const char* kind : {"parameters", "buffers"}) {
    py::iterator it = py::iter(module.attr(kind)());
    if (it != py::iterator::sentinel()) return py::reinterpret_borrow<py::object>(*it);
  }
  return py::none();
}

// A module reports the device of its first tensor, or the CPU when it holds none. Any other model
// tries its component modules in order, then its own `device` attribute, then the CPU. Example: a
// pipeline whose first component holds no tensor and whose second sits on cuda:0 gives cuda:0.
py::object device_of(py::handle model) {
  if (is_module(model)) {
    py::object tensor = first_tensor(model);
    return tensor.is_none() ? (*torch_device)("cpu") : tensor.attr("device");
  }
  // Pipelines report the device of their modules; a pipeline without any sits on the CPU.
  for (py::handle module : module_components(model)) {
    py::object tensor = first_tensor(module);
    if (!tensor.is_none()) return tensor.attr("device");
  }
  // Reached only when no component holds a tensor. A `device` that is neither a torch.device nor a
  // str, including a missing one, gives the CPU.
  py::object device = py::getattr(model, "device", py::none());
  if (py::isinstance(device, *torch_device)) return device;
  // The text goes through torch.device, so a string torch does not accept raises here.
  if (py::isinstance<py::str>(device)) return (*torch_device)(device);
  return (*torch_device)("cpu");
}

// Only parameters are searched, not buffers, and non-floating ones are skipped. The result is None
// when there are no parameters or none is floating.
py::object float_dtype_of(py::handle module) {
  for (py::handle parameter : module.attr("parameters")()) {
    py::object dtype = parameter.attr("dtype");
    if (py::bool_(dtype.attr("is_floating_point"))) return dtype;
  }
  return py::none();
}

}  // namespace

PLIXA_MODULE(utils, m) {
  m.doc() = "Device, dtype and memory helpers for torch modules, diffusers pipelines and transformers models.";
  // Both pointers are bound before any function is defined, because the functions reach is_module
  // through them.
  torch_module = new py::object(import("torch.nn", "Module"));  // kept for the process
  torch_device = new py::object(import("torch", "device"));
  py::object torch = import("torch");
  py::object gc_collect = import("gc", "collect");
  py::object log = import("plixa.logging", "plixa_logger");

  // The text is str() of a torch.device, so a device without an index prints as 'cuda' and one
  // with an index as 'cuda:0'.
  def_function(m, "get_device", "(model)",
               "The device `model` is on, as text ('cpu', 'cuda:0', ...) that `.to` and peft's `torch_device` "
               "accept: a module's first parameter (or buffer), a pipeline's first module holding one; 'cpu' for "
               "a model without tensors.",
               [](Call& c) { return py::str(device_of(c["model"])); });

  // `type` drops the index: cuda:1 gives 'cuda'.
  def_function(m, "get_device_type", "(model)",
               "The kind of device `model` is on ('cpu', 'cuda', 'mps', ...), without index.",
               [](Call& c) { return py::object(device_of(c["model"]).attr("type")); });

  def_function(m, "move_to_device", "(model, device, raise_error=True)",
               "Moves `model` (module, pipeline or transformers model) to `device` with its `to`. A model that "
               "cannot move raises ValueError naming the device when `raise_error` is true, and is logged as a "
               "warning and left where it is otherwise.",
               [log](Call& c) {
                 py::object model = c["model"], device = c["device"];
                 bool raise_error = py::bool_(c["raise_error"]);
                 std::string message = "Could not move the model to device " + py::str(device).cast<std::string>() + ": ";
                 // An object without `to` is never tried. With raise_error false it falls through
                 // to the warning below.
                 if (!py::hasattr(model, "to")) {
                   message += "a " + type_name(model) + " has no `to`";
                   if (raise_error) throw py::value_error(message);
                 } else {
                   // On success the early return skips the warning. Only Python exceptions from
                   // `to` are caught, and their text is appended to the message.
                   try {
                     model.attr("to")(device);
                     return;
                   } catch (py::error_already_set& e) {
                     message += std::string(py::str(e.value()));
                     if (raise_error) {
                       // Keep the original failure as the cause, as `raise ... from e` does.
                       py::raise_from(e, PyExc_ValueError, message.c_str());
                       // raise_from leaves the chained ValueError pending. Throwing
                       // error_already_set hands it to Python; without this throw the lambda would
                       // go on to the warning with an error still set.
                       throw py::error_already_set();
                     }
                   }
                 }
                 // Reached only when raise_error is false.
                 log.attr("warning")(message);
               });

  def_function(m, "safe_memory_cleanup", "()",
               "Frees memory that dropped models and tensors held: a garbage collection, then the CUDA cache "
               "where CUDA is in use.",
               [gc_collect, torch](Call&) {
                 // The collection runs first, so tensors held only through reference cycles are
                 // freed before the cache is emptied.
                 gc_collect();
                 py::object cuda = torch.attr("cuda");
                 // The cache is emptied only when CUDA has been initialised in this process, so a
                 // CPU-only run never touches it.
                 if (py::bool_(cuda.attr("is_available")()) && py::bool_(cuda.attr("is_initialized")()))
                   cuda.attr("empty_cache")();
               });

  def_function(m, "determine_dtype", "(model)",
               "The floating dtype `model` computes in: a module's first floating parameter, a pipeline's (its "
               "denoiser first: `transformer`, then `unet`, then any module), torch.float32 when none has one.",
               [torch](Call& c) {
                 py::object model = c["model"];
                 if (is_module(model)) {
                   py::object dtype = float_dtype_of(model);
                   return dtype.is_none() ? torch.attr("float32") : dtype;
                 }
                 // The denoiser is tried first. A missing attribute or a non-module value is
                 // skipped, and a denoiser without a floating parameter falls through to the
                 // components. Example: a float16 `unet` and a float32 text encoder give float16.
                 for (const char* name : {"transformer", "unet"}) {
                   py::object component = py::getattr(model, name, py::none());
                   if (is_module(component)) {
                     py::object dtype = float_dtype_of(component);
                     if (!dtype.is_none()) return dtype;
                   }
                 }
                 // The components may include the denoiser again; it has no floating parameter, so
                 // it adds nothing.
                 for (py::handle module : module_components(model)) {
                   py::object dtype = float_dtype_of(module);
                   if (!dtype.is_none()) return dtype;
                 }
                 return py::object(torch.attr("float32"));
               });
}
