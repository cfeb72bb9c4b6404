// What fine-tuning needs to know about a diffusers pipeline: where its denoiser sits, what its
// denoiser returns when asked for a structured result, how its prompt encoder is called, which
// components can leave the training device, and whether the training images suit it. The training
// code itself holds no knowledge of pipeline families.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

struct Shared {
  py::object Module;     // torch.nn.Module
  py::object signature;  // inspect.signature
  py::object Parameter;  // inspect.Parameter
  py::object logger;     // plixa_logger
  py::object get_args;   // typing.get_args
  py::object get_type_hints;  // typing.get_type_hints
};
Shared* shared = nullptr;

// diffusers is heavy; only the output-class lookup needs it.
LazyObject BaseOutput("diffusers.utils", "BaseOutput");
LazyObject GenericOutput("diffusers.models.modeling_outputs", "Transformer2DModelOutput");

bool is_module(py::handle value) { return py::isinstance(value, shared->Module); }

// The pipeline attributes that hold a denoiser, in the order they are looked for.
constexpr const char* kDenoiserAttributes[] = {"unet", "transformer"};

std::pair<py::object, py::object> denoiser_attr(py::handle pipeline) {
  for (const char* name : kDenoiserAttributes) {
    py::object value = py::getattr(pipeline, name, py::none());
    if (is_module(value)) return {value, py::str(name)};
  }
  return {py::none(), py::none()};
}

// A structured output class that carries the prediction under `sample`.
bool is_sample_output(py::handle candidate) {
  if (!py::isinstance<py::type>(candidate)) return false;
  if (!py::bool_(import("builtins", "issubclass")(candidate, BaseOutput.get()))) return false;
  py::object fields = py::getattr(candidate, "__dataclass_fields__", py::none());
  return !fields.is_none() && fields.contains("sample");
}

// The first such class in a return annotation (a class, or a union / generic holding one), depth first.
py::object find_output_class(py::handle annotation, int depth = 0) {
  if (depth > 8 || annotation.is_none()) return py::object();
  if (is_sample_output(annotation)) return py::reinterpret_borrow<py::object>(annotation);
  for (py::handle argument : shared->get_args(annotation))
    if (py::object found = find_output_class(argument, depth + 1)) return found;
  return py::object();
}

py::object denoiser_output_class(py::handle denoiser) {
  // a peft wrapper returns what the module it wraps returns
  py::object module = py::reinterpret_borrow<py::object>(denoiser);
  for (int hops = 0; hops < 8 && py::hasattr(module, "get_base_model"); ++hops) {
    py::object base = module.attr("get_base_model")();
    if (base.is(module)) break;
    module = base;
  }
  // the class's forward: an instance's own forward may be a wrapper installed for the moment
  py::object forward = py::getattr(py::type::of(module), "forward", py::none());
  if (!forward.is_none()) {
    py::object annotation = py::none();
    try {
      annotation = shared->signature(forward).attr("return_annotation");
      if (py::isinstance<py::str>(annotation)) {
        py::dict hints = shared->get_type_hints(forward);
        annotation = hints.contains("return") ? py::object(hints["return"]) : py::object(py::none());
      }
    } catch (py::error_already_set& e) {
      // an annotation that cannot be resolved names no class
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_NameError)) throw;
      annotation = py::none();
    }
    if (py::object found = find_output_class(annotation)) return found;
  }
  return py::reinterpret_borrow<py::object>(GenericOutput.get());
}

// The parameters of the pipeline's encode_prompt as inspect sees them on the bound method (no
// `self`), or nothing when the pipeline has no inspectable encode_prompt.
py::object encode_parameters(py::handle pipeline) {
  py::object encode = py::getattr(pipeline, "encode_prompt", py::none());
  if (encode.is_none()) return py::object();
  try {
    return py::list(shared->signature(encode).attr("parameters").attr("values")());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::object();
    throw;
  }
}

