// The adapter selection: which PipeAdapter serves which pipeline class, and which interpolation
// modes that adapter's latents allow. One table row per pipeline class; the adapter module loads
// only when an adapter is asked for, so importing the package costs nothing of diffusers.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// A family of pipelines whose latents interpolate alike: images are 4-D, videos 5-D.
struct Family {
  const char* name;
  std::vector<const char*> modes;  // what torch's interpolate accepts for the family's latents
  const char* default_mode;        // what "default" stands for
};

const Family kFamilies[] = {
    {"image", {"bilinear", "bicubic", "area", "nearest"}, "bilinear"},
    {"video", {"trilinear", "area", "nearest"}, "trilinear"},
    // Wan image-to-video passes align_corners, which 5-D interpolation takes only for trilinear
    // (area takes none): nearest is out
    {"video_aligned", {"trilinear", "area"}, "trilinear"},
};

struct Served {
  const char* pipeline;  // type(pipe).__name__
  const char* module;    // the adapter's module, imported on first use
  const char* adapter;   // the adapter class in that module
  const char* family;
};

const Served kPipelines[] = {
    {"FluxPipeline", "plixa_pro.algorithms.resampling.pipe_adapter.flux", "FluxHelper", "image"},
    {"FluxKontextPipeline", "plixa_pro.algorithms.resampling.pipe_adapter.flux_edit", "FluxEditHelper", "image"},
    {"QwenImagePipeline", "plixa_pro.algorithms.resampling.pipe_adapter.qwen", "QwenHelper", "image"},
    {"HiDreamImagePipeline", "plixa_pro.algorithms.resampling.pipe_adapter.hidream", "HiDreamHelper", "image"},
    {"WanPipeline", "plixa_pro.algorithms.resampling.pipe_adapter.wan", "WanHelper", "video"},
    {"WanImageToVideoPipeline", "plixa_pro.algorithms.resampling.pipe_adapter.wan_img2vid", "WanImg2VidHelper",
     "video_aligned"},
    {"HunyuanVideoPipeline", "plixa_pro.algorithms.resampling.pipe_adapter.hunyuan", "HunyuanHelper", "video"},
};

constexpr const char* kDefault = "default";

const Family& family_named(const char* name) {
  for (const Family& family : kFamilies)
    if (std::string_view(family.name) == name) return family;
  throw std::logic_error(std::string("no pipeline family named ") + name);
}

py::tuple supported_pipelines() {
  py::tuple names(std::size(kPipelines));
  for (size_t i = 0; i < std::size(kPipelines); ++i) names[i] = py::str(kPipelines[i].pipeline);
  return names;
}

struct Resolved {
  const Served* row;
  std::string mode;
};

// The row serving `pipe` and the concrete mode for `sampling_mode`, or the error that says why not.
Resolved resolve(py::handle pipe, py::handle sampling_mode) {
  std::string mode = exact_str(sampling_mode, "sampling_mode");
  py::str class_name = py::type::of(pipe).attr("__name__");
  std::string name = py::cast<std::string>(class_name);
  for (const Served& row : kPipelines) {
    if (name != row.pipeline) continue;
    const Family& family = family_named(row.family);
    if (mode == kDefault) return Resolved{&row, family.default_mode};
    for (const char* allowed : family.modes)
      if (mode == allowed) return Resolved{&row, mode};
    py::list choices;
    choices.append(kDefault);
    for (const char* allowed : family.modes) choices.append(allowed);
    throw py::value_error("sampling_mode " + py::cast<std::string>(py::repr(sampling_mode)) + " cannot be used with " +
                          name + "; choose one of " + py::cast<std::string>(py::repr(choices)) + ".");
  }
  throw py::value_error("Pipeline class " + py::cast<std::string>(py::repr(class_name)) +
                        " is not supported for resampling; SUPPORTED_PIPELINES: " +
                        py::cast<std::string>(py::repr(supported_pipelines())) + ".");
}

// The adapter class for a resolved row, after its own check of the pipeline: an adapter built for
// the released models' layout (fixed pixels per token, channel counts) refuses another pipeline of
// the class here, before anything is applied, rather than crashing at the first stage change.
py::object checked_adapter_class(const Resolved& resolved, py::handle pipe) {
  py::object Adapter = import(resolved.row->module, resolved.row->adapter);
  if (py::hasattr(Adapter, "check_pipeline")) Adapter.attr("check_pipeline")(pipe);
  return Adapter;
}

}  // namespace

PLIXA_MODULE(selection, m) {
  m.doc() = "Which pipeline adapter serves which pipeline class, and with which interpolation modes.";

  m.attr("SUPPORTED_PIPELINES") = supported_pipelines();

  def_function(m, "resolve_sampling_mode", "(pipe, sampling_mode='default')",
               "The interpolation mode the adapter of `pipe` uses for `sampling_mode`: 'default' becomes the "
               "pipeline family's own mode (bilinear for images), a mode the family can use stays as it is. "
               "Raises ValueError for a mode the family cannot use or a pipeline class outside "
               "SUPPORTED_PIPELINES, TypeError for a non-str mode.",
               [](Call& c) { return resolve(c["pipe"], c["sampling_mode"]).mode; });

  def_function(m, "check_pipe_adapter", "(pipe, sampling_mode='default')",
               "Whether an adapter can serve `pipe` with `sampling_mode`: resolve_sampling_mode, then the adapter "
               "class's own `check_pipeline(pipe)` where it has one (ValueError naming what does not fit). "
               "Returns the resolved mode; imports the adapter's module.",
               [](Call& c) {
                 py::object pipe = c["pipe"];
                 Resolved resolved = resolve(pipe, c["sampling_mode"]);
                 checked_adapter_class(resolved, pipe);
                 return resolved.mode;
               });

  def_function(m, "get_pipe_adapter", "(pipe, sampling_mode='default')",
               "A new PipeAdapter for `pipe`, chosen by the name of its class, interpolating with the mode "
               "resolve_sampling_mode gives for `sampling_mode`, after check_pipe_adapter's checks (errors as "
               "there). The adapter's module is imported on first use.",
               [](Call& c) {
    py::object pipe = c["pipe"];
    Resolved resolved = resolve(pipe, c["sampling_mode"]);
    py::object Adapter = checked_adapter_class(resolved, pipe);
    py::list valid;  // each adapter keeps its own list
    for (const char* mode : family_named(resolved.row->family).modes) valid.append(mode);
    return Adapter(pipe, resolved.mode, valid);
  });
}