// The height and width of an image in any of the forms a data module's items hold it: a tensor
// (channels first), a numpy array (height, width, channels) or a PIL image.
std::optional<std::pair<int64_t, int64_t>> image_size(py::handle image) {
  if (is_tensor(image)) {
    at::Tensor t = tensor_arg(image, "image");
    if (t.dim() < 2) return std::nullopt;
    return std::make_pair(t.size(-2), t.size(-1));
  }
  if (py::hasattr(image, "convert") && py::hasattr(image, "size")) {  // PIL: size is (width, height)
    py::tuple size = image.attr("size");
    if (py::len(size) != 2) return std::nullopt;
    return std::make_pair(size[1].cast<int64_t>(), size[0].cast<int64_t>());
  }
  if (py::hasattr(image, "shape") && py::hasattr(image, "ndim")) {
    py::tuple shape = image.attr("shape");
    if (py::len(shape) < 2) return std::nullopt;
    return std::make_pair(shape[0].cast<int64_t>(), shape[1].cast<int64_t>());
  }
  return std::nullopt;
}

// The image of a text-to-image item: (caption, image, ...) or a mapping with "image".
py::object item_image(py::handle item) {
  if (is_mapping(item)) {
    std::optional<py::object> image = find_item(item, py::str("image"));
    return image ? *image : py::object();
  }
  if (py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item)) {
    for (py::handle element : item)
      if (!py::isinstance<py::str>(element)) return py::reinterpret_borrow<py::object>(element);
  }
  return py::object();
}

// The first item of a loader's dataset, or nothing when it has none that can be read by index.
py::object first_item(py::handle loader) {
  py::object dataset = py::getattr(loader, "dataset", py::none());
  if (dataset.is_none()) return py::object();
  try {
    if (py::len(dataset) == 0) return py::object();
    return dataset[py::int_(0)];
  } catch (py::error_already_set& e) {
    // an iterable dataset has neither length nor index
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_NotImplementedError)) return py::object();
    throw;
  }
}

// The pipeline's default generation size in pixels, (height, width), where the pipeline states one.
std::optional<std::pair<int64_t, int64_t>> default_size(py::handle pipeline, py::handle denoiser, int64_t scale) {
  py::object sample_size = py::none();
  py::object config = py::getattr(denoiser, "config", py::none());
  if (py::hasattr(pipeline, "unet") && !config.is_none()) sample_size = py::getattr(config, "sample_size", py::none());
  if (sample_size.is_none()) sample_size = py::getattr(pipeline, "default_sample_size", py::none());
  if (py::isinstance<py::int_>(sample_size))
    return std::make_pair(sample_size.cast<int64_t>() * scale, sample_size.cast<int64_t>() * scale);
  if ((py::isinstance<py::tuple>(sample_size) || py::isinstance<py::list>(sample_size)) && py::len(sample_size) == 2)
    return std::make_pair(py::cast<int64_t>(sample_size[py::int_(0)]) * scale,
                          py::cast<int64_t>(sample_size[py::int_(1)]) * scale);
  return std::nullopt;
}

}  // namespace

PLIXA_MODULE(utils, m) {
  m.doc() =
      "Knowledge of diffusers pipeline families for fine-tuning: denoiser and its output class, prompt encoding, "
      "offloading, sizes.";
  shared = new Shared();
  shared->Module = import("torch.nn", "Module");
  shared->signature = import("inspect", "signature");
  shared->Parameter = import("inspect", "Parameter");
  shared->logger = import("plixa.logging", "plixa_logger");
  shared->get_args = import("typing", "get_args");
  shared->get_type_hints = import("typing", "get_type_hints");

  def_function(m, "get_denoiser_attr", "(pipeline)",
               "The pair (denoiser, attribute name): the pipeline's `unet`, else its `transformer`, whichever is a "
               "torch module, with the name of the attribute that holds it; (None, None) when it has neither.",
               [](Call& c) {
                 auto [denoiser, name] = denoiser_attr(c["pipeline"]);
                 return py::make_tuple(denoiser, name);
               });

  def_function(m, "get_denoiser_output_class", "(denoiser)",
               "The class of the denoiser's structured output (what it returns with return_dict=True), built as "
               "cls(sample=prediction): the diffusers BaseOutput with a `sample` field named in the return "
               "annotation of its class's forward (of the wrapped module's for a peft wrapper), else diffusers' "
               "generic Transformer2DModelOutput.",
               [](Call& c) { return denoiser_output_class(c["denoiser"]); });

  def_function(m, "uses_prompt_2", "(pipeline)",
               "Whether the pipeline's encode_prompt takes the prompt a second time as its second positional "
               "parameter `prompt_2` (Flux, SD3 and SDXL-style pipelines).",
               [](Call& c) {
                 py::object parameters = encode_parameters(c["pipeline"]);
                 if (!parameters || py::len(parameters) < 2) return false;
                 py::object second = py::list(parameters)[1];
                 py::object kind = second.attr("kind");
                 bool positional = kind.is(shared->Parameter.attr("POSITIONAL_ONLY")) ||
                                   kind.is(shared->Parameter.attr("POSITIONAL_OR_KEYWORD"));
                 return positional && py::str(second.attr("name")).cast<std::string>() == "prompt_2";
               });

  def_function(m, "get_encode_arguments", "(pipeline)",
               "Further keyword arguments for the pipeline's encode_prompt when encoding training captions (a new "
               "dict; never `device` or `num_images_per_prompt`): classifier-free guidance off where encode_prompt "
               "asks for it, since training conditions on the caption alone.",
               [](Call& c) {
                 py::dict arguments;
                 py::object parameters = encode_parameters(c["pipeline"]);
                 if (!parameters) return arguments;
                 for (py::handle parameter : parameters)
                   if (py::str(parameter.attr("name")).cast<std::string>() == "do_classifier_free_guidance")
                     arguments["do_classifier_free_guidance"] = py::bool_(false);
                 return arguments;
               });

  def_function(m, "move_secondary_components", "(pipeline, device)",
               "Moves every torch-module component of the pipeline except its denoiser (the VAE, the text encoders, "
               "...) to `device` (a torch.device or a device string such as \"cpu\").",
               [](Call& c) {
                 py::object pipeline = c["pipeline"], device = c["device"];
                 py::object denoiser = denoiser_attr(pipeline).first;
                 py::object components = py::getattr(pipeline, "components", py::none());
                 if (components.is_none() || !is_mapping(components))
                   throw py::type_error("Expected a pipeline with a `components` mapping, got " + type_name(pipeline) +
                                        ".");
                 for (py::handle component : components.attr("values")())
                   if (is_module(component) && !component.is(denoiser)) component.attr("to")(device);
               });

  def_function(
      m, "check_resolution_mismatch", "(pipeline, train_dataloader, warn=True)",
      "Checks the training images against the pipeline, reading the first item of the loader's dataset (the "
      "loader is not iterated, so its random state is untouched): ValueError when their height or width is no "
      "multiple of what the pipeline's VAE (and, for packing pipelines such as Flux, the 2x2 packing) can encode; "
      "with `warn`, a warning when they differ from the size the pipeline generates by default. Datasets without "
      "an indexable item or items without an image are not checked.",
      [](Call& c) {
        py::object pipeline = c["pipeline"];
        py::object item = first_item(c["train_dataloader"]);
        if (!item) return;
        py::object image = item_image(item);
        if (!image) return;
        auto size = image_size(image);
        if (!size) return;
        auto [height, width] = *size;
        py::object scale_obj = py::getattr(pipeline, "vae_scale_factor", py::none());
        if (!py::isinstance<py::int_>(scale_obj)) return;
        int64_t scale = scale_obj.cast<int64_t>();
        if (scale <= 0) return;
        int64_t multiple = py::hasattr(pipeline, "_pack_latents") ? scale * 2 : scale;
        std::string pixels = std::to_string(height) + "x" + std::to_string(width);
        if (height % multiple != 0 || width % multiple != 0)
          throw py::value_error("The training images are " + pixels + " pixels, but " + type_name(pipeline) +
                                " encodes only heights and widths that are multiples of " + std::to_string(multiple) +
                                ".");
        py::object denoiser = denoiser_attr(pipeline).first;
        if (!truth(c["warn"])) return;
        if (auto expected = default_size(pipeline, denoiser, scale); expected && *expected != *size)
          shared->logger.attr("warning")("The training images are " + pixels + " pixels, while " +
                                         type_name(pipeline) + " generates " + std::to_string(expected->first) + "x" +
                                         std::to_string(expected->second) +
                                         " by default; the denoiser is fine-tuned at the images' size.");
      });
}
